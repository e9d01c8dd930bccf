// plain
// The session worker and a bare paced sender side by side in one run, through
// holds of the machine. The worker streams to the target emulator on [::1]
// (a child process, which answers with its fill); the bare sender does
// nothing but sleep to each cycle's send time and send the same datagrams
// (count and size) in one system call to a drain beside the emulator. Both
// threads, and a holder thread, are pinned to one core; every interval the
// holder takes that core at a higher real-time priority and spins for the
// hold, so both senders are stopped as by a busy machine. Per case:
//   worst late ms   the latest a cycle started after its send time: the
//                   worker's own account (its "over time" figures), the bare
//                   sender's clock after its sleep; and worker / bare
//                   (goal: at most 2);
//   cpu us/cycle    processor time per cycle of each thread (the scheduler's
//                   account) over the whole run, and worker / bare (goal: at
//                   most 2);
//   late cycles     cycles the worker started after their send time;
//   dropped         cycles the worker left out after the holds (too old to
//                   be played in time).
// Cases: stereo 48 kHz 32-bit in 1 ms cycles, 8 channels 1536 kHz 64-bit in
// 100 us cycles. Runs in a network namespace of its own (needs root):
//   bench/sync_hold_bench [seconds per case, default 10] [hold ms, default 20] [interval ms, default 2000]
// A stream that does not start is reported (with the request it failed at)
// and makes the exit status 1.
#include "BenchArgs.h"
#include "SyncBench.h"
#include "SyncPacer.h"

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
constexpr uint16_t kCore = 1;

// The worker's late cycles from its log: the largest "over time" figure and
// the dropped cycles in all.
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
        ++lines_;
        const size_t all = line.find(" in all)");
        if (all != std::string::npos) {
            const size_t open = line.rfind('(', all);
            dropped_ = std::strtoull(line.c_str() + open + 1, nullptr, 10);
        } else {
            ++late_;
        }
    }
    void reset() {
        std::lock_guard<std::mutex> lock(m_);
        worstUs_ = 0;
        late_ = lines_ = 0;
    }
    long long worstUs() const {
        std::lock_guard<std::mutex> lock(m_);
        return worstUs_;
    }
    size_t late() const {
        std::lock_guard<std::mutex> lock(m_);
        return late_;
    }
    uint64_t dropped() const {
        std::lock_guard<std::mutex> lock(m_);
        return dropped_;
    }

  private:
    mutable std::mutex m_;
    long long worstUs_ = 0;
    size_t late_ = 0, lines_ = 0;
    uint64_t dropped_ = 0;
};

LateLines gLate;

// Takes the core from both senders for hold ms every interval ms.
class Holder {
  public:
    Holder(uint64_t holdMs, uint64_t intervalMs) : holdMs_(holdMs), intervalMs_(intervalMs) {}
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    uint32_t holds() const { return holds_.load(); }

  private:
    void run() {
        VORPA::setThreadAffinity(VORPA::currentThreadId(), {VORPA::CoreRange{kCore, 1}});
        platform::setThreadPriority(platform::currentThreadId(), platform::PriorityLevel::TimeCritical);
        uint64_t next = platform::performanceCounter() + intervalMs_ * 1000000;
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

    uint64_t holdMs_, intervalMs_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> holds_{0};
};

int runCase(const Case& c, double seconds, uint64_t holdMs, uint64_t intervalMs, qvtest::TestHost& here) {
    std::thread child =
        syncbench::drainingTarget(here, c.port, seconds, QUORVEL::StreamFormat::kPcm64 | (0x3Full << 35));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int result = 0;
    {
        const std::vector<platform::ThreadId> before = platform::processThreadIds();
        syncbench::FilledSync s;
        if (!syncbench::startStream(s, VORPA::IPAddress::loopback(c.port), c.format, 0, 64, false,
                                    PicoTime::fromMicroseconds(c.cycleUs))) {
            std::printf("%-24s FAILED: the stream did not start (%s)\n", c.name,
                        s.failedStep() ? s.failedStep() : "the wait for its first cycle");
            result = 1;
        } else {
            platform::ThreadId worker = 0;
            for (platform::ThreadId t : platform::processThreadIds())
                if (std::find(before.begin(), before.end(), t) == before.end()) worker = t;
            const QUORVEL::ProfileEntry& p = s.profile(0);
            const uint32_t payload = p.fixedBytesPerPacket != 0 ? p.fixedBytesPerPacket : p.bytesPerPacket;
            syncbench::BareSender bare(static_cast<uint16_t>(c.port + 1), p.packetsPerCycle, payload + 16,
                                       c.cycleUs * 1000);
            bare.start();
            VORPA::setThreadAffinity(worker, {VORPA::CoreRange{kCore, 1}});
            VORPA::setThreadAffinity(bare.tid(), {VORPA::CoreRange{kCore, 1}});
            std::this_thread::sleep_for(std::chrono::seconds(1)); // settle
            gLate.reset();
            bare.resetLate();
            const syncbench::Sample w0 = syncbench::sample(worker), b0 = syncbench::sample(bare.tid());
            const auto t0 = std::chrono::steady_clock::now();
            Holder holder(holdMs, intervalMs);
            holder.start();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            holder.stop();
            const syncbench::Sample w1 = syncbench::sample(worker), b1 = syncbench::sample(bare.tid());
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const bool streaming = s.state() == QUORVEL::SessionState::Playing;
            bare.stop();
            const double cycles = wall * 1e6 / static_cast<double>(c.cycleUs);
            const double workerUs = static_cast<double>(w1.cpu - w0.cpu) / 1000.0 / cycles;
            const double bareUs = static_cast<double>(b1.cpu - b0.cpu) / 1000.0 / cycles;
            const double workerLate = static_cast<double>(gLate.worstUs()) / 1000.0;
            const double bareLate = static_cast<double>(bare.largestLate()) / 1e6;
            const double lateRatio = bareLate > 0 ? workerLate / bareLate : 0.0;
            const double cpuRatio = bareUs > 0 ? workerUs / bareUs : 0.0;
            std::printf(
                "%-24s %u x %u B per %llu us; %u holds of %llu ms: worst late ms worker %.2f bare %.2f "
                "ratio %.2f (goal <= 2: %s); cpu us/cycle worker %.2f bare %.2f ratio %.2f (goal <= 2: "
                "%s); late cycles %zu; dropped %llu; %s\n",
                c.name, uint32_t{p.packetsPerCycle}, payload + 16, static_cast<unsigned long long>(c.cycleUs),
                holder.holds(), static_cast<unsigned long long>(holdMs), workerLate, bareLate, lateRatio,
                benchargs::verdict(lateRatio <= 2.0), workerUs, bareUs, cpuRatio,
                benchargs::verdict(cpuRatio <= 2.0), gLate.late(),
                static_cast<unsigned long long>(gLate.dropped()),
                streaming ? "still streaming" : "the stream had ended");
            std::fflush(stdout);
            if (!streaming) result = 1;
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
    auto here = syncbench::childHost("sync_hold_bench");
    if (!here) return 1;
    benchargs::announce("sync_hold_bench", "2 cases of " + benchargs::text(seconds) + " s");
    setCurrentLogTarget(&gLate);
    setLogLevel(4);
    const Case cases[] = {
        {"stereo 48 kHz 32-bit", syncbench::kStereo32At48k, 1000, 19781},
        {"8 ch 1536 kHz 64-bit", kOcto64At1536k, 100, 19783},
    };
    int result = 0;
    for (const Case& c : cases)
        result |=
            runCase(c, seconds, static_cast<uint64_t>(holdMs), static_cast<uint64_t>(intervalMs), *here);
    setLogLevel(-1);
    setCurrentLogTarget(nullptr);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return result;
}
