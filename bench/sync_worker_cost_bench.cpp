// plain
// The session worker's processor time per cycle against a bare paced sender,
// in the same run: the worker streams 1 ms cycles in wait mode 0 to the target
// emulator on [::1] (which answers its info requests with its fill), and
// beside it a thread that does nothing but sleep to each cycle's send time
// (an absolute deadline) and send the same datagrams (count and size) in one
// system call to a socket that only drains them. Both run at the worker's
// priority. The emulator and the drain live in a child process, so the
// parent's threads are the worker, the bare sender and a sleeping main
// thread; the worker's blocks come ready-filled, as from the ring. Per case and repetition: processor time
// per cycle of each (the scheduler's account of each thread), their ratio (goal: worker at most 1.3 times the
// bare sender), voluntary context switches per cycle, and the allocations per cycle made on the worker thread
// while streaming (a counting allocator; goal 0). Runs in a network namespace of its own (needs root):
//   bench/sync_worker_cost_bench [seconds per run, default 10] [repetitions, default 3]
// A handshake that fails is tried again for up to 20 s (see runCase); a run
// that never streams is reported and makes the exit status 1.
#include "BenchArgs.h"
#include "CountingAllocator.h"
#include "SyncBench.h"
#include "SyncPacer.h"

#include "support/TestHost.h"

#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

struct Case {
    const char* name;
    uint64_t format;
    uint16_t port; // the emulator's; the drain listens on port + 1
};

int runCase(const Case& base, double seconds, int repetition, qvtest::TestHost& here) {
    // Ports of their own for each run, so a run never meets the last one's child.
    Case c = base;
    c.port = static_cast<uint16_t>(base.port + 2 * repetition);
    std::thread child = syncbench::drainingTarget(here, c.port, seconds, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int result = 0;
    {
        const std::vector<platform::ThreadId> before = platform::processThreadIds();
        // The child may take a while to answer: after a run of the 8-channel
        // case, whose real-time threads (the emulator's, the worker, the bare
        // sender) move 25 MB/s, the kernel throttles real-time threads ("sched:
        // RT throttling activated") and the new emulator's real-time thread
        // was seen to wait 2 to 3 s for a processor before it read the first
        // request. Tries go on for 20 s.
        std::unique_ptr<syncbench::FilledSync> session;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int attempt = 1; !session; ++attempt) {
            session = std::make_unique<syncbench::FilledSync>();
            if (!syncbench::startStream(*session, VORPA::IPAddress::loopback(c.port), c.format, 0, 64)) {
                session.reset();
                const bool last = std::chrono::steady_clock::now() >= giveUp;
                std::fprintf(stderr, "  (try %d did not stream; %s)\n", attempt,
                             last ? "giving up" : "trying again");
                if (last) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
        if (!session) {
            std::printf("%-22s run %d: FAILED, the stream never started\n", c.name, repetition);
            result = 1;
        } else {
            syncbench::FilledSync& s = *session;
            platform::ThreadId worker = 0;
            for (platform::ThreadId t : platform::processThreadIds())
                if (std::find(before.begin(), before.end(), t) == before.end()) worker = t;
            const QUORVEL::ProfileEntry& p = s.profile(0);
            const uint64_t cycle = p.cycle.value() / 1000;
            const uint32_t payload = p.fixedBytesPerPacket != 0 ? p.fixedBytesPerPacket : p.bytesPerPacket;
            syncbench::BareSender bare(static_cast<uint16_t>(c.port + 1), p.packetsPerCycle, payload + 16,
                                       cycle);
            bare.start();
            std::this_thread::sleep_for(std::chrono::seconds(1)); // settle
            const syncbench::Sample w0 = syncbench::sample(worker), b0 = syncbench::sample(bare.tid());
            benchalloc::watchedThread = worker;
            const uint64_t a0 = benchalloc::all.load(), wa0 = benchalloc::watched.load();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const uint64_t a1 = benchalloc::all.load(), wa1 = benchalloc::watched.load();
            const syncbench::Sample w1 = syncbench::sample(worker), b1 = syncbench::sample(bare.tid());
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            bare.stop();
            const double cycles = wall * 1e9 / static_cast<double>(cycle);
            const double workerUs = static_cast<double>(w1.cpu - w0.cpu) / 1000.0 / cycles;
            const double bareUs = static_cast<double>(b1.cpu - b0.cpu) / 1000.0 / cycles;
            std::printf(
                "%-22s run %d: %u x %u-byte datagrams per 1 ms cycle; worker %.2f us/cycle (%.2f %% of a "
                "core), bare sender %.2f us/cycle; ratio %.2f (goal <= 1.3: %s); wake-ups per cycle "
                "%.2f / %.2f; allocations per cycle on the worker %.4f (goal 0: %s) (%llu; %llu in the "
                "process); bare send "
                "failures %llu\n",
                c.name, repetition, uint32_t{p.packetsPerCycle}, payload + 16, workerUs, workerUs / 10.0,
                bareUs, bareUs > 0 ? workerUs / bareUs : 0.0,
                benchargs::verdict(bareUs > 0 && workerUs / bareUs <= 1.3),
                static_cast<double>(w1.switches - w0.switches) / cycles,
                static_cast<double>(b1.switches - b0.switches) / cycles,
                static_cast<double>(wa1 - wa0) / cycles, benchargs::verdict(wa1 == wa0),
                static_cast<unsigned long long>(wa1 - wa0), static_cast<unsigned long long>(a1 - a0),
                static_cast<unsigned long long>(bare.failures()));
            std::fflush(stdout);
            syncbench::stopStream(s);
        }
    }
    child.join();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    int repetitions = 3;
    const int parsed = benchargs::parse(
        argc, argv,
        "usage: sync_worker_cost_bench [seconds per run, 1-3600, default 10] [repetitions, 1-100, default 3]",
        {{"number of seconds", benchargs::number(seconds, 1, 3600)},
         {"number of repetitions", benchargs::whole(repetitions, 1, 100)}});
    if (parsed >= 0) return parsed;
    auto here = syncbench::childHost("sync_worker_cost_bench");
    if (!here) return 1;
    benchargs::announce("sync_worker_cost_bench", "2 cases x " + std::to_string(repetitions) + " runs of " +
                                                      benchargs::text(seconds) + " s");
    const Case cases[] = {
        {"stereo 192 kHz 32-bit", syncbench::kStereo32At192k, 19721},
        {"8 ch 768 kHz 32-bit", syncbench::kOcto32At768k, 19761},
    };
    int result = 0;
    for (const Case& c : cases)
        for (int r = 1; r <= repetitions; ++r)
            result |= runCase(c, seconds, r, *here);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return result;
}
