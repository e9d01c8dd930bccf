#pragma once
// A peer that answers discovery from many source ports and then stays silent:
// every DISCOVER that reaches its port 19642 on [::1] is answered once from
// each of its ports (a valid answer with the name as payload), and nothing
// sent to any port is ever answered. It counts the requests that reach its
// ports, by code.
//
// The second form lives on a link: its port 19642 listens on [::] and joins
// ff02::1 on the interface, and it answers from every address given (each
// one of the host's own, with the interface as scope), from `ports` source
// ports of each: many silent peers in one namespace.
//
// With a slow target's knobs (setSlowTarget, before the first discovery) each
// sender port answers instead as a slow target would: its name request and its
// port query at once (ports ports, no bitmap), its sink text without data, and
// each registration "no sink" a fixed time late.
//
// Make it on the thread of the namespace it should live in.
#include "quorvel/message/MessageHeader.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

class ManyPortAnswerer {
  public:
    ManyPortAnswerer(size_t ports, std::string name, uint16_t port = 19642) : name_(std::move(name)) {
        main_ = std::make_unique<VORPA::UDPV6>();
        VORPA::IPAddress bind = VORPA::IPAddress::loopback(port);
        ok_ = main_->open() && main_->bind(bind);
        for (size_t i = 0; i < ports && ok_; ++i) {
            auto s = std::make_unique<VORPA::UDPV6>();
            VORPA::IPAddress any = VORPA::IPAddress::loopback(0);
            ok_ = s->open() && s->bind(any);
            senders_.push_back(std::move(s));
        }
        thread_ = std::thread([this] { run(); });
    }
    ManyPortAnswerer(const std::vector<VORPA::IPAddress>& addresses, size_t ports, uint32_t interfaceIndex,
                     std::string name)
        : name_(std::move(name)) {
        static const uint16_t kAllNodes[8] = {0xff02, 0, 0, 0, 0, 0, 0, 1};
        main_ = std::make_unique<VORPA::UDPV6>();
        VORPA::IPAddress bind;
        bind.setHostPort(19642);
        VORPA::IPAddress group = VORPA::IPAddress::fromGroups(kAllNodes);
        group.setScope(interfaceIndex);
        ok_ = main_->open() && main_->bind(bind) && main_->joinMulticast(group);
        for (const VORPA::IPAddress& address : addresses)
            for (size_t i = 0; i < ports && ok_; ++i) {
                auto s = std::make_unique<VORPA::UDPV6>();
                VORPA::IPAddress local = address;
                local.setPort(0);
                local.setScope(interfaceIndex);
                ok_ = s->open() && s->bind(local);
                senders_.push_back(std::move(s));
            }
        thread_ = std::thread([this] { run(); });
    }
    ~ManyPortAnswerer() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    // Answer as a slow target: ports announced, each registration lateMs late.
    void setSlowTarget(uint16_t ports, uint32_t lateMs) {
        slowLateMs_ = lateMs;
        slowPorts_ = ports;
    }
    // Requests of this code that reached any of its ports.
    int count(uint16_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[code];
    }

    // Waits until at least `least` requests of this code have reached its
    // ports (their reading may trail the sender's last try); the count then.
    int waitCount(uint16_t code, int least) {
        for (int i = 0; i < 10000 && count(code) < least; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count(code);
    }

  private:
    std::vector<uint8_t> discoverAnswer() const {
        std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(name_.size())), 0);
        QUORVEL::MessageHeader h;
        h.set(1, 1, 0, 0, 0, 0);
        h.length = QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(name_.size()));
        std::memcpy(m.data(), &h, 16);
        std::memcpy(m.data() + 16, name_.data(), name_.size());
        return m;
    }

    void note(const VORPA::ByteBuffer& in) {
        if (in.size() < 16) return;
        QUORVEL::MessageHeader h;
        std::memcpy(&h, in.data(), 16);
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[h.command];
    }

    static std::vector<uint8_t> bare(uint16_t code, uint16_t flags, uint16_t p0, uint16_t p2, uint16_t p3) {
        std::vector<uint8_t> m(16, 0);
        QUORVEL::MessageHeader h;
        h.set(code, flags, p0, 0, p2, p3);
        std::memcpy(m.data(), &h, 16);
        return m;
    }

    struct Late {
        std::chrono::steady_clock::time_point due;
        VORPA::UDPV6* from;
        VORPA::IPAddress to;
        std::vector<uint8_t> bytes;
    };

    // A slow target's answer to a request at one of the sender ports.
    void answerSlow(VORPA::UDPV6& s, const VORPA::ByteBuffer& in, const VORPA::IPAddress& from) {
        QUORVEL::MessageHeader h;
        std::memcpy(&h, in.data(), 16);
        const uint16_t ports = slowPorts_.load();
        const uint32_t lateMs = slowLateMs_.load();
        const auto send = [&](const std::vector<uint8_t>& m) {
            s.Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()), from, true);
        };
        if (h.command == 22) {
            send(bare(23, 1, 0, 0, 0));
        } else if (h.command == 16) {
            send(bare(17, 0, 0, 0, 0));
        } else if (h.command == 2 && h.param[0] == 0 && h.param[1] == 0) {
            send(bare(3, 1, ports, 1, 1));
        } else if (h.command == 2) {
            late_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(lateMs), &s, from,
                             bare(3, 0, h.param[0], 0, 1)});
        }
    }

    void run() {
        const std::vector<uint8_t> answer = discoverAnswer();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            while (!late_.empty() && late_.front().due <= now) {
                const Late& l = late_.front();
                l.from->Socket::sendTo(VORPA::BufferCS_const(l.bytes.data(), l.bytes.size()), l.to, true);
                late_.pop_front();
            }
            VORPA::SocketSet set;
            set.add(*main_);
            for (auto& s : senders_)
                set.add(*s);
            if (set.wait(PicoTime::fromMilliseconds(late_.empty() ? 5 : 1)) != 2) continue;
            if (set.isReady(*main_)) {
                VORPA::ByteBuffer in;
                VORPA::IPAddress from;
                if (main_->Socket::receiveFrom(in, from) && in.size() >= 16) {
                    note(in);
                    QUORVEL::MessageHeader h;
                    std::memcpy(&h, in.data(), 16);
                    if (h.command == 0)
                        for (auto& s : senders_)
                            s->Socket::sendTo(VORPA::BufferCS_const(answer.data(), answer.size()), from,
                                              true);
                }
            }
            for (auto& s : senders_) {
                if (!set.isReady(*s)) continue;
                VORPA::ByteBuffer in;
                VORPA::IPAddress from;
                if (!s->Socket::receiveFrom(in, from)) continue;
                note(in);
                if (slowPorts_ != 0 && in.size() >= 16) answerSlow(*s, in, from);
            }
        }
    }

    std::string name_;
    std::unique_ptr<VORPA::UDPV6> main_;
    std::vector<std::unique_ptr<VORPA::UDPV6>> senders_;
    bool ok_ = false;
    std::mutex mutex_;
    std::map<uint16_t, int> counts_;
    std::atomic<uint16_t> slowPorts_{0};
    std::atomic<uint32_t> slowLateMs_{0};
    std::deque<Late> late_; // due in order: one delay for all
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace fake
