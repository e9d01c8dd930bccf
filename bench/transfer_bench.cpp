// plain
// Send-time accuracy of the timed transfer: a UDP/IPv6 socket on one end of a
// veth pair in a private network namespace sends one packet per cycle to the
// other end with a pending receive buffer (as the stream session does), for
// wait modes 0, 1 and 4 at cycles of 250 us, 1 ms and 10 ms. Lateness is the
// time the send returned minus the send time asked for. Also prints the CPU
// time the process used per second of wall time.
//
// It has no goal of its own: the send-time goals of the stream are measured
// by sync_sendtime_bench, which this shows the socket's share of.
//
// Usage: transfer_bench [seconds per case, default 10]

#include "BenchArgs.h"
#include "OwnNamespace.h"

#include "platform/sockets.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using VORPA::BufferList;
using VORPA::EthernetBuffer;
using VORPA::IPAddress;
using VORPA::UDPV6;

namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

uint32_t interfaceIndex(const char* name) {
    FILE* p = popen((std::string("ip -o link show ") + name).c_str(), "r");
    unsigned index = 0;
    if (p == nullptr) return 0;
    if (std::fscanf(p, "%u:", &index) != 1) index = 0;
    pclose(p);
    return index;
}

IPAddress linkLocal(uint16_t last, const char* name) {
    const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, last};
    IPAddress a = IPAddress::fromGroups(g, 0);
    a.setScope(interfaceIndex(name));
    return a;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    const int parsed =
        benchargs::parse(argc, argv, "usage: transfer_bench [seconds per case, 0.1-3600, default 10]",
                         {{"number of seconds", benchargs::number(seconds, 0.1, 3600)}});
    if (parsed >= 0) return parsed;
    if (!benchnet::enterOwnNamespace("transfer_bench")) return 1;
    if (!run("ip link add qa type veth peer name qb") || !run("ip addr add fe80::a/64 dev qa nodad") ||
        !run("ip addr add fe80::b/64 dev qb nodad") || !run("ip link set qa up") ||
        !run("ip link set qb up")) {
        std::fprintf(stderr, "transfer_bench: cannot build the veth pair\n");
        return 1;
    }
    UDPV6 tx, rx;
    IPAddress from = linkLocal(0xa, "qa"), to = linkLocal(0xb, "qb");
    if (!tx.open() || !rx.open() || !tx.bind(from) || !rx.bind(to)) {
        std::fprintf(stderr, "transfer_bench: cannot open the sockets\n");
        return 1;
    }
    to.setScope(interfaceIndex("qa"));
    std::unique_ptr<EthernetBuffer> packet(tx.createBuffer(nullptr, 0, false));
    packet->reserve(1200, 0);
    std::memset(packet->bytes(), 0x55, 1200);
    packet->setPeer(to);
    std::unique_ptr<EthernetBuffer> answer(tx.createBuffer(nullptr, 0, false));
    EthernetBuffer* sends[1] = {packet.get()};

    benchargs::announce("transfer_bench", "9 cases of " + benchargs::text(seconds) + " s");
    std::printf("(no goal of its own: the stream's send-time goals are sync_sendtime_bench's)\n");
    std::printf("lateness of each send: the time the send returned minus the send time asked for; p50, p99 "
                "and p99.9: the lateness that half, 99 %% and 99.9 %% of the sends stayed within; max: the "
                "latest; cpu ms/s: the process's processor time per second of the case\n");
    std::printf("%-5s %-8s %8s %10s %10s %10s %10s %12s\n", "mode", "cycle", "packets", "p50 us", "p99 us",
                "p99.9 us", "max us", "cpu ms/s");
    for (uint32_t mode : {0u, 1u, 4u}) {
        for (uint64_t cycleUs : {250ull, 1000ull, 10000ull}) {
            tx.waitMode = mode;
            const uint64_t cycle = cycleUs * PicoTime::kPerMicrosecond;
            const uint64_t count = static_cast<uint64_t>(seconds * 1e6 / static_cast<double>(cycleUs));
            std::vector<double> late;
            late.reserve(count);
            const std::clock_t cpu0 = std::clock();
            const PicoTime wall0 = PicoTime::now();
            PicoTime at = PicoTime::add(wall0, PicoTime::fromMilliseconds(2));
            for (uint64_t k = 0; k < count; ++k) {
                answer->length = 0;
                EthernetBuffer* recvs[1] = {answer.get()};
                if (!tx.transfer(BufferList(sends, 1), &at, BufferList(recvs, 1), nullptr, nullptr)) {
                    std::fprintf(stderr, "transfer failed: %u\n", tx.lastError());
                    return 1;
                }
                const PicoTime done = PicoTime::now();
                late.push_back(static_cast<double>(static_cast<int64_t>(done.value() - at.value())) / 1e6);
                // Drain the peer so its queue never fills.
                while (rx.poll() == 2) {
                    VORPA::ByteBuffer b;
                    rx.Socket::receive(b);
                }
                at = PicoTime::add(at, PicoTime::fromRaw(cycle));
            }
            const double wall = static_cast<double>(PicoTime::now().value() - wall0.value()) / 1e12;
            const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
            std::sort(late.begin(), late.end());
            std::printf("%-5u %-8s %8zu %10.1f %10.1f %10.1f %10.1f %12.1f\n", mode,
                        (std::to_string(cycleUs) + "us").c_str(), late.size(), percentile(late, 0.5),
                        percentile(late, 0.99), percentile(late, 0.999), late.empty() ? 0.0 : late.back(),
                        cpuMs / wall);
            std::fflush(stdout);
        }
    }
    return 0;
}
