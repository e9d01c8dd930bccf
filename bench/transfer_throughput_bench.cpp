// plain
// Throughput of the slotted transfer (an image moved into a target's slot in
// bursts, each acknowledged, verified by CRC-16) over a veth pair between two
// network namespaces this program creates, for burst limits of 1, 1,000 and
// 48,000 bytes and none, with no loss and with 1 % of the datagrams lost by a
// relay in the host namespace: once any datagram (both ways), once only
// packets that are not the last of a burst (so the resend path is measured
// rather than the acknowledgement time-out).
//
// Expected per case: with no loss and when only packets that are not the last
// of a burst are lost, the transfer completes. With any datagram lost, a lost
// acknowledgement or a lost last packet of a burst ends the transfer after its
// 1 s time-out ("Transfer Timeout error"), by the protocol's design (the
// configuration program then tries once more with bursts of one packet); so
// the relay notes whether it dropped one of those, and the case is expected to
// complete when it did not and to end on the time-out when it did. Each row
// prints what was expected and what happened; the program exits 1 when any
// case ended otherwise.
//
// Slot: 1,024-byte packets, 256 per block, 4,096 blocks. Runs as root: it
// moves into a network namespace of its own first and makes the two inside it.
//   bench/transfer_throughput_bench [MB per case (1-1024), 16]

#include "BenchArgs.h"
#include "OwnNamespace.h"
#include "quorvel/ContentLink.h"

#include "quorvel/find/Find.h"
#include "quorvel/target/Target.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::Relay;
using qvtest::TestHost;
using qvtest::Way;
using qvtest::word;

enum class Loss { None, Any, NotLast };

const char* lossName(Loss l) {
    switch (l) {
    case Loss::None:
        return "none";
    case Loss::Any:
        return "1% any";
    case Loss::NotLast:
        return "1% not last";
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    size_t megabytes = 16;
    const int parsed =
        benchargs::parse(argc, argv, "usage: transfer_throughput_bench [MB per case, 1-1024, default 16]",
                         {{"size in MB", benchargs::whole(megabytes, 1, 1024)}});
    if (parsed >= 0) return parsed;
    if (!benchnet::enterOwnNamespace("transfer_throughput_bench")) return 1;
    auto hostNs = TestHost::create();
    auto deviceNs = TestHost::create();
    if (!hostNs || !deviceNs || !TestHost::link(*hostNs, "qh0", *deviceNs, "qd0") ||
        !hostNs->addAddress("qh0", "fe80::1/64") || !deviceNs->addAddress("qd0", "fe80::2/64")) {
        std::fprintf(stderr, "transfer_throughput_bench: no namespaces\n");
        return 1;
    }
    const uint32_t hostIndex = hostNs->interfaceIndex("qh0");
    const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 2};
    VORPA::IPAddress device = VORPA::IPAddress::fromGroups(g, QUORVEL::Target::kRequestPort);
    device.setScope(hostIndex);

    QUORVEL::TargetSetup setup;
    setup.slotCount = 1;
    setup.burstLimit = 0xFFFF;
    setup.slotGeometry = {{1023, 255, 4095}};
    setup.synchronisationOn = 1; // the loop at the time-critical level, not idle
    auto target = std::make_unique<QUORVEL::Target>(setup);
    if (!deviceNs->runInThread([&] { return target->open(false); })) {
        std::fprintf(stderr, "transfer_throughput_bench: the responder did not open\n");
        return 1;
    }
    auto relay = hostNs->runInThread([&] { return std::make_unique<Relay>(device); });

    std::vector<uint8_t> data(megabytes << 20);
    uint32_t seed = 1;
    for (uint8_t& b : data)
        b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);

    // Give the link a moment to carry traffic.
    hostNs->runInThread([&] {
        QUORVEL::Find find(QUORVEL::FindConfig{});
        find.openAll();
        for (int i = 0; i < 100 && !find.ping(relay->address()); ++i) {
        }
    });

    benchargs::announce("transfer_throughput_bench",
                        "12 cases of " + std::to_string(megabytes) +
                            " MB (4 burst limits x 3 kinds of loss); a case whose acknowledgement "
                            "is lost ends at its 1 s time-out");
    std::printf("%-12s %-12s %10s %10s %-22s %s\n", "burst limit", "loss", "MB/s", "seconds", "expected",
                "measured");
    int failed = 0;
    for (Loss loss : {Loss::None, Loss::Any, Loss::NotLast}) {
        for (size_t limit : {size_t{1}, size_t{1000}, size_t{48000}, size_t{0}}) {
            auto state = std::make_shared<uint32_t>(12345);
            // Set when the relay dropped an acknowledgement or a burst's last packet.
            auto decisive = std::make_shared<std::atomic<bool>>(false);
            relay->setFault([state, decisive, loss](Way w, std::vector<uint8_t>& m) {
                if (loss == Loss::None) return 1;
                const bool isData = w == Way::ToTarget && word(m, 2) == 28;
                const bool isLast = isData && (word(m, 4) & 0x8000) != 0;
                if (loss == Loss::NotLast && (!isData || isLast)) return 1;
                *state = *state * 1664525u + 1013904223u;
                if ((*state >> 8) % 100 != 0) return 1;
                if (isLast || (w == Way::ToHost && word(m, 2) == 29)) *decisive = true;
                return 0;
            });
            qvtest::LogCapture::start(3);
            const auto start = std::chrono::steady_clock::now();
            const bool ok = hostNs->runInThread([&] {
                QUORVEL::Find find(QUORVEL::FindConfig{});
                if (!find.openAll()) return false;
                return find.Transfer(relay->address(), 0, VORPA::BufferCS_const(data.data(), data.size()),
                                     limit, [](uint16_t, uint16_t) {});
            });
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::string name = limit == 0 ? "unlimited" : std::to_string(limit);
            const std::string log = qvtest::LogCapture::all();
            const bool timedOut = log.find("Transfer Timeout error") != std::string::npos;
            const bool expectTimeout = decisive->load();
            const bool asExpected = expectTimeout ? !ok && timedOut : ok;
            const char* expected = expectTimeout ? "time-out (ack/last lost)" : "completes";
            if (ok)
                std::printf("%-12s %-12s %10.2f %10.2f %-22s completed\n", name.c_str(), lossName(loss),
                            static_cast<double>(data.size()) / (1 << 20) / seconds, seconds, expected);
            else
                std::printf("%-12s %-12s %10s %10.2f %-22s %s: %s", name.c_str(), lossName(loss), "-",
                            seconds, expected, timedOut ? "ended on the time-out" : "failed", log.c_str());
            if (!asExpected) {
                ++failed;
                std::printf("  ^ not as expected\n");
            }
            std::fflush(stdout);
            qvtest::LogCapture::stop();
            // Let datagrams of a failed case drain before the next one.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    relay.reset();
    target->close();
    std::printf("%d of 12 cases ended otherwise than expected\n", failed);
    return failed == 0 ? 0 : 1;
}
