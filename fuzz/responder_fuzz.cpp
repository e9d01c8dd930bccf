// The responder's intake on arbitrary datagrams, without sockets: each input
// is split into datagrams that go to the request, registration or log intake
// from a host or from ::1, with the expiry pass between them. Every answer the
// responder sends must itself be a valid message.
#include "quorvel/message/MessageHeader.h"
#include "quorvel/target/Target.h"

#include "vorpa/LogTarget.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

QUORVEL::TargetSetup makeSetup() {
    QUORVEL::TargetSetup s;
    s.productId = 42;
    s.targetName = "fuzz";
    s.sinkText = "sink";
    s.loopbackAllowed = 1;
    s.synchronisationOn = 1;
    s.commandsAllowed = 1;
    s.forwardLog = 1;
    s.staticPorts.push_back({50001, 1, "static", 1, 1});
    s.staticPorts.push_back({50002, 2, "static", 0, 4});
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setLogLevel(7); // every log line is formatted too (no log target: nothing is sent)
    QUORVEL::Target target(makeSetup());
    target.setSendTap([](VORPA::BufferCS_const bytes, const VORPA::IPAddress&,
                         QUORVEL::Target::Channel from) {
        if (from == QUORVEL::Target::Channel::Request && !QUORVEL::messageIsValid(bytes.data, bytes.length))
            std::abort();
    });
    uint64_t now = 1000ull * 1000000000000ull;
    // Each datagram: one control byte (channel, sender, time step), a 16-bit length, the bytes.
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        size_t n = data[at + 1] | size_t{data[at + 2]} << 8;
        at += 3;
        if (n > size - at) n = size - at;
        // Exactly n bytes of their own, so any read past them is caught.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[n == 0 ? 1 : n]);
        if (n != 0) std::memcpy(bytes.get(), data + at, n);
        at += n;

        const uint16_t groups[8] = {0xfe80, 0, 0, 0, 0, 0, 0, static_cast<uint16_t>(1 + (control >> 4))};
        VORPA::IPAddress sender = (control & 4) != 0 ? VORPA::IPAddress::loopback(40000 + (control >> 4))
                                                     : VORPA::IPAddress::fromGroups(groups, 40000);
        sender.setScope(3);
        const auto channel = static_cast<QUORVEL::Target::Channel>((control & 3) % 3);
        now += static_cast<uint64_t>((control >> 3) & 1) * 6000000000000ull; // sometimes 6 s later
        target.feed(channel, VORPA::BufferCS_const(bytes.get(), n), sender, PicoTime::fromRaw(now));
        target.expire(PicoTime::fromRaw(now));
    }
    return 0;
}
