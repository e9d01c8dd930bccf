#pragma once
// Pieces shared by the stream session benchmarks: the private namespace they
// run in, a session that hands out a counting pattern, the handshake against
// the target emulator on [::1], a log collector and small statistics.
#include "OwnNamespace.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "support/PatternSync.h"

#include "support/TargetEmulator.h"
#include "support/TestHost.h"

#include "platform/sockets.h"
#include "vorpa/LogTarget.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace syncbench {

constexpr uint64_t kBase48k = 4ull << 32;
inline constexpr uint64_t pcm32(uint64_t channelCode, int multiplierBit) {
    return channelCode | QUORVEL::StreamFormat::kPcm32 | kBase48k | (1ull << (35 + multiplierBit));
}
constexpr uint64_t kStereo32At48k = pcm32(0x2, 0);
constexpr uint64_t kStereo32At192k = pcm32(0x2, 2);
constexpr uint64_t kOcto32At768k = pcm32(0x10, 4);

// Moves the process into a fresh network namespace with only lo up; false
// (with a message) when that is refused. Call before any thread starts.
using benchnet::enterOwnNamespace;

inline std::string loadAverage();

// The short protocol times every benchmark's session runs with.
inline constexpr QUORVEL::ProtocolTimes kShortTimes{.answer = PicoTime::fromMilliseconds(50),
                                                    .streamOpen = PicoTime::fromMilliseconds(500)};

// For benchmarks that run the emulator in a child process: the own namespace,
// this namespace as a host to fork into, and the load printed. Null (with a message) when refused.
inline std::unique_ptr<qvtest::TestHost> childHost(const char* program) {
    if (!enterOwnNamespace(program)) return nullptr;
    std::string why;
    auto here = qvtest::TestHost::current(&why);
    if (!here) {
        std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        return nullptr;
    }
    std::printf("load average before: %s\n", loadAverage().c_str());
    return here;
}

inline std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

using PatternSync = qvtest::PatternSync<4096>;

// Counts log lines that contain a text, from every thread.
class LineCounter : public LogTarget {
  public:
    explicit LineCounter(std::vector<std::string> parts) : parts_(std::move(parts)), counts_(parts_.size()) {}
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override {
        const std::string line(text, length);
        std::lock_guard<std::mutex> lock(m_);
        for (size_t i = 0; i < parts_.size(); ++i)
            if (line.find(parts_[i]) != std::string::npos) ++counts_[i];
    }
    size_t count(size_t i) const {
        std::lock_guard<std::mutex> lock(m_);
        return counts_[i];
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> parts_;
    std::vector<size_t> counts_;
};

// Handshake (plain UDP, the short times), a profile of the cycle (1 ms) for the format, the stream started
// and playing. False with a message when any step fails.
inline bool startStream(QUORVEL::Sync& s, const VORPA::IPAddress& target, uint64_t format, uint32_t thredMode,
                        uint32_t packetLimit, bool secondProfile = false,
                        PicoTime cycle = PicoTime::fromMilliseconds(1)) {
    s.setTimes(kShortTimes);
    if (s.open(thredMode, PicoTime::fromMilliseconds(20), 0, "bench host", 7, ~0u, ~0u, 0) != 1) {
        std::fprintf(stderr, "open failed\n");
        return false;
    }
    PicoTime latency = PicoTime::fromMilliseconds(20);
    if (s.connect(target, latency, false, 1500) != 1) {
        std::fprintf(stderr, "handshake failed at %s\n", s.failedStep() ? s.failedStep() : "?");
        return false;
    }
    s.setFormats(format, format);
    if (!s.fromCycleEvenProfile(cycle, packetLimit)) {
        std::fprintf(stderr, "no profile of that cycle for the format\n");
        return false;
    }
    if (secondProfile) {
        // A 4 ms profile of the same rate for late cycles to move to.
        QUORVEL::ProfileEntry p = s.profile(0);
        p.cycle = PicoTime::fromMilliseconds(4);
        p.packetsPerCycle = static_cast<uint16_t>(p.packetsPerCycle * 4);
        s.profileEntry(1) = p;
        s.setProfileCount(2);
    }
    if (s.connectPre() != 1 || !s.startStream() || !s.connectWait()) {
        std::fprintf(stderr, "stream did not start (failed at %s)\n",
                     s.failedStep() ? s.failedStep() : "the wait for its first cycle");
        return false;
    }
    s.setPlaying();
    return true;
}

template <class Session> void stopStream(Session& s) {
    s.requestDisconnect();
    s.finished = true;
    s.disconnectWait();
    s.stopWorker();
}

inline qvtest::EmulatorConfig plainUdpTarget() {
    qvtest::EmulatorConfig config;
    config.knob(QUORVEL::SyncCode::SynchroChannelReq).reply = qvtest::Reply::Reject;
    config.byteLimit = 65535; // no packet count limit per cycle
    // 2 and 8 channels, 32-bit, 48 kHz x1 to x16.
    config.pcmMask = 0x2 | 0x10 | 0x800 | kBase48k | (0x1Full << 35);
    config.keepPayloads = false;
    return config;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace syncbench
