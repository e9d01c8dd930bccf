// plain
// The session worker and a bare paced sender side by side in one run, through
// the same holds of the machine. The worker streams to the target emulator on
// [::1] (a child process, which answers with its fill); the bare sender does
// nothing but sleep to each cycle's send time and send the same datagrams
// (count and size) in one system call to a drain beside the emulator, and
// after a hold it leaves out the cycles older than the catch-up window the
// worker keeps (the target's latency) and sends those still inside it at once.
//
// The bench keeps to the processors it was started in (taskset): the worker
// runs on the first of them, the bare sender on the second, each with a
// holder thread of its own; every interval both holders take their processor
// at a higher real-time priority and spin for the hold, so both senders are
// stopped at the same time as by a busy machine. The emulator's thread runs
// at the senders' real-time level anywhere in the set. The real-time
// priorities each thread got are printed. Per case:
//   worst late ms    the latest a cycle started after its send time (the
//                    worker's own "over time" account; the bare sender's
//                    clock at the same point); goal: worker at most 2 times
//                    the bare sender;
//   late cycles      cycles that started at or after their send time;
//   dropped          cycles left out after the holds, against the cycles the
//                    holds took; goal: the worker at most 1.5 times those;
//   cpu us/cycle     processor time per cycle of each sender thread (the
//                    scheduler's account) over the run; goal: worker at most
//                    2 times the bare sender.
// A verdict needs the case to have run: the holds done, the stream playing
// to the end, the bare sender kept to its schedule (it dropped no more than
// the holds took); otherwise the case is "not judged" and the exit status is 1.
// Cases: stereo 48 kHz 32-bit in 1 ms cycles, 8 channels 1536 kHz 64-bit in
// 100 us cycles. Runs in a network namespace of its own (needs root) on at
// least 2 processors:
//   taskset -c 6,7 bench/sync_hold_bench [seconds per case, default 10] [hold ms, default 20]
//       [interval ms, default 2000]
#include "BenchArgs.h"
#include "SyncBench.h"
#include "SyncPacer.h"
#include "support/CpuSet.h"

#include "support/TestHost.h"

#include "vorpa/ThreadUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

struct Case {
    const char* name;
    uint64_t format;
    uint64_t cycleUs;
    uint16_t port;
};

constexpr uint64_t kOcto64At1536k = 0x10 | QUORVEL::StreamFormat::kPcm64 | syncbench::kBase48k | (1ull << 40);

// The catch-up window of the worker after a hold: the target's latency (at
// least two cycles). Cycles later than that can no longer be played in time
// and are left out; the ones inside it go out at once. The bare sender keeps
// the same.
uint64_t catchUpWindowNs(uint16_t agreedLatency, uint64_t cycleUs) {
    return std::max<uint64_t>(uint64_t{agreedLatency} * 100, 2 * cycleUs) * 1000;
}

// The worker's late cycles from its log: the largest "over time" figure, the
// late cycles and the dropped cycles in all.
class LateLines : public LogTarget {
  public:
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override {
        const std::string line(text, length);
        const size_t at = line.find("over time ");
        if (at == std::string::npos) return;
        const long long us = std::atoll(line.c_str() + at + 10);
        std::lock_guard<std::mutex> lock(m_);
        worstUs_ = std::max(worstUs_, us);
        const size_t all = line.find(" in all)");
        if (all != std::string::npos) {
            const size_t open = line.rfind('(', all);
            const uint64_t total = std::strtoull(line.c_str() + open + 1, nullptr, 10);
            if (!counting_) droppedBefore_ = total;
            dropped_ = total;
        } else if (counting_) {
            ++late_;
        }
    }
    void reset() {
        std::lock_guard<std::mutex> lock(m_);
        worstUs_ = 0;
        late_ = 0;
        droppedBefore_ = dropped_;
        counting_ = true;
    }
    long long worstUs() const {
        std::lock_guard<std::mutex> lock(m_);
        return worstUs_;
    }
    size_t late() const {
        std::lock_guard<std::mutex> lock(m_);
        return late_;
    }
    // Since the last reset.
    uint64_t dropped() const {
        std::lock_guard<std::mutex> lock(m_);
        return dropped_ - droppedBefore_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        worstUs_ = 0;
        late_ = 0;
        dropped_ = droppedBefore_ = 0;
        counting_ = false;
    }

  private:
    mutable std::mutex m_;
    long long worstUs_ = 0;
    size_t late_ = 0;
    uint64_t dropped_ = 0, droppedBefore_ = 0;
    bool counting_ = false;
};

LateLines gLate;

// Takes one processor from the sender on it for hold ms every interval ms,
// on a schedule shared with the other holders (the same start), so the
// holds of the worker and of the bare sender fall together.
class Holder {
  public:
    Holder(uint32_t core, uint64_t start, uint64_t holdMs, uint64_t intervalMs)
        : core_(core), start_(start), holdMs_(holdMs), intervalMs_(intervalMs) {}
    void begin() {
        thread_ = std::thread([this] { run(); });
        while (tid_.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    uint32_t holds() const { return holds_.load(); }
    bool pinned() const { return pinned_.load(); }
    platform::ThreadId tid() const { return tid_.load(); }

  private:
    void run() {
        pinned_ = VORPA::setThreadAffinity(VORPA::currentThreadId(),
                                           {VORPA::CoreRange{static_cast<uint16_t>(core_), 1}});
        platform::setThreadPriority(platform::currentThreadId(), platform::PriorityLevel::TimeCritical);
        tid_ = platform::currentThreadId();
        uint64_t next = start_ + intervalMs_ * 1000000;
        while (!stop_.load()) {
            platform::sleepUntilCounter(next);
            if (stop_.load()) break;
            const uint64_t end = platform::performanceCounter() + holdMs_ * 1000000;
            while (platform::performanceCounter() < end) {
            }
            holds_.fetch_add(1);
            next += intervalMs_ * 1000000;
        }
    }

    uint32_t core_;
    uint64_t start_, holdMs_, intervalMs_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, pinned_{false};
    std::atomic<uint32_t> holds_{0};
    std::atomic<platform::ThreadId> tid_{0};
};

const char* goal(bool judged, bool met) {
    return judged ? benchargs::verdict(met) : "not judged";
}

int runCase(const Case& c, double seconds, uint64_t holdMs, uint64_t intervalMs, qvtest::TestHost& here,
            uint32_t workerCore, uint32_t bareCore) {
    std::thread child =
        syncbench::drainingTarget(here, c.port, seconds, QUORVEL::StreamFormat::kPcm64 | (0x3Full << 35), 1,
                                  "  emulated target (child process), real-time threads");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int result = 0;
    {
        gLate.clear();
        const std::vector<platform::ThreadId> before = platform::processThreadIds();
        syncbench::FilledSync s;
        if (!syncbench::startStream(s, VORPA::IPAddress::loopback(c.port), c.format, 0, 64, false,
                                    PicoTime::fromMicroseconds(c.cycleUs))) {
            std::printf("%-22s FAILED: the stream did not start (%s)\n", c.name,
                        s.failedStep() ? s.failedStep() : "the wait for its first cycle");
            result = 1;
        } else {
            platform::ThreadId worker = 0;
            for (platform::ThreadId t : platform::processThreadIds())
                if (std::find(before.begin(), before.end(), t) == before.end()) worker = t;
            const QUORVEL::ProfileEntry& p = s.profile(0);
            const uint32_t payload = p.fixedBytesPerPacket != 0 ? p.fixedBytesPerPacket : p.bytesPerPacket;
            const uint64_t cycleNs = c.cycleUs * 1000;
            const uint64_t window = catchUpWindowNs(s.agreedLatency(), c.cycleUs);
            syncbench::BareSender bare(static_cast<uint16_t>(c.port + 1), p.packetsPerCycle, payload + 16,
                                       cycleNs, window);
            bare.start();
            const bool placed =
                VORPA::setThreadAffinity(worker, {VORPA::CoreRange{static_cast<uint16_t>(workerCore), 1}}) &&
                VORPA::setThreadAffinity(bare.tid(), {VORPA::CoreRange{static_cast<uint16_t>(bareCore), 1}});
            std::this_thread::sleep_for(std::chrono::seconds(1)); // settle
            const uint64_t start = platform::performanceCounter();
            Holder workerHold(workerCore, start, holdMs, intervalMs),
                bareHold(bareCore, start, holdMs, intervalMs);
            gLate.reset();
            bare.resetLate();
            syncbench::Sample w0 = syncbench::sample(worker), b0 = syncbench::sample(bare.tid());
            const auto t0 = std::chrono::steady_clock::now();
            workerHold.begin();
            bareHold.begin();
            std::printf(
                "%-22s real-time threads: worker %s on processor %u, bare sender %s on %u, holders %s "
                "on %u and %s on %u\n",
                c.name, cpuset::scheduling(worker).c_str(), workerCore,
                cpuset::scheduling(bare.tid()).c_str(), bareCore,
                cpuset::scheduling(workerHold.tid()).c_str(), workerCore,
                cpuset::scheduling(bareHold.tid()).c_str(), bareCore);
            std::fflush(stdout);
            // The stream is watched while it runs: a worker that ended is
            // noted when it ended, its processor time read while it lived.
            const auto end = t0 + std::chrono::duration<double>(seconds);
            bool streaming = true;
            double ranFor = seconds;
            syncbench::Sample w1 = w0;
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (s.state() != QUORVEL::SessionState::Playing) {
                    streaming = false;
                    ranFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    break;
                }
                syncbench::Sample w;
                if (platform::threadCpuTime(worker, w.cpu)) w1 = w;
            }
            const syncbench::Sample b1 = syncbench::sample(bare.tid());
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            workerHold.stop();
            bareHold.stop();
            bare.stop();
            const uint32_t holds = std::min(workerHold.holds(), bareHold.holds());
            const double cycles = wall * 1e9 / static_cast<double>(cycleNs);
            const double holdCycles = static_cast<double>(holds) * static_cast<double>(holdMs) * 1000.0 /
                                      static_cast<double>(c.cycleUs);
            const double workerUs = static_cast<double>(w1.cpu - w0.cpu) / 1000.0 / cycles;
            const double bareUs = static_cast<double>(b1.cpu - b0.cpu) / 1000.0 / cycles;
            const double workerLate = static_cast<double>(gLate.worstUs()) / 1000.0;
            const double bareLate = static_cast<double>(bare.worstStartLate()) / 1e6;
            const uint64_t workerDropped = gLate.dropped();
            // A verdict needs the case run as it was set: the holds done on
            // both processors, the senders where they were put, the stream
            // playing to the end.
            const bool judged = streaming && holds > 0 && placed && workerHold.pinned() &&
                                bareHold.pinned() && bareLate > 0 && bareUs > 0 &&
                                static_cast<double>(bare.dropped()) <= 1.5 * holdCycles + 2;
            const double lateRatio = bareLate > 0 ? workerLate / bareLate : 0.0;
            const double cpuRatio = bareUs > 0 ? workerUs / bareUs : 0.0;
            const double dropRatio = holdCycles > 0 ? static_cast<double>(workerDropped) / holdCycles : 0.0;
            std::printf("%-22s %u x %u B per %llu us; %u holds of %llu ms took %.0f cycles (catch-up window "
                        "%llu us)\n",
                        c.name, uint32_t{p.packetsPerCycle}, payload + 16,
                        static_cast<unsigned long long>(c.cycleUs), holds,
                        static_cast<unsigned long long>(holdMs), holdCycles,
                        static_cast<unsigned long long>(window / 1000));
            std::printf("  worst late ms:   worker %.2f, bare %.2f; ratio %.2f (goal <= 2: %s)\n", workerLate,
                        bareLate, lateRatio, goal(judged, lateRatio <= 2.0));
            std::printf("  late cycles:     worker %zu, bare %llu (of %.0f)\n", gLate.late(),
                        static_cast<unsigned long long>(bare.lateCycles()), cycles);
            std::printf(
                "  dropped cycles:  worker %llu, bare %llu, against %.0f the holds took; worker ratio "
                "%.2f (goal <= 1.5: %s)\n",
                static_cast<unsigned long long>(workerDropped),
                static_cast<unsigned long long>(bare.dropped()), holdCycles, dropRatio,
                goal(judged, dropRatio <= 1.5));
            if (streaming)
                std::printf("  cpu us/cycle:    worker %.2f, bare %.2f; ratio %.2f (goal <= 2: %s)\n",
                            workerUs, bareUs, cpuRatio, goal(judged, cpuRatio <= 2.0));
            else
                std::printf("  cpu us/cycle:    not judged, the stream ended after %.1f s of %.0f\n", ranFor,
                            seconds);
            if (!judged)
                std::printf("  not judged: %s\n", !streaming ? "the stream ended early"
                                                  : holds == 0
                                                      ? "no hold was done (interval longer than the run?)"
                                                  : !placed || !workerHold.pinned() || !bareHold.pinned()
                                                      ? "a thread could not be placed on its processor"
                                                      : "the bare sender did not keep to its schedule (no "
                                                        "figures, or it dropped more than the holds took)");
            std::fflush(stdout);
            if (!judged) result = 1;
            syncbench::stopStream(s);
        }
    }
    child.join();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0, holdMs = 20, intervalMs = 2000;
    const int parsed = benchargs::parse(
        argc, argv,
        "usage: sync_hold_bench [seconds per case, 2-3600, default 10] [hold ms, 1-500, default 20] "
        "[interval ms, 100-60000, default 2000]",
        {{"number of seconds", benchargs::number(seconds, 2, 3600)},
         {"hold in ms", benchargs::number(holdMs, 1, 500)},
         {"interval in ms", benchargs::number(intervalMs, 100, 60000)}});
    if (parsed >= 0) return parsed;
    // The processors this run was given, read before any thread starts.
    const std::vector<uint32_t> set = cpuset::processors();
    if (set.size() < 2) {
        std::fprintf(
            stderr,
            "sync_hold_bench: needs 2 processors of its own (the worker's and the bare sender's), was "
            "started on %s; not run\n",
            cpuset::text(set).c_str());
        return 1;
    }
    auto here = syncbench::childHost("sync_hold_bench");
    if (!here) return 1;
    benchargs::announce("sync_hold_bench", "2 cases of " + benchargs::text(seconds) + " s on processors " +
                                               cpuset::text(set) + " (worker on " + std::to_string(set[0]) +
                                               ", bare sender on " + std::to_string(set[1]) + ")");
    if (seconds * 1000 < intervalMs)
        std::printf("note: the interval (%g ms) is longer than a case (%g s): no hold falls in it\n",
                    intervalMs, seconds);
    setCurrentLogTarget(&gLate);
    setLogLevel(4);
    const Case cases[] = {
        {"stereo 48 kHz 32-bit", syncbench::kStereo32At48k, 1000, 19781},
        {"8 ch 1536 kHz 64-bit", kOcto64At1536k, 100, 19783},
    };
    int result = 0;
    for (const Case& c : cases)
        result |= runCase(c, seconds, static_cast<uint64_t>(holdMs), static_cast<uint64_t>(intervalMs), *here,
                          set[0], set[1]);
    setLogLevel(-1);
    setCurrentLogTarget(nullptr);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return result;
}
