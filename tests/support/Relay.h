// A datagram relay between a host program on loopback and a target: it can
// lose, repeat or change each datagram on its way.
#pragma once

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/Socket.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qvtest {

enum class Way { ToTarget, ToHost };

// Forwards datagrams between a host program that talks to [::1]:port() and the
// target. The fault decides for each datagram how many copies go on (0 loses
// it) and may change its bytes; it runs on the relay's thread.
class Relay {
  public:
    using Fault = std::function<int(Way, std::vector<uint8_t>&)>;

    explicit Relay(const VORPA::IPAddress& target) : target_(target) {
        front_.open();
        front_.setPacketSize(65536);
        VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
        ok_ = front_.bind(local);
        port_ = local.hostPort();
        back_.open();
        back_.setPacketSize(65536);
        VORPA::IPAddress any;
        ok_ = ok_ && back_.bind(any);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    VORPA::IPAddress address() const { return VORPA::IPAddress::loopback(port_); }
    void setFault(Fault fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = std::move(fault);
    }

  private:
    void run() {
        VORPA::SocketSet set;
        set.add(front_);
        set.add(back_);
        VORPA::ByteBuffer buffer;
        while (!stop_) {
            if (set.wait(PicoTime::fromMilliseconds(20)) != 2) continue;
            if (set.isReady(front_)) pass(front_, back_, Way::ToTarget, buffer, true);
            if (set.isReady(back_)) pass(back_, front_, Way::ToHost, buffer, false);
        }
    }
    void pass(VORPA::UDPV6& from, VORPA::UDPV6& to, Way way, VORPA::ByteBuffer& buffer, bool learn) {
        VORPA::IPAddress sender;
        if (!from.receiveFrom(buffer, sender) || buffer.empty()) return;
        if (learn) host_ = sender;
        std::vector<uint8_t> bytes(buffer.data(), buffer.data() + buffer.size());
        int copies = 1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fault_) copies = fault_(way, bytes);
        }
        const VORPA::IPAddress& destination = way == Way::ToTarget ? target_ : host_;
        for (int i = 0; i < copies; ++i)
            to.sendTo(VORPA::BufferCS_const(bytes.data(), bytes.size()), destination);
    }

    VORPA::IPAddress target_, host_;
    VORPA::UDPV6 front_, back_;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Fault fault_;
    std::thread thread_;
};

inline uint16_t word(const std::vector<uint8_t>& m, unsigned i) {
    return m.size() >= 2 * i + 2 ? static_cast<uint16_t>(m[2 * i] | m[2 * i + 1] << 8) : 0;
}

} // namespace qvtest
