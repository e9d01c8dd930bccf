// plain
// Rate tracking over a long stream: stereo 48 kHz 32-bit in 1 ms cycles to
// the target emulator on [::1], whose playback clock runs a fixed number of
// ppm fast or slow and which answers every info request with its fill level
// (kind 3 feedback) against a set point of 20 ms (960 frames). Per case:
//   - the fill after settling against the set point (goal: within +-1 ms,
//     48 frames), from the fill the target reports at each answer;
//   - the mean delivered rate of the second half of the run against the
//     target's clock, three ways: frames counted between the window's ends
//     (each end the median lateness against the clock over 2,000 packets
//     there: the figure to trust, goal within 1 ppm), a least-squares line through the arrivals (bent by a
//     hold and its catch-up), and the target's clock plus the change of the mean fill between the first and
//     last 10 s of the window (a third of it when the window is shorter than 30 s: the fill's noise over the
//     few seconds between two short stretches reads tens of ppm);
//   - the fitted rate over 13 s windows (mean and spread), as a short
//     benchmark would see it;
//   - the cycle times the host ran, from its feedback log lines (each step of
//     the correction is 1/16384 of the cycle, 61 ppm);
//   - underruns, lowest fill, late cycles.
// Runs in a network namespace of its own (needs root):
//   bench/sync_rate_bench [seconds per case, default 600] [ppm,ppm,... default 50,-50,300,-300]
// The cases run one after another: the defaults take 40 minutes.
// A line every minute shows how far a case has come; a case whose stream
// does not start or that gets too few packets makes the exit status 1.
#include "BenchArgs.h"
#include "SyncBench.h"
#include "support/ArrivalRate.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace {

constexpr double kRate = 48000.0;
constexpr double kFrameBytes = 8.0;
constexpr int64_t kSetPoint = 960; // 20 ms
constexpr int64_t kOneMs = 48;

// Counts late cycles and keeps the cycle time of every feedback line.
class FeedbackLines : public LogTarget {
  public:
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override {
        const std::string line(text, length);
        std::lock_guard<std::mutex> lock(m_);
        if (line.find("over time ") != std::string::npos && line.find("profile") == std::string::npos)
            ++late_;
        const size_t at = line.find(" cy=");
        if (line.find("info rcv") != std::string::npos && at != std::string::npos) {
            const double seconds = static_cast<double>(PicoTime::now().value()) * 1e-12;
            cycles_.push_back({seconds, std::strtoull(line.c_str() + at + 4, nullptr, 10)});
        }
    }
    struct Cycle {
        double at;
        uint64_t ps;
    };
    std::vector<Cycle> cycles() const {
        std::lock_guard<std::mutex> lock(m_);
        return cycles_;
    }
    uint64_t late() const {
        std::lock_guard<std::mutex> lock(m_);
        return late_;
    }

  private:
    mutable std::mutex m_;
    std::vector<Cycle> cycles_;
    uint64_t late_ = 0;
};

int runCase(double ppm, double seconds) {
    qvtest::EmulatorConfig config = syncbench::plainUdpTarget();
    config.feedback = qvtest::Feedback::Fill;
    config.clockPpm = ppm;
    config.targetFill = kSetPoint;
    config.keepSamples = false;
    qvtest::TargetEmulator target(config);
    if (!target.start()) {
        std::printf("clock %+.0f ppm: FAILED, the target emulator did not start\n", ppm);
        return 1;
    }
    FeedbackLines lines;
    setCurrentLogTarget(&lines);
    setLogLevel(6);
    syncbench::PatternSync s;
    if (!syncbench::startStream(s, target.loopbackAddress(), syncbench::kStereo32At48k, 0, 1)) {
        setLogLevel(-1);
        setCurrentLogTarget(nullptr);
        std::printf("clock %+.0f ppm: FAILED, the stream did not start\n", ppm);
        return 1;
    }
    for (double done = 0; done < seconds;) {
        const double step = std::min(60.0, seconds - done);
        std::this_thread::sleep_for(std::chrono::duration<double>(step));
        done += step;
        if (done < seconds) {
            std::printf("  clock %+.0f ppm: %.0f of %.0f s\n", ppm, done, seconds);
            std::fflush(stdout);
        }
    }
    syncbench::stopStream(s);
    setLogLevel(-1);
    setCurrentLogTarget(nullptr);
    target.stop();

    const auto packets = target.packets();
    const auto feedbacks = target.feedbacks();
    const qvtest::StreamStats stats = target.streamStats();
    if (packets.size() < 1000 || feedbacks.empty()) {
        std::printf("clock %+.0f ppm: FAILED, too few packets\n", ppm);
        return 1;
    }
    const double t0 = static_cast<double>(packets.front().arrival.value()) * 1e-12;
    const auto secondsOf = [&](PicoTime t) { return static_cast<double>(t.value()) * 1e-12 - t0; };
    const double clock = kRate * (1.0 + ppm * 1e-6);
    const double settle = std::min(60.0, seconds / 10);
    const double from = seconds / 2, to = seconds - 1.0;

    // Fill after settling.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    double sum = 0;
    size_t n = 0, inside = 0;
    for (const auto& f : feedbacks) {
        if (secondsOf(f.sent) < settle) continue;
        const int64_t d = f.fill - kSetPoint;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        sum += static_cast<double>(d);
        ++n;
        inside += (d >= -kOneMs && d <= kOneMs) ? 1 : 0;
    }

    // Delivered rate in the window: count, fit and fill. Counted between the
    // window's ends, each end the median lateness against the clock over
    // 2,000 packets there, so a hold or a late packet at an end does not count
    // (the earliest arrival of each end, used before, follows the sender's own
    // steps of rate inside the stretch).
    qvtest::ArrivalRate window(clock);
    for (const auto& p : packets) {
        const double x = secondsOf(p.arrival);
        if (!p.resent && x >= from && x <= to) window.add(x, p.size / kFrameBytes);
    }
    const double counted = clock * (1.0 + window.endsPpm(2000) * 1e-6);
    const double fitted = clock * (1.0 + window.fittedPpm() * 1e-6);
    // The mean fill over a stretch at each end of the window (10 s, or a
    // third of a short window, so the two never overlap: overlapping ends of
    // a 15 s window divided the fill's noise by 5 s and read +23 ppm).
    const double fillStretch = std::min(10.0, (to - from) / 3);
    double fa = 0, fb = 0, na = 0, nb = 0;
    for (const auto& f : feedbacks) {
        const double x = secondsOf(f.sent);
        if (x >= from && x < from + fillStretch) {
            fa += static_cast<double>(f.fill);
            na += 1;
        } else if (x > to - fillStretch && x <= to) {
            fb += static_cast<double>(f.fill);
            nb += 1;
        }
    }
    const double byFill = clock + (fb / nb - fa / na) / (to - from - fillStretch);
    const auto ppmOf = [&](double r) { return (r / clock - 1.0) * 1e6; };

    // The same fit over consecutive 13 s windows after settling: how far
    // short windows stray from the clock with no bias at all.
    std::vector<double> windows;
    {
        double wn = 0, wsx = 0, wsy = 0, wsxx = 0, wsxy = 0, cum = 0, start = settle;
        for (const auto& p : packets) {
            if (p.resent) continue;
            const double x = secondsOf(p.arrival);
            cum += p.size / kFrameBytes;
            if (x < settle || x > to) continue;
            if (x >= start + 13.0) {
                if (wn > 100) windows.push_back(ppmOf((wn * wsxy - wsx * wsy) / (wn * wsxx - wsx * wsx)));
                wn = wsx = wsy = wsxx = wsxy = 0;
                start += 13.0;
            }
            wn += 1;
            wsx += x;
            wsy += cum;
            wsxx += x * x;
            wsxy += x * cum;
        }
    }
    double wmean = 0, wsd = 0;
    for (double w : windows)
        wmean += w / static_cast<double>(windows.size());
    for (double w : windows)
        wsd += (w - wmean) * (w - wmean) / static_cast<double>(windows.size());
    wsd = std::sqrt(wsd);

    // Cycle times the host ran after settling.
    std::map<uint64_t, size_t> histogram;
    size_t cyclesSeen = 0;
    for (const auto& c : lines.cycles()) {
        if (c.at - t0 < settle) continue;
        ++histogram[c.ps];
        ++cyclesSeen;
    }
    std::ostringstream steps;
    for (const auto& [ps, count] : histogram) {
        if (count * 100 < cyclesSeen) continue; // the steps run at least 1 % of the time
        const double r = 48.0 * 1e12 / static_cast<double>(ps);
        char text[96];
        std::snprintf(text, sizeof text, " %llu ps (%+.1f ppm) %.1f %%;", static_cast<unsigned long long>(ps),
                      (r / kRate - 1.0) * 1e6,
                      100.0 * static_cast<double>(count) / static_cast<double>(cyclesSeen));
        steps << text;
    }

    std::printf(
        "clock %+4.0f ppm, %.0f s: fill after %.0f s %+lld..%+lld frames around %lld (mean %+.2f), "
        "%.2f %% of %zu answers within +-1 ms (goal: all, %s); underruns %llu, lowest fill %lld frames; late "
        "cycles %llu\n",
        ppm, seconds, settle, static_cast<long long>(lo), static_cast<long long>(hi),
        static_cast<long long>(kSetPoint), n != 0 ? sum / static_cast<double>(n) : 0.0,
        n != 0 ? 100.0 * static_cast<double>(inside) / static_cast<double>(n) : 0.0, n,
        benchargs::verdict(n != 0 && inside == n), static_cast<unsigned long long>(stats.underruns),
        static_cast<long long>(stats.lowestFill), static_cast<unsigned long long>(lines.late()));
    std::printf("    delivered rate %.0f-%.0f s against the clock: counted between median ends %+.3f ppm "
                "(goal within 1 ppm: %s), fitted %+.3f ppm, by fill %+.3f ppm (mean fill %.1f -> %.1f over "
                "%.0f s stretches)\n",
                from, to, ppmOf(counted), benchargs::verdict(std::fabs(ppmOf(counted)) <= 1.0), ppmOf(fitted),
                ppmOf(byFill), fa / na - kSetPoint, fb / nb - kSetPoint, fillStretch);
    std::printf(
        "    (trust the count between the ends: each end is the median lateness of 2,000 packets "
        "against the clock, which a hold or a late packet there does not move; the fitted line is "
        "bent by a hold and its catch-up; the fill's change carries its noise over only %.0f s between its "
        "two stretches)\n",
        to - from - fillStretch);
    std::printf("    fitted rate over %zu windows of 13 s: mean %+.2f ppm, sd %.2f ppm, %+.2f..%+.2f ppm\n",
                windows.size(), wmean, wsd,
                windows.empty() ? 0.0 : *std::min_element(windows.begin(), windows.end()),
                windows.empty() ? 0.0 : *std::max_element(windows.begin(), windows.end()));
    std::printf("    cycle steps:%s\n", steps.str().c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 600.0;
    std::vector<double> cases = {50, -50, 300, -300};
    const int parsed =
        benchargs::parse(argc, argv,
                         "usage: sync_rate_bench [seconds per case, 30-86400, default 600] "
                         "[ppm,ppm,... (-1000 to 1000), default 50,-50,300,-300]\n"
                         "The cases run one after another: the defaults are 4 cases of 10 "
                         "minutes, at least 40 minutes in all (sync_rate_bench 60: at least 4 minutes).",
                         {{"number of seconds", benchargs::number(seconds, 30, 86400)},
                          {"list of ppm values", benchargs::numberList(cases, -1000, 1000)}});
    if (parsed >= 0) return parsed;
    if (!syncbench::enterOwnNamespace("sync_rate_bench")) return 1;
    benchargs::announce("sync_rate_bench",
                        std::to_string(cases.size()) + " cases of " + benchargs::text(seconds) + " s");
    std::printf("load average before: %s\n", syncbench::loadAverage().c_str());
    int result = 0;
    for (double ppm : cases)
        result |= runCase(ppm, seconds);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return result;
}
