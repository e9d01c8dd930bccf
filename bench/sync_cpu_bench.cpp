// plain
// Worker CPU time per second of audio: a stream of 1 ms cycles to the target
// emulator on [::1], stereo 192 kHz 32-bit and 8 channels 768 kHz 32-bit. The
// emulator runs in a child process, so this process's CPU time is the
// worker's (the main thread only sleeps). Goal: under 2 % of one core for the
// stereo stream. Runs in a network namespace of its own (needs root):
//   bench/sync_cpu_bench [seconds per stream, default 10]
// A stream that does not start is reported and makes the exit status 1.
#include "BenchArgs.h"
#include "SyncBench.h"

#include "support/TestHost.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace {

struct Case {
    const char* name;
    uint64_t format;
    uint16_t port;
    double goalPercent; // of one core; 0: none
};

int runCase(const Case& c, double seconds, qvtest::TestHost& here) {
    // The emulator in a child process; it ends with the stream's disconnect.
    std::thread child([&] {
        here.runFunction([&] {
            qvtest::EmulatorConfig config = syncbench::plainUdpTarget();
            config.port = c.port;
            config.feedback = qvtest::Feedback::Fill;
            qvtest::TargetEmulator target(config);
            if (!target.start()) return 1;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 20);
            while (!target.disconnected() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::printf("  emulator: %zu packets, %zu bytes\n", target.audioPackets(),
                        target.samples().size());
            std::fflush(stdout);
            return 0;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int result = 0;
    {
        syncbench::PatternSync s;
        if (!syncbench::startStream(s, VORPA::IPAddress::loopback(c.port), c.format, 0, 64)) {
            std::printf("%-22s FAILED: the stream did not start\n", c.name);
            result = 1;
        } else {
            const QUORVEL::ProfileEntry& p = s.profile(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500)); // settle
            const std::clock_t cpu0 = std::clock();
            const auto wall0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const std::clock_t cpu1 = std::clock();
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            const double cpu = static_cast<double>(cpu1 - cpu0) / CLOCKS_PER_SEC;
            const double percent = 100.0 * cpu / wall;
            const std::string goal = c.goalPercent > 0
                                         ? " (goal under " + benchargs::text(c.goalPercent) +
                                               " %: " + benchargs::verdict(percent < c.goalPercent) + ")"
                                         : std::string(" (no goal)");
            std::printf("%-22s cycle 1 ms, %u packets of %u bytes per cycle: worker CPU %.3f s in %.2f s "
                        "= %.2f %% of one core%s (%.1f ms per second of audio)\n",
                        c.name, uint32_t{p.packetsPerCycle}, p.bytesPerPacket, cpu, wall, percent,
                        goal.c_str(), 1000.0 * cpu / wall);
            syncbench::stopStream(s);
        }
    }
    child.join();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    const int parsed =
        benchargs::parse(argc, argv, "usage: sync_cpu_bench [seconds per stream, 1-3600, default 10]",
                         {{"number of seconds", benchargs::number(seconds, 1, 3600)}});
    if (parsed >= 0) return parsed;
    auto here = syncbench::childHost("sync_cpu_bench");
    if (!here) return 1;
    benchargs::announce("sync_cpu_bench", "2 streams of " + benchargs::text(seconds) + " s");
    const Case cases[] = {
        {"stereo 192 kHz 32-bit", syncbench::kStereo32At192k, 19711, 2.0},
        {"8 ch 768 kHz 32-bit", syncbench::kOcto32At768k, 19712, 0.0},
    };
    int result = 0;
    for (const Case& c : cases)
        result |= runCase(c, seconds, *here);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return result;
}
