// plain
// Rate tracking: a stream of 1 ms cycles (stereo 48 kHz 32-bit) to the target
// emulator on [::1], whose playback clock runs 50 ppm fast for the first half
// and 50 ppm slow for the second; the emulator answers with its fill level.
// After settling, the frames delivered per second, each in ppm against
// 48 kHz, are set against the target clock's own ppm, three ways: between
// the ends' median lateness (each end the median lateness against the clock
// over 2,000 packets: the figure to trust, goal within 1 ppm), a least-squares line
// through the arrivals, and a plain count over the span from the first packet
// to the last. The last two are printed to show what the machine does to
// them: a hold of the sender and its catch-up bend the line (a hold that
// emptied 70 ms of the buffer read +79.5 ppm for a +50 ppm clock, where the
// stream's own rate was right), and the count moves with the lateness of its
// two end packets (1 ms over 20 s is 50 ppm). The target steers to a
// fill of 20 ms. Also counted: underruns (the target's fill below zero at an
// answer), late cycles and profile switches (a second 4 ms profile is
// offered). Runs in a network namespace of its own (needs root):
//   bench/sync_clock_bench [seconds in all, default 60]
#include "BenchArgs.h"
#include "SyncBench.h"
#include "support/ArrivalRate.h"

#include <chrono>
#include <thread>

namespace {

struct Half {
    const char* name;
    double ppm;
    double from, to; // seconds after the start of the stream
};

bool report(const Half& h, const std::vector<qvtest::PacketRecord>& packets,
            const std::vector<qvtest::FeedbackRecord>& feedbacks, double t0) {
    const double frameBytes = 8.0;
    qvtest::ArrivalRate arrivals(48000.0);
    for (const auto& p : packets) {
        if (p.resent) continue;
        const double x = static_cast<double>(p.arrival.value()) * 1e-12 - t0;
        if (x < h.from || x > h.to) continue;
        arrivals.add(x, p.size / frameBytes);
    }
    int64_t underruns = 0, minFill = INT64_MAX, maxFill = INT64_MIN;
    for (const auto& f : feedbacks) {
        const double x = static_cast<double>(f.sent.value()) * 1e-12 - t0;
        if (x < h.from || x > h.to) continue;
        underruns += f.fill < 0 ? 1 : 0;
        minFill = std::min(minFill, f.fill);
        maxFill = std::max(maxFill, f.fill);
    }
    if (arrivals.packets() < 10) {
        std::printf("%s: FAILED, too few packets\n", h.name);
        return false;
    }
    const double fitPpm = arrivals.fittedPpm(), countPpm = arrivals.countedPpm();
    const double endsPpm = arrivals.endsPpm();
    std::printf(
        "%s (%.1f-%.1f s): rate between median ends %+.2f ppm (error %+.2f ppm; goal within 1 ppm: "
        "%s); fitted line %+.2f ppm (error %+.2f); counted %.0f frames in %.3f s after the first "
        "packet: %+.2f ppm (error %+.2f); fill %lld..%lld frames, underruns %lld\n",
        h.name, h.from, h.to, endsPpm, endsPpm - h.ppm, benchargs::verdict(std::fabs(endsPpm - h.ppm) <= 1.0),
        fitPpm, fitPpm - h.ppm, arrivals.framesAfterFirst(), arrivals.span(), countPpm, countPpm - h.ppm,
        static_cast<long long>(minFill), static_cast<long long>(maxFill), static_cast<long long>(underruns));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 60.0;
    const int parsed =
        benchargs::parse(argc, argv, "usage: sync_clock_bench [seconds in all, 10-86400, default 60]",
                         {{"number of seconds", benchargs::number(seconds, 10, 86400)}});
    if (parsed >= 0) return parsed;
    if (!syncbench::enterOwnNamespace("sync_clock_bench")) return 1;
    benchargs::announce("sync_clock_bench",
                        "one stream of " + benchargs::text(seconds) + " s, the clock changed half-way");
    syncbench::LineCounter lines({"over time change profile", "over time recover profile", "over time "});
    setCurrentLogTarget(&lines);
    setLogLevel(4);
    std::printf("load average before: %s\n", syncbench::loadAverage().c_str());

    qvtest::EmulatorConfig config = syncbench::plainUdpTarget();
    config.feedback = qvtest::Feedback::Fill;
    config.clockPpm = 50;
    // The fill the target steers to: 20 ms of audio (a fill taken at the first
    // answer would be a few frames, below the packet granularity).
    config.targetFill = 960;
    qvtest::TargetEmulator target(config);
    if (!target.start()) {
        std::fprintf(stderr, "sync_clock_bench: the target emulator did not start\n");
        return 1;
    }
    syncbench::PatternSync s;
    if (!syncbench::startStream(s, target.loopbackAddress(), syncbench::kStereo32At48k, 0, 1, true)) {
        std::printf("FAILED: the stream did not start\n");
        return 1;
    }
    const double t0 = static_cast<double>(PicoTime::now().value()) * 1e-12;
    const double half = seconds / 2;
    std::this_thread::sleep_for(std::chrono::duration<double>(half));
    target.setClockPpm(-50);
    std::this_thread::sleep_for(std::chrono::duration<double>(half));
    syncbench::stopStream(s);
    setLogLevel(-1);
    setCurrentLogTarget(nullptr);

    const auto packets = target.packets();
    const auto feedbacks = target.feedbacks();
    const double settle = std::min(10.0, half / 3);
    bool ok = report({"clock +50 ppm", 50, settle, half}, packets, feedbacks, t0);
    ok = report({"clock -50 ppm", -50, half + settle, seconds}, packets, feedbacks, t0) && ok;
    std::printf("(the rate between median ends is the one to trust: each end is the median lateness of 2,000 "
                "packets against the clock, which a hold shorter than a second and the late arrivals around "
                "it do not move; the line is bent by a hold and its catch-up, the count moves with its two "
                "end packets)\n");
    const size_t changes = lines.count(0), recovers = lines.count(1);
    std::printf("late cycles %zu, profile switches %zu (to the second profile) and %zu (back)\n",
                lines.count(2) - changes - recovers, changes, recovers);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return ok ? 0 : 1;
}
