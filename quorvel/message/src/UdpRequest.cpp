/*
 * Sends two requests from a fresh non-blocking loopback UDP socket to the port kRequestPairPort:
 * first an announcement carrying a 64-bit value, then one carrying four words, each optionally
 * waiting for its answer code (request code + 1). RequestPair keeps one start time for both
 * phases, so a single limit from ProtocolTimes bounds the whole exchange. Each phase sends its
 * request again after every wait that brings no matching answer. The result is 0 on an open, bind
 * or send failure and 1 otherwise, even when time ran out.
 */
#include "quorvel/message/UdpRequest.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/LogLine.h"
#include "vorpa/PicoTime.h"
#include "vorpa/UDPV6.h"

#include <cstring>

namespace QUORVEL {

namespace {

constexpr size_t kAnswerRoom = 1500;

uint16_t wordAt(const uint8_t* bytes, unsigned i) {
    uint16_t w = 0;
    std::memcpy(&w, bytes + 2 * i, 2);
    return w;
}

// The peer's answer: a whole header, magic 100, a length word (low three bits
// masked) within what arrived, and the awaited code.
bool isAnswer(const VORPA::ByteBuffer& in, uint16_t code) {
    const size_t n = in.size();
    if (n < kMessageHeaderSize) return false;
    const uint8_t* b = in.data();
    return wordAt(b, 0) == kMessageMagic && (wordAt(b, 1) & 0xFFF8u) <= n && wordAt(b, 2) == code;
}

class RequestPair {
  public:
    explicit RequestPair(const ProtocolTimes& times)
        : start_(PicoTime::now()), limit_(times.requestPairLimit), wait_(times.requestPairWait) {}

    bool outOfTime() const {
        const PicoTime since = PicoTime::subtract(PicoTime::now(), start_);
        return PicoTime::compare(since, limit_) > 0;
    }

    // One phase: 1 answered or not waiting, 2 out of time, 0 send failure.
    int phase(VORPA::UDPV6& socket, const MessageHeader& request, uint16_t answerCode, bool wait) {
        const VORPA::IPAddress peer = VORPA::IPAddress::loopback(kRequestPairPort);
        for (;;) {
            // The limit counts from construction, so the second phase gets only the time the first
            // left over.
            if (outOfTime()) return 2;
            if (!socket.Socket::sendTo(VORPA::BufferCS_const(&request, sizeof request), peer, true)) {
                LogLine(3) << "udp  send error:" << static_cast<int32_t>(socket.lastError());
                return 0;
            }
            if (!wait) return 1;
            // Any result other than 2 goes back to the top, which checks the limit and sends the
            // request again.
            if (socket.waitReadable(wait_) != 2) continue;
            VORPA::ByteBuffer in;
            in.resize(kAnswerRoom);
            if (!socket.Socket::receive(in)) continue;
            if (isAnswer(in, answerCode)) return 1;
        }
    }

  private:
    PicoTime start_;
    PicoTime limit_;
    PicoTime wait_;
};

} // namespace

int udpRequest(uint64_t announcement, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t flags,
               bool waitForAnswers, const ProtocolTimes& times) {
    VORPA::UDPV6 socket;
    if (!socket.Socket::open(VORPA::Socket::UdpV6)) {
        LogLine(3) << "udp  open error:" << static_cast<int32_t>(socket.lastError());
        return 0;
    }
    // Non-blocking, so phase only reads after waitReadable and never stalls in receive.
    socket.setBlocking(false);
    VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
    if (!socket.bind(local)) {
        LogLine(3) << "udp  bind error:" << static_cast<int32_t>(socket.lastError());
        socket.close();
        return 0;
    }

    MessageHeader first;
    first.set64(kAnnounceRequest, flags, announcement);
    MessageHeader second;
    second.set(kCoresRequest, flags, p0, p1, p2, p3);

    RequestPair pair(times);
    const int a = pair.phase(socket, first, kAnnounceRequest + 1, waitForAnswers);
    if (a == 0) {
        socket.close();
        return 0;
    }
    // Out of time in the first phase: the second ends at once without sending.
    const int b = a == 2 ? 2 : pair.phase(socket, second, kCoresRequest + 1, waitForAnswers);
    socket.close();
    // Running out of time (2) still returns 1; only a send failure gives 0.
    return b == 0 ? 0 : 1;
}

} // namespace QUORVEL
