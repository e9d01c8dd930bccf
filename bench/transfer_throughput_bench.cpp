// plain
// Throughput of the slotted transfer (an image moved into a target's slot in
// bursts, each acknowledged, verified by CRC-16) over a veth pair between two
// network namespaces this program creates, for burst limits of 1, 1,000 and
// 48,000 bytes and none, with no loss and with 1 % of the datagrams lost each
// way by a relay in the host namespace. The lost datagrams are chosen by a
// seeded hash of what each one is (way, command, words) and how often it was
// seen, so the same ones are lost in every run; among them are
// acknowledgements and last packets of bursts, which the transfer asks for
// again, and packets inside bursts, which it resends. Each row counts them.
//
// Beside the transfer, a bare UDP blast over the same link: datagrams of a
// transfer packet's size, as many bytes as a case moves, sent from the host
// namespace over the veth pair to a sink in the device namespace, never more
// than a window (128 datagrams, well inside the sink's receive buffer) ahead
// of what the sink has taken, so none is lost: its figure is what the link
// carries per second with nothing lost, the ceiling for any transfer over it,
// and each case prints its share of it. (Sent back to back with no window,
// most of the datagrams overflowed the sink's buffer, 22-52 % arrived, and a
// transfer's share of that figure went above 1.) The same blast through the relay (the transfer's whole path)
// is printed too. A 1 % row also prints its share of the same limit's no-loss case.
//
// Expected: every case completes. The program exits 1 when any case failed.
//
// Slot: 1,024-byte packets, 256 per block, 4,096 blocks. Runs as root: it
// moves into a network namespace of its own first and makes the two inside it.
//   bench/transfer_throughput_bench [MB per case (1-1024), 16]

#include "BenchArgs.h"
#include "OwnNamespace.h"
#include "quorvel/ContentLink.h"
#include "support/SeededLoss.h"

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

constexpr uint16_t kBlastPort = 19700;
constexpr size_t kPacket = 1024;

VORPA::IPAddress deviceAddress(uint16_t port, uint32_t scope) {
    const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 2};
    VORPA::IPAddress a = VORPA::IPAddress::fromGroups(g, port);
    a.setScope(scope);
    return a;
}

struct Blast {
    bool ok = false;
    double bytesPerSecond = 0;
    double arrived = 0; // share of the bytes sent
};

// Datagrams of a transfer packet's size (header and 1,024 bytes) from the host
// namespace to a sink in the device namespace, back to back, straight over
// the veth pair or through a relay like the transfer's; the rate is what
// arrived over the time from the first send to the last arrival.
Blast blast(const TestHost& hostNs, const TestHost& deviceNs, uint32_t hostIndex, size_t bytes,
            bool throughRelay) {
    Blast result;
    auto sink = deviceNs.runInThread([&] {
        auto s = std::make_unique<VORPA::UDPV6>();
        VORPA::IPAddress at = deviceAddress(kBlastPort, deviceNs.interfaceIndex("qd0"));
        s->setPacketSize(65536);
        if (!s->open() || !s->bind(at)) s.reset();
        return s;
    });
    if (!sink) return result;
    const VORPA::IPAddress sinkAddress = deviceAddress(kBlastPort, hostIndex);
    std::unique_ptr<Relay> relay;
    if (throughRelay) {
        relay = hostNs.runInThread([&] { return std::make_unique<Relay>(sinkAddress); });
        if (!relay->ok()) return result;
    }
    const VORPA::IPAddress to = relay ? relay->address() : sinkAddress;
    auto sender = hostNs.runInThread([] {
        auto s = std::make_unique<VORPA::UDPV6>();
        if (!s->open()) s.reset();
        return s;
    });
    if (!sender) return result;

    std::atomic<uint64_t> received{0};
    std::chrono::steady_clock::time_point lastArrival;
    std::thread take([&] {
        VORPA::ByteBuffer buffer;
        PicoTime wait = PicoTime::fromSeconds(2);
        while (sink->waitReadable(wait) == 2) {
            VORPA::IPAddress from;
            if (!sink->receiveFrom(buffer, from)) break;
            received += buffer.size();
            lastArrival = std::chrono::steady_clock::now();
            wait = PicoTime::fromMilliseconds(300);
        }
    });
    std::vector<uint8_t> datagram(16 + kPacket, 0x5A);
    const size_t count = bytes / kPacket;
    constexpr size_t kWindow = 128; // datagrams ahead of the sink at most
    const auto start = std::chrono::steady_clock::now();
    bool sent = true;
    for (size_t i = 0; i < count && sent; ++i) {
        // The sink stops after 300 ms without a datagram: a lost one ends the
        // wait for the window as well.
        const auto since = std::chrono::steady_clock::now();
        while (i * datagram.size() > received.load() + kWindow * datagram.size() &&
               std::chrono::steady_clock::now() - since < std::chrono::milliseconds(200))
            std::this_thread::yield();
        sent = sender->sendTo(VORPA::BufferCS_const(datagram.data(), datagram.size()), to);
    }
    take.join();
    if (!sent || received == 0) return result;
    const double seconds = std::chrono::duration<double>(lastArrival - start).count();
    result.ok = seconds > 0;
    result.bytesPerSecond = static_cast<double>(received.load()) / std::max(seconds, 1e-9);
    result.arrived = static_cast<double>(received.load()) / static_cast<double>(count * datagram.size());
    return result;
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
    const VORPA::IPAddress device = deviceAddress(QUORVEL::Target::kRequestPort, hostIndex);

    QUORVEL::TargetSetup setup;
    setup.slotCount = 1;
    setup.burstLimit = 0xFFFF;
    setup.slotGeometry = {{kPacket - 1, 255, 4095}};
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
                        "two UDP blasts and 8 transfers of " + std::to_string(megabytes) +
                            " MB each (4 burst limits, with no loss and with 1 % lost each way)");
    const Blast bare = blast(*hostNs, *deviceNs, hostIndex, data.size(), false);
    const Blast relayed = blast(*hostNs, *deviceNs, hostIndex, data.size(), true);
    if (!bare.ok || !relayed.ok) {
        std::fprintf(stderr, "transfer_throughput_bench: the blast did not arrive\n");
        return 1;
    }
    std::printf("UDP blast over the veth pair: %.2f MB/s (%.1f %% of the datagrams arrived)\n",
                bare.bytesPerSecond / (1 << 20), 100 * bare.arrived);
    std::printf("UDP blast through the relay and the veth pair: %.2f MB/s (%.1f %% arrived)\n",
                relayed.bytesPerSecond / (1 << 20), 100 * relayed.arrived);
    std::printf(
        "columns: burst limit  the most bytes the target takes in one burst before it acknowledges\n"
        "         loss         none, or 1 %% of the datagrams lost each way by the relay\n"
        "         MB/s         the image's bytes over the transfer's whole time; seconds that time\n"
        "         of blast     MB/s / the bare blast's MB/s: the share of what the link carries (at most 1)\n"
        "         of none      a lossy case's MB/s / the same limit's no-loss MB/s\n"
        "         acks         acknowledgements the relay dropped (the transfer asks for them again)\n"
        "         lasts        last packets of bursts dropped (the target asks for the burst's end again)\n"
        "         others       other datagrams dropped (packets inside bursts, resent on the target's "
        "ask)\n");
    std::printf("%-12s %-8s %10s %10s %9s %9s %6s %6s %7s  %s\n", "burst limit", "loss", "MB/s", "seconds",
                "of blast", "of none", "acks", "lasts", "others", "result (expected: completes)");
    int failed = 0;
    for (size_t limit : {size_t{1}, size_t{1000}, size_t{48000}, size_t{0}}) {
        double none = 0;
        for (bool lossy : {false, true}) {
            auto losses = std::make_shared<qvtest::SeededLoss>();
            relay->setFault([losses, lossy](Way w, std::vector<uint8_t>& m) {
                return lossy && losses->lose(w, m) ? 0 : 1;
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
            relay->setFault(nullptr); // the relay's thread is done with the counts
            const std::string name = limit == 0 ? "unlimited" : std::to_string(limit);
            const double rate = static_cast<double>(data.size()) / seconds;
            if (!lossy) none = rate;
            char ofNone[16] = "-";
            if (lossy && ok && none > 0) std::snprintf(ofNone, sizeof ofNone, "%.2f", rate / none);
            if (ok)
                std::printf("%-12s %-8s %10.2f %10.2f %9.2f %9s %6d %6d %7d  completed, as expected\n",
                            name.c_str(), lossy ? "1% each" : "none", rate / (1 << 20), seconds,
                            rate / bare.bytesPerSecond, ofNone, losses->acknowledgements, losses->lastPackets,
                            losses->others);
            else
                std::printf("%-12s %-8s %10s %10.2f %9s %9s %6d %6d %7d  FAILED, not as expected: %s",
                            name.c_str(), lossy ? "1% each" : "none", "-", seconds, "-", "-",
                            losses->acknowledgements, losses->lastPackets, losses->others,
                            qvtest::LogCapture::all().c_str());
            if (!ok) ++failed;
            std::fflush(stdout);
            qvtest::LogCapture::stop();
            // Let datagrams of a failed case drain before the next one.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    relay.reset();
    target->close();
    std::printf("%d of 8 cases failed (expected: every case completes)\n", failed);
    return failed == 0 ? 0 : 1;
}
