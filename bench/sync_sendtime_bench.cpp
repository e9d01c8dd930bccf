// plain
// Send-time lateness of each cycle's batch: a stream (stereo 48 kHz 32-bit)
// to the target emulator on [::1] in cycles of 250 us, 1 ms and 10 ms, in the
// sleep mode 0 (sleep and wait on the socket), the sleep mode 1 (the same,
// then a spin through the last 100 us) and the spin mode 4 (never sleeps).
// The emulator times each datagram by the system's own arrival stamp, so its
// own scheduling does not count. The packet that ends each cycle's audio is
// taken: its arrival minus its ideal time (cycle number x cycle), relative to
// the earliest cycle, is the lateness; p50, p99 and the largest are printed
// (goal on an idle machine: sleep modes p99 <= 100 us, spin <= 20 us). A late
// cycle goes out in one batch with the next cycle's audio, whose last packet
// alone carries the batch's end flag: its own end is the packet in the middle
// of that batch, so every cycle counts once. Each row gives the cycles due
// (from the first to the last counted), those counted, those sent with the
// next, and the target socket's drops; a row missing cycles fails the run.
// It also gives the span of stream time the counted cycles cover beside the
// stream's own time from its start to its stop (less the 0.2 s left out): a
// span much shorter than that means cycles were left out of the count.
//
// For mode 0 the levers of the wait are measured too, each as a wait clock
// of the socket:
//   "slack 50us"    the thread's timer slack put back to the system's default
//                   (the worker runs with the least slack);
//   "abs sleep"     the wait is a sleep to the absolute deadline, then one
//                   look at the socket (instead of a poll with a time-out);
//   "spin 50us"     the poll ends 50 us early and the rest is spun;
// and for mode 4 the worker at the ordinary priority instead of the
// real-time one (a real-time thread that never sleeps is stopped by the
// system's real-time throttling for 50 ms of every second by default).
// Runs in a network namespace of its own (needs root):
//   bench/sync_sendtime_bench [seconds per run, default 10] [cycles in us, default 250,1000,10000]
// A run whose stream does not start is reported and makes the exit status 1.
#include "BenchArgs.h"
#include "SyncBench.h"

#include "platform/clock.h"
#include "platform/threads.h"
#include "vorpa/TransferClock.h"
#include "vorpa/UDPV6.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace {

enum class Lever { None, DefaultSlack, AbsoluteSleep, Spin50, OrdinaryPriority };

// The system's clock with one lever changed.
class LeverClock : public VORPA::TransferClock {
  public:
    explicit LeverClock(Lever lever) : lever_(lever) {}
    PicoTime now() override {
        applyOnce();
        return TransferClock::now();
    }
    int waitReadable(const VORPA::Socket& socket, PicoTime timeout) override {
        applyOnce();
        if (lever_ == Lever::AbsoluteSleep && timeout.value() != 0) {
            platform::sleepUntilCounter(platform::performanceCounter() + timeout.value() / 1000);
            return socket.waitReadable(PicoTime());
        }
        if (lever_ == Lever::Spin50) {
            const uint64_t spin = 50 * PicoTime::kPerMicrosecond;
            if (timeout.value() > spin) {
                const int r = socket.waitReadable(PicoTime::fromRaw(timeout.value() - spin));
                if (r != 1) return r;
            }
            const PicoTime until =
                PicoTime::add(PicoTime::now(), PicoTime::fromRaw(std::min(timeout.value(), spin)));
            while (PicoTime::compare(PicoTime::now(), until) < 0) {
            }
            return socket.waitReadable(PicoTime());
        }
        return TransferClock::waitReadable(socket, timeout);
    }

  private:
    // Once on each thread that uses the clock (the handshake's and the worker).
    void applyOnce() {
        static thread_local bool applied = false;
        if (applied) return;
        applied = true;
        if (lever_ == Lever::DefaultSlack) platform::setCurrentThreadTimerSlack(50000);
        if (lever_ == Lever::OrdinaryPriority)
            platform::setThreadPriority(platform::currentThreadId(), platform::PriorityLevel::Normal);
    }

    Lever lever_;
};

struct Run {
    const char* name;
    uint32_t thredMode;
    Lever lever;
};

int runOne(const Run& m, uint64_t cycleUs, double seconds) {
    qvtest::EmulatorConfig config = syncbench::plainUdpTarget();
    config.feedback = qvtest::Feedback::Zero; // no rate correction: the cycle stays exact
    config.keepSamples = false;
    qvtest::TargetEmulator target(config);
    if (!target.start()) {
        std::printf("cycle %5llu us  %-26s FAILED: the target emulator did not start\n",
                    static_cast<unsigned long long>(cycleUs), m.name);
        return 1;
    }
    syncbench::PatternSync s;
    LeverClock clock(m.lever);
    if (auto* socket = dynamic_cast<VORPA::UDPV6*>(s.socket())) socket->setTransferClock(&clock);
    // The stream's whole time, from the start of its handshake to its stop:
    // the counted cycles lie inside it.
    const auto streamBegin = std::chrono::steady_clock::now();
    if (!syncbench::startStream(s, target.loopbackAddress(), syncbench::kStereo32At48k, m.thredMode, 64,
                                false, PicoTime::fromMicroseconds(cycleUs))) {
        std::printf("cycle %5llu us  %-26s FAILED: the stream did not start\n",
                    static_cast<unsigned long long>(cycleUs), m.name);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    syncbench::stopStream(s);
    const double streamSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - streamBegin).count();
    if (auto* socket = dynamic_cast<VORPA::UDPV6*>(s.socket())) socket->setTransferClock(nullptr);

    const auto packets = target.packets();
    const double cycle = static_cast<double>(cycleUs) * 1e-6;
    std::vector<double> offsets;
    std::vector<uint64_t> batches; // the batch number of each offset
    std::vector<bool> mergedFlags; // the cycle went out in one batch with the next
    uint64_t unwrapped = 0, batch = 0;
    uint16_t last = 0;
    bool first = true;
    const uint32_t perCycle = std::max<uint32_t>(s.profile(0).packetsPerCycle, 1);
    for (const auto& p : packets) {
        if (p.resent) continue;
        if (!first) unwrapped += static_cast<uint16_t>(p.sequence - last);
        first = false;
        last = p.sequence;
        // The packet that ends each cycle's audio: the batch's last (flag 0x40),
        // or, where a late cycle went out with the next one's audio in one
        // batch, the one in the middle of that batch.
        if ((unwrapped + 1) % perCycle != 0) continue;
        batch = unwrapped / perCycle;
        mergedFlags.push_back((p.flags & 0x40) == 0);
        const double arrival = static_cast<double>(p.arrival.value()) * 1e-12;
        offsets.push_back(arrival - static_cast<double>(batch) * cycle);
        batches.push_back(batch);
    }
    // Leave out the first 200 ms (start-up).
    const size_t skip = static_cast<size_t>(0.2 / cycle);
    if (offsets.size() > 2 * skip) {
        offsets.erase(offsets.begin(), offsets.begin() + static_cast<long>(skip));
        batches.erase(batches.begin(), batches.begin() + static_cast<long>(skip));
        mergedFlags.erase(mergedFlags.begin(), mergedFlags.begin() + static_cast<long>(skip));
    }
    const size_t merged = static_cast<size_t>(std::count(mergedFlags.begin(), mergedFlags.end(), true));
    if (offsets.empty()) {
        std::printf("cycle %5llu us  %-26s FAILED: no batch arrived\n",
                    static_cast<unsigned long long>(cycleUs), m.name);
        return 1;
    }
    const double base = *std::min_element(offsets.begin(), offsets.end());
    std::vector<double> late;
    for (double o : offsets)
        late.push_back((o - base) * 1e6);
    // The goals hold for the plain modes on an idle machine; the lever rows are comparisons.
    const bool spin = (m.thredMode & QUORVEL::ThredBit::NoSleepForce) != 0;
    const double p99 = syncbench::percentile(late, 0.99);
    const double goal = spin ? 20.0 : 100.0;
    const std::string verdict = m.lever == Lever::None ? "(goal p99 <= " + benchargs::text(goal) +
                                                             " us: " + benchargs::verdict(p99 <= goal) + ")"
                                                       : std::string("(a lever, no goal)");
    // Due: every batch number from the first to the last counted one; a batch
    // whose last packet did not arrive is missed (the percentiles leave it out).
    const uint64_t due = batches.back() - batches.front() + 1;
    const qvtest::StreamStats stats = target.streamStats();
    std::printf("cycle %5llu us  %-26s %7zu of %7llu cycles due (%llu missed, %llu datagrams dropped by the "
                "target's socket; %llu late cycles sent with the next; the counted cycles span %.2f s of the "
                "%.2f s from the stream's start to its stop, less its first 0.2 s): "
                "lateness p50 %7.1f us, p99 %7.1f us, max %8.1f us %s\n",
                static_cast<unsigned long long>(cycleUs), m.name, late.size(),
                static_cast<unsigned long long>(due), static_cast<unsigned long long>(due - late.size()),
                static_cast<unsigned long long>(stats.receiveDrops), static_cast<unsigned long long>(merged),
                static_cast<double>(due) * cycle, streamSeconds - 0.2, syncbench::percentile(late, 0.5), p99,
                syncbench::percentile(late, 1.0), verdict.c_str());
    std::fflush(stdout);
    if (due != late.size()) {
        std::printf(
            "cycle %5llu us  %-26s FAILED: the percentiles miss %llu cycles whose end never arrived\n",
            static_cast<unsigned long long>(cycleUs), m.name,
            static_cast<unsigned long long>(due - late.size()));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    std::vector<double> cycleList = {250, 1000, 10000};
    const int parsed = benchargs::parse(
        argc, argv,
        "usage: sync_sendtime_bench [seconds per run, 1-3600, default 10] [cycles in us, 100-100000, "
        "default 250,1000,10000]",
        {{"number of seconds", benchargs::number(seconds, 1, 3600)},
         {"list of cycles", benchargs::numberList(cycleList, 100, 100000)}});
    if (parsed >= 0) return parsed;
    std::vector<uint64_t> cycles;
    for (double c : cycleList)
        cycles.push_back(static_cast<uint64_t>(c));
    if (!syncbench::enterOwnNamespace("sync_sendtime_bench")) return 1;
    syncbench::shortTimes();
    std::printf("load average before: %s\n", syncbench::loadAverage().c_str());
    const Run runs[] = {
        {"mode 0 (sleep)", 0, Lever::None},
        {"mode 0, slack 50us", 0, Lever::DefaultSlack},
        {"mode 0, abs sleep", 0, Lever::AbsoluteSleep},
        {"mode 0, spin 50us", 0, Lever::Spin50},
        {"mode 1 (sleep, spin 100us)", QUORVEL::ThredBit::NoShortSleep, Lever::None},
        {"mode 4 (spin)", QUORVEL::ThredBit::NoSleepForce, Lever::None},
        {"mode 4, ordinary priority", QUORVEL::ThredBit::NoSleepForce, Lever::OrdinaryPriority},
    };
    const size_t runCount = sizeof runs / sizeof runs[0];
    benchargs::announce("sync_sendtime_bench", std::to_string(cycles.size() * runCount) + " runs of " +
                                                   benchargs::text(seconds) + " s");
    int result = 0;
    for (uint64_t c : cycles)
        for (const Run& r : runs)
            result |= runOne(r, c, seconds);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return result;
}
