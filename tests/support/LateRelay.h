// A target whose every answer comes late: a relay on [::1] in front of a real
// target that forwards each request at once and hands each answer back a
// fixed time after it arrived, to the host port that sent the request (each
// host port gets a socket of its own towards the target, as the target sees
// each host port as its own sender). With the delay above the host's answer
// time-out, every answer arrives after the try it answers has given up.
#pragma once

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/Socket.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace qvtest {

class LateRelay {
  public:
    LateRelay(const VORPA::IPAddress& target, PicoTime delay) : target_(target), delay_(delay) {
        front_.open();
        front_.setPacketSize(65536);
        VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
        ok_ = front_.bind(local);
        port_ = local.hostPort();
        thread_ = std::thread([this] { run(); });
    }
    ~LateRelay() {
        stop_ = true;
        thread_.join();
    }
    LateRelay(const LateRelay&) = delete;
    LateRelay& operator=(const LateRelay&) = delete;

    bool ok() const { return ok_; }
    VORPA::IPAddress address() const { return VORPA::IPAddress::loopback(port_); }
    // Answers handed back, and host ports seen so far.
    uint64_t answers() const { return answers_.load(); }
    uint64_t hostPorts() const { return hostPorts_.load(); }

  private:
    struct Late {
        PicoTime due;
        std::vector<uint8_t> bytes;
        VORPA::IPAddress to;
    };

    void run() {
        VORPA::ByteBuffer buffer;
        while (!stop_) {
            send();
            VORPA::SocketSet set;
            set.add(front_);
            for (const auto& [host, back] : backs_)
                set.add(*back);
            if (set.wait(PicoTime::fromMilliseconds(1)) != 2) continue;
            if (set.isReady(front_)) forward(buffer);
            for (const auto& [host, back] : backs_)
                if (set.isReady(*back)) keep(*back, host, buffer);
        }
    }
    void forward(VORPA::ByteBuffer& buffer) {
        VORPA::IPAddress sender;
        if (!front_.receiveFrom(buffer, sender) || buffer.empty()) return;
        std::unique_ptr<VORPA::UDPV6>& back = backs_[sender];
        if (!back) {
            back = std::make_unique<VORPA::UDPV6>();
            back->open();
            back->setPacketSize(65536);
            VORPA::IPAddress any;
            back->bind(any);
            ++hostPorts_;
        }
        back->sendTo(VORPA::BufferCS_const(buffer.data(), buffer.size()), target_);
    }
    void keep(VORPA::UDPV6& back, const VORPA::IPAddress& host, VORPA::ByteBuffer& buffer) {
        VORPA::IPAddress sender;
        if (!back.receiveFrom(buffer, sender) || buffer.empty()) return;
        late_.push_back({PicoTime::add(PicoTime::now(), delay_),
                         std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), host});
    }
    void send() {
        const PicoTime now = PicoTime::now();
        while (!late_.empty() && PicoTime::compare(late_.front().due, now) <= 0) {
            const Late& a = late_.front();
            front_.sendTo(VORPA::BufferCS_const(a.bytes.data(), a.bytes.size()), a.to);
            ++answers_;
            late_.pop_front();
        }
    }

    VORPA::IPAddress target_;
    PicoTime delay_;
    VORPA::UDPV6 front_;
    std::map<VORPA::IPAddress, std::unique_ptr<VORPA::UDPV6>> backs_;
    std::deque<Late> late_;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answers_{0};
    std::atomic<uint64_t> hostPorts_{0};
    std::thread thread_;
};

} // namespace qvtest
