// plain
// Send-time error of each cycle's batch as the target emulator sees it: a
// stream of 1 ms cycles (stereo 48 kHz 32-bit, one packet per cycle) to the
// emulator on [::1], in the default wait mode (0: sleep and wait on the
// socket) and a spin mode (4: never sleeps). Every batch ends with the
// packet marked last; its arrival minus its ideal time (sequence x cycle) is
// the error, taken relative to the earliest batch, so it shows jitter and
// lateness, not the fixed path delay. Runs in a network namespace of its own
// (needs root):
//   bench/sync_sendtime_bench [seconds per mode, default 10]
#include "SyncBench.h"

#include <chrono>
#include <thread>

namespace {

struct Mode {
    const char* name;
    uint32_t thredMode;
};

int runMode(const Mode& m, double seconds) {
    qvtest::EmulatorConfig config = syncbench::plainUdpTarget();
    config.feedback = qvtest::Feedback::Zero; // no rate correction: the cycle stays exactly 1 ms
    qvtest::TargetEmulator target(config);
    if (!target.start()) return 1;
    syncbench::PatternSync s;
    if (!syncbench::startStream(s, target.loopbackAddress(), syncbench::kStereo32At48k, m.thredMode, 1))
        return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    syncbench::stopStream(s);

    const auto packets = target.packets();
    const double cycle = 1e-3;
    std::vector<double> offsets;
    uint64_t unwrapped = 0;
    uint16_t last = 0;
    bool first = true;
    for (const auto& p : packets) {
        if (p.resent) continue;
        if (!first) unwrapped += static_cast<uint16_t>(p.sequence - last);
        first = false;
        last = p.sequence;
        if ((p.flags & 0x40) == 0) continue;
        const double arrival = static_cast<double>(p.arrival.value()) * 1e-12;
        offsets.push_back(arrival - static_cast<double>(unwrapped) * cycle);
    }
    // Leave out the first 200 ms (start-up).
    if (offsets.size() > 400) offsets.erase(offsets.begin(), offsets.begin() + 200);
    if (offsets.empty()) return 1;
    const double base = *std::min_element(offsets.begin(), offsets.end());
    std::vector<double> errors;
    for (double o : offsets)
        errors.push_back((o - base) * 1e6);
    std::printf("%-28s %zu batches: send-time error p50 %.1f us, p99 %.1f us, max %.1f us\n", m.name,
                errors.size(), syncbench::percentile(errors, 0.5), syncbench::percentile(errors, 0.99),
                syncbench::percentile(errors, 1.0));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!syncbench::enterOwnNamespace("sync_sendtime_bench")) return 1;
    syncbench::shortTimes();
    std::printf("load average before: %s\n", syncbench::loadAverage().c_str());
    const Mode modes[] = {
        {"wait mode 0 (default)", 0},
        {"wait mode 4 (spin)", QUORVEL::ThredBit::NoSleepForce},
    };
    int result = 0;
    for (const Mode& m : modes)
        result |= runMode(m, seconds);
    std::printf("load average after: %s\n", syncbench::loadAverage().c_str());
    return result;
}
