// A faulty link between a host and a peer in another namespace: a relay on
// [::1] in the host's namespace in front of the peer, that delays, repeats,
// reorders or loses the datagrams, each way on its own. Each host port gets a
// socket of its own towards the peer, as the peer sees each host port as its
// own sender, and the answers go back to the host port that asked.
//
//     qvtest::LinkFaults late;
//     late.delay = PicoTime::fromMilliseconds(33);
//     auto relay = host.runInThread([&] {
//         return std::make_unique<qvtest::LinkFaultRelay>(device, qvtest::LinkFaults(), late);
//     });
//     find.Transfer(relay->address(), ...);   // the host talks to the relay
//
// What the faults do to each datagram, in this order: lost (one in lossOneIn,
// from a fixed seed, so every run loses the same ones), repeated (copies),
// held back by the delay, and with reorder every second datagram of a
// direction goes out before the one ahead of it (which waits for it at most
// reorderHold). onlyCommand keeps the faults to the messages of one command.
#pragma once

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/Socket.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace qvtest {

// The faults of one direction.
struct LinkFaults {
    PicoTime delay;
    int copies = 1;
    bool reorder = false;
    PicoTime reorderHold = PicoTime::fromMilliseconds(10);
    // 0: nothing lost; n: about one datagram in n.
    uint32_t lossOneIn = 0;
    uint32_t seed = 1;
    // Non-zero: only messages of this command meet the faults; the rest pass at once.
    uint16_t onlyCommand = 0;
};

class LinkFaultRelay {
  public:
    LinkFaultRelay(const VORPA::IPAddress& peer, const LinkFaults& toPeer, const LinkFaults& toHost)
        : peer_(peer), ways_{Way(toPeer), Way(toHost)} {
        front_.open();
        front_.setPacketSize(65536);
        VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
        ok_ = front_.bind(local);
        port_ = local.hostPort();
        thread_ = std::thread([this] { run(); });
    }
    ~LinkFaultRelay() {
        stop_ = true;
        thread_.join();
    }
    LinkFaultRelay(const LinkFaultRelay&) = delete;
    LinkFaultRelay& operator=(const LinkFaultRelay&) = delete;

    bool ok() const { return ok_; }
    VORPA::IPAddress address() const { return VORPA::IPAddress::loopback(port_); }
    // Datagrams lost and sent on, each way (0: to the peer, 1: to the host).
    uint64_t lost(int way) const { return ways_[way].lost.load(); }
    uint64_t sent(int way) const { return ways_[way].sent.load(); }
    uint64_t hostPorts() const { return hostPorts_.load(); }

  private:
    struct Item {
        PicoTime due;
        std::vector<uint8_t> bytes;
        VORPA::IPAddress host; // the host port it comes from or goes to
    };
    struct Way {
        explicit Way(const LinkFaults& f) : faults(f), random(f.seed) {}
        LinkFaults faults;
        std::mt19937 random;
        std::vector<Item> queue; // in the order they go out
        bool holding = false;    // the last of the queue waits for the next datagram
        std::atomic<uint64_t> lost{0};
        std::atomic<uint64_t> sent{0};
    };

    void run() {
        VORPA::ByteBuffer buffer;
        while (!stop_) {
            flush(0);
            flush(1);
            VORPA::SocketSet set;
            set.add(front_);
            for (const auto& [host, back] : backs_)
                set.add(*back);
            if (set.wait(PicoTime::fromMilliseconds(1)) != 2) continue;
            if (set.isReady(front_)) {
                VORPA::IPAddress sender;
                if (front_.receiveFrom(buffer, sender) && !buffer.empty()) {
                    if (!backs_.count(sender)) {
                        auto back = std::make_unique<VORPA::UDPV6>();
                        back->open();
                        back->setPacketSize(65536);
                        VORPA::IPAddress any;
                        back->bind(any);
                        backs_[sender] = std::move(back);
                        ++hostPorts_;
                    }
                    take(0, buffer, sender);
                }
            }
            for (const auto& [host, back] : backs_) {
                if (!set.isReady(*back)) continue;
                VORPA::IPAddress sender;
                if (back->receiveFrom(buffer, sender) && !buffer.empty()) take(1, buffer, host);
            }
        }
    }

    void take(int index, const VORPA::ByteBuffer& buffer, const VORPA::IPAddress& host) {
        Way& w = ways_[index];
        if (w.faults.onlyCommand != 0) {
            const uint16_t command =
                buffer.size() >= 6 ? static_cast<uint16_t>(buffer.data()[4] | buffer.data()[5] << 8) : 0;
            if (command != w.faults.onlyCommand) {
                const VORPA::BufferCS_const view(buffer.data(), buffer.size());
                if (index == 0)
                    backs_[host]->sendTo(view, peer_);
                else
                    front_.sendTo(view, host);
                ++w.sent;
                return;
            }
        }
        if (w.faults.lossOneIn != 0 && w.random() % w.faults.lossOneIn == 0) {
            ++w.lost;
            return;
        }
        const PicoTime now = PicoTime::now();
        for (int i = 0; i < w.faults.copies; ++i) {
            Item item{PicoTime::add(now, w.faults.delay),
                      std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), host};
            if (w.faults.reorder && w.holding) {
                // This one overtakes the one held back.
                item.due = w.queue.back().due;
                w.queue.insert(w.queue.end() - 1, std::move(item));
                w.holding = false;
            } else {
                if (w.faults.reorder) {
                    item.due = PicoTime::add(item.due, w.faults.reorderHold);
                    w.holding = true;
                }
                w.queue.push_back(std::move(item));
            }
        }
    }

    void flush(int index) {
        Way& w = ways_[index];
        const PicoTime now = PicoTime::now();
        size_t n = 0;
        while (n < w.queue.size() && PicoTime::compare(w.queue[n].due, now) <= 0) {
            const Item& item = w.queue[n];
            const VORPA::BufferCS_const view(item.bytes.data(), item.bytes.size());
            if (index == 0) {
                const auto back = backs_.find(item.host);
                if (back != backs_.end()) back->second->sendTo(view, peer_);
            } else {
                front_.sendTo(view, item.host);
            }
            ++w.sent;
            ++n;
        }
        if (n == 0) return;
        if (n == w.queue.size()) w.holding = false;
        w.queue.erase(w.queue.begin(), w.queue.begin() + static_cast<std::ptrdiff_t>(n));
    }

    VORPA::IPAddress peer_;
    Way ways_[2];
    VORPA::UDPV6 front_;
    std::map<VORPA::IPAddress, std::unique_ptr<VORPA::UDPV6>> backs_;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> hostPorts_{0};
    std::thread thread_;
};

} // namespace qvtest
