// A bare host-side client for the responder's tests: builds a request, sends it
// from its own UDP/IPv6 socket and waits for the answer with the expected code.
#pragma once

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/SendBuffer.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/UDPV6.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

// One received datagram and its sender. The accessors read 16-bit words by index through
// messageWord: word 2 is the code, word 3 the flags, and param(0..3) reads words 4 to 7. Those
// eight words end at byte 16, where payload() starts and takes messagePayloadSize bytes.
struct Answer {
    std::vector<uint8_t> bytes;
    VORPA::IPAddress from;

    uint16_t word(unsigned i) const { return QUORVEL::messageWord(bytes.data(), bytes.size(), i); }
    uint16_t code() const { return word(2); }
    uint16_t flags() const { return word(3); }
    uint16_t param(unsigned i) const { return word(4 + i); }
    uint64_t value64() const { return QUORVEL::messageValue64(bytes.data(), bytes.size()); }
    std::vector<uint8_t> payload() const {
        const size_t n = QUORVEL::messagePayloadSize(bytes.data(), bytes.size());
        return std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 16 + static_cast<ptrdiff_t>(n));
    }
    std::string payloadText() const {
        const auto p = payload();
        return std::string(p.begin(), p.end());
    }
};

// Returns a finished message as its own byte vector, so the result outlives the SendBuffer. The
// payload size is set before the memcpy so that payload() has room for n bytes, and finish() runs
// after the payload is written. With n 0 nothing is copied, and payload may be null.
inline std::vector<uint8_t> message(uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                                    uint16_t p3, const void* payload = nullptr, size_t n = 0) {
    QUORVEL::SendBuffer b(code, flags, p0, p1, p2, p3);
    b.setPayloadSize(n);
    if (n != 0) std::memcpy(b.payload(), payload, n);
    b.finish();
    const auto v = b.view();
    return std::vector<uint8_t>(v.data, v.data + v.length);
}

// Flags are 0 and the text is the payload; the default empty string gives a message without
// payload.
inline std::vector<uint8_t> message(uint16_t code, uint16_t p0 = 0, uint16_t p1 = 0, uint16_t p2 = 0,
                                    uint16_t p3 = 0, const std::string& text = std::string()) {
    return message(code, 0, p0, p1, p2, p3, text.data(), text.size());
}

class TargetTestClient {
  public:
    // Opens a socket bound to [::]:port (0: any) in the calling thread's namespace.
    explicit TargetTestClient(uint16_t port = 0) {
        // ok_ stays false if open fails, and the && skips bind in that case.
        ok_ = socket_.open();
        socket_.setPacketSize(65536);
        VORPA::IPAddress any;
        any.setHostPort(port);
        ok_ = ok_ && socket_.bind(any);
        // port_ is read back from the address after bind, so port() reports what bind left there.
        port_ = any.hostPort();
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    VORPA::UDPV6& socket() { return socket_; }

    bool send(const std::vector<uint8_t>& bytes, const VORPA::IPAddress& to) {
        return socket_.sendTo(VORPA::BufferCS_const(bytes.data(), bytes.size()), to);
    }
    // The next datagram within the time-out (any code when code < 0).
    std::optional<Answer> receive(int code = -1, PicoTime timeout = PicoTime::fromMilliseconds(500)) {
        // The end time is fixed once, so datagrams with other codes cannot stretch the total wait
        // past the time-out.
        const PicoTime end = PicoTime::add(PicoTime::now(), timeout);
        for (;;) {
            const PicoTime now = PicoTime::now();
            if (PicoTime::compare(now, end) >= 0) return std::nullopt;
            // Any result other than 2 loops back, and the deadline test above ends the loop.
            if (socket_.waitReadable(PicoTime::subtract(end, now)) != 2) continue;
            VORPA::ByteBuffer buffer;
            Answer a;
            // Failed or empty reads are skipped. A datagram whose code does not match is dropped
            // here, not kept for a later call.
            if (!socket_.receiveFrom(buffer, a.from) || buffer.empty()) continue;
            a.bytes.assign(buffer.data(), buffer.data() + buffer.size());
            if (code < 0 || a.code() == code) return a;
        }
    }
    std::optional<Answer> exchange(const std::vector<uint8_t>& request, const VORPA::IPAddress& to, int code,
                                   PicoTime timeout = PicoTime::fromMilliseconds(500)) {
        // A failed send returns nullopt at once, without waiting.
        if (!send(request, to)) return std::nullopt;
        return receive(code, timeout);
    }

  private:
    VORPA::UDPV6 socket_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

} // namespace qvtest
