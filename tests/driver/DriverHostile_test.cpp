// labels: net threaded slow
// The driver as a host drives it (init, start, a stretch of stream, stop,
// dispose, release) against the emulated target in hostile mode: a share of
// every answer is mutated and random datagrams reach the session's port
// while it streams. Over a table of seeds and mutation kinds every call
// returns within a generous bound of the protocol's time-outs, a failing
// init gives the protocol's own error text with its log line, a failing start
// logs an error, stop and release leave no thread behind, and the runs with
// few mutations still get far enough to stream. The seed and what the target
// did are printed when a case fails.

#include "driver/AsioQuorvel.h"
#include "support/DriverFolders.h"
#include "support/LoopbackResponder.h"
#include "support/TargetEmulator.h"

#include "platform/threads.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/Target.h"
#include "vorpa/LogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qvtest::DriverFolders;
using qvtest::Mutation;

namespace {

std::mutex gLogLock;
std::vector<std::string> gLog;

void keepLine(const char* stamped) {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.emplace_back(stamped);
}

void clearLog() {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.clear();
}

// The severity of a stamped line ("<priority>..."), 8 when it has none.
int severity(const std::string& line) {
    const size_t open = line.find('<'), close = line.find('>');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) return 8;
    return std::atoi(line.c_str() + open + 1) % 8;
}

bool logHas(const std::string& text, int worstSeverity = 7) {
    std::lock_guard<std::mutex> lock(gLogLock);
    for (const std::string& line : gLog)
        if (line.find(text) != std::string::npos && severity(line) <= worstSeverity) return true;
    return false;
}

bool logHasError() {
    return logHas("", 3);
}

// The lines a session worker ends a stream with before it is asked to stop.
const char* const kStreamEnds[] = {"   count error ",    "   timeout ",    "udp stream socket error",
                                   "wth udp send error", "buffer timeout", "wth CR ack none",
                                   "wth CR send err"};

// When the worker ended before the host's stop, it said why.
bool earlyEndExplained() {
    std::lock_guard<std::mutex> lock(gLogLock);
    size_t stop = gLog.size(), end = gLog.size();
    for (size_t i = 0; i < gLog.size(); ++i) {
        const std::string& l = gLog[i];
        if (stop == gLog.size() && l.size() >= 5 && l.compare(l.size() - 5, 5, " stop") == 0) stop = i;
        if (end == gLog.size() && l.find("wth end") != std::string::npos) end = i;
    }
    if (end > stop) return true; // still running when stop came
    for (size_t i = 0; i < end; ++i)
        for (const char* reason : kStreamEnds)
            if (gLog[i].find(reason) != std::string::npos) return true;
    return false;
}

// ---- The host: every half it is handed gets a byte ramp ----
std::vector<ASIOBufferInfo> gBuffers;
std::atomic<uint64_t> gSwitches{0};
int32_t gFrames = 256;
uint32_t gSampleBytes = 4; // the host sample size init chose

void onSwitch(int32_t index, ASIOBool) {
    const size_t bytes = static_cast<size_t>(gFrames) * gSampleBytes;
    for (ASIOBufferInfo& b : gBuffers) {
        auto* p = static_cast<uint8_t*>(b.buffers[index & 1]);
        for (size_t i = 0; i < bytes; ++i)
            p[i] = static_cast<uint8_t>(i);
    }
    gSwitches.fetch_add(1, std::memory_order_relaxed);
}
void onRate(ASIOSampleRate) {}
int32_t onMessage(int32_t, int32_t, void*, double*) {
    return 0;
}
ASIOCallbacks gCallbacks = {onSwitch, onRate, onMessage, nullptr};

// What init says when it fails, and the log line that goes with it.
struct InitFailure {
    const char* text;
    const char* log;
};
const InitFailure kInitFailures[] = {
    {"Quorvel get info err!", "Quorvel get info err"},
    {"Quorvel get Target err!", "Quorvel get Target err"},
    {"Quorvel can not ReFind", "Quorvel can not find"},
    {"Quorvel Sync open err!", "Quorvel Sync open err"},
    {"format miss err!", "format miss err"},
};

struct HostileCase {
    const char* name;
    uint32_t kinds;
    uint32_t percent;
    uint32_t noiseEveryMs;
    uint64_t firstSeed;
    uint32_t seeds;
    // Runs of this case that must reach the stream (audio at the target).
    uint32_t mustStream;
};

class DriverHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        // A stream request that gets no usable answer is given up sooner; the
        // connect wait covers its three tries.
        times.protocol.streamOpen = PicoTime::fromMilliseconds(150);
        const PicoTime open = times.protocol.streamOpen;
        times.sync.connectWait = PicoTime::fromRaw(open.value() * QUORVEL::ProtocolTimes::kTries +
                                                   PicoTime::fromSeconds(2).value());
        clearLog();
    }
    void TearDown() override {
        driver.reset();
        dropTarget();
    }

    // The longest any one call may take: what the protocol's windows allow
    // it (every request of the handshake and the MTU test at its three tries,
    // the stream opening, the connect wait, the disconnect exchange), doubled,
    // plus slack for a loaded machine. A bound on hanging, not a timing check.
    std::chrono::milliseconds bound() const {
        const uint64_t answer = times.protocol.answer.toMilliseconds();
        const uint64_t probe = times.protocol.mtuProbe.toMilliseconds();
        const uint64_t open = times.protocol.streamOpen.toMilliseconds();
        const uint64_t tries = QUORVEL::ProtocolTimes::kTries;
        const uint64_t protocol =
            20 * tries * answer + 8 * tries * probe + tries * open + times.sync.connectWait.toMilliseconds() +
            times.sync.disconnectLimit.toMilliseconds() + times.protocol.requestPairLimit.toMilliseconds();
        return std::chrono::milliseconds(2 * protocol + 20000);
    }

    // Runs one call on its own thread and waits for it within the bound. A
    // call that does not come back cannot be recovered: the case is reported
    // with its seed and what the target did, and the program ends.
    template <typename F> auto bounded(const char* what, F call) -> decltype(call()) {
        using R = decltype(call());
        std::packaged_task<R()> task(call);
        std::future<R> result = task.get_future();
        std::thread runner(std::move(task));
        const auto t0 = std::chrono::steady_clock::now();
        if (result.wait_for(bound()) != std::future_status::ready) {
            std::printf("HANG: %s did not return within %lld ms (%s, seed %llu)\n", what,
                        static_cast<long long>(bound().count()), caseName.c_str(),
                        static_cast<unsigned long long>(seed));
            printTrail();
            std::fflush(stdout);
            std::abort();
        }
        runner.join();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        if (took > longest) longest = took;
        return result.get();
    }

    void printTrail() {
        if (target) {
            const std::vector<std::string> done = target->hostileLog();
            std::printf("target, %zu hostile lines:\n", done.size());
            for (size_t i = done.size() > 200 ? done.size() - 200 : 0; i < done.size(); ++i)
                std::printf("  %s\n", done[i].c_str());
        }
        std::lock_guard<std::mutex> lock(gLogLock);
        for (const std::string& line : gLog)
            std::printf("%s\n", line.c_str());
    }

    void makeTarget(const qvtest::HostileConfig& hostile) {
        qvtest::EmulatorConfig config;
        config.pcmMask = 0x02 | 0x200 | 0x800 | (0x6ull << 32) | (0xFull << 35);
        config.summary = 0x2000000 | 0x200 | 0x800;
        config.hostile = hostile;
        target = std::make_unique<qvtest::TargetEmulator>(config);
        ASSERT_TRUE(target->start());
        responder = qvtest::startLoopbackResponder(*target);
        ASSERT_NE(responder, nullptr) << "the responder never announced the sink";
    }

    void makeDriver() {
        DriverFolders::write(folders.factoryPath(),
                             "Debug=debug\r\nTargetAddress=::1,19642\r\nTargetPO=1\r\n"
                             "InterLoopback=enable\r\nThredMode=8193\r\nPCMRequest=32\r\n");
        driver = std::make_unique<AsioQuorvel>(folders.driverFolder(), times);
        LogSink::openWithCallback(LogSink::kFacility, keepLine);
    }

    void dropTarget() {
        if (responder) responder->close();
        responder.reset();
        target.reset();
    }

    // One host run; true when it streamed.
    bool run(const qvtest::HostileConfig& hostile) {
        clearLog();
        seed = hostile.seed;
        makeTarget(hostile);
        if (HasFatalFailure()) return false;
        const size_t threadsBefore = platform::processThreadIds().size();
        makeDriver();

        bool streamed = false;
        const ASIOBool ok = bounded("init", [&] { return driver->init(nullptr); });
        if (ok != ASIOTrue) {
            char text[124] = {};
            driver->getErrorMessage(text);
            const InitFailure* known = nullptr;
            for (const InitFailure& f : kInitFailures)
                if (std::string(text) == f.text) known = &f;
            EXPECT_NE(known, nullptr) << "init failed with \"" << text << "\"";
            if (std::getenv("QV_HOSTILE_TRAIL") != nullptr) {
                std::printf("init failed: %s seed %llu: %s\n", caseName.c_str(),
                            static_cast<unsigned long long>(seed), text);
                printTrail();
            }
            if (known != nullptr) {
                EXPECT_TRUE(logHas(known->log, 3)) << known->log;
            }
        } else {
            streamed = stream();
        }
        bounded("release", [&] {
            driver.reset();
            return 0;
        });
        // Every thread the driver started is gone once it is released.
        size_t threadsAfter = platform::processThreadIds().size();
        for (int i = 0; i < 100 && threadsAfter > threadsBefore; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            threadsAfter = platform::processThreadIds().size();
        }
        EXPECT_LE(threadsAfter, threadsBefore) << "threads left behind";
        if (HasFailure()) {
            std::printf("FAILED: %s, seed %llu\n", caseName.c_str(), static_cast<unsigned long long>(seed));
            printTrail();
        }
        dropTarget();
        return streamed;
    }

    bool stream() {
        int32_t in = -1, out = -1;
        EXPECT_EQ(driver->getChannels(&in, &out), ASE_OK);
        double rate = 0;
        for (double r : {48000.0, 44100.0, 96000.0, 88200.0, 192000.0, 176400.0})
            if (driver->canSampleRate(r) == ASE_OK) {
                rate = r;
                break;
            }
        if (rate == 0 || out <= 0) { // a sink without a usable rate or channel: nothing to start
            if (std::getenv("QV_HOSTILE_TRAIL") != nullptr)
                std::printf("no rate: %s seed %llu\n", caseName.c_str(),
                            static_cast<unsigned long long>(seed)),
                    printTrail();
            return false;
        }
        EXPECT_EQ(driver->setSampleRate(rate), ASE_OK);
        const int32_t channels = std::min<int32_t>(out, 2);
        gBuffers.assign(static_cast<size_t>(channels), ASIOBufferInfo{});
        for (int32_t ch = 0; ch < channels; ++ch)
            gBuffers[static_cast<size_t>(ch)] = {ASIOFalse, ch, {nullptr, nullptr}};
        gSwitches = 0;
        gSampleBytes = driver->hostBytesPerSample();
        if (driver->createBuffers(gBuffers.data(), channels, gFrames, &gCallbacks) != ASE_OK) return false;

        const ASIOError started = bounded("start", [&] { return driver->start(); });
        bool streamed = false;
        if (started == ASE_OK) {
            // Long enough for the stream to open and run, and for the noise to reach it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            streamed = target->audioPackets() > 0;
            if (!streamed && std::getenv("QV_HOSTILE_TRAIL") != nullptr) {
                std::printf("not streamed: %s seed %llu switches %llu packets %zu\n", caseName.c_str(),
                            static_cast<unsigned long long>(seed),
                            static_cast<unsigned long long>(gSwitches.load()), target->audioPackets());
                printTrail();
            }
            EXPECT_EQ(bounded("stop", [&] { return driver->stop(); }), ASE_OK);
            EXPECT_FALSE(driver->session().hasBufferThread());
            EXPECT_TRUE(earlyEndExplained()) << "the stream ended without saying why";
        } else {
            EXPECT_TRUE(logHasError()) << "start failed (" << started << ") without an error line";
            if (std::getenv("QV_HOSTILE_TRAIL") != nullptr) {
                std::printf("start failed: %s seed %llu\n", caseName.c_str(),
                            static_cast<unsigned long long>(seed));
                printTrail();
            }
            bounded("stop", [&] { return driver->stop(); });
        }
        EXPECT_EQ(bounded("dispose", [&] { return driver->disposeBuffers(); }), ASE_OK);
        return streamed;
    }

    // QV_HOSTILE_SEED=<seed> [QV_HOSTILE_SEEDS=<count>] runs these seeds in
    // every case instead of the table's (to repeat a failure, or to search
    // wider); the stream counts are then not checked.
    void runTable(const HostileCase* cases, size_t n) {
        const char* seedText = std::getenv("QV_HOSTILE_SEED");
        const char* countText = std::getenv("QV_HOSTILE_SEEDS");
        const bool chosen = seedText != nullptr;
        for (size_t i = 0; i < n; ++i) {
            const HostileCase& c = cases[i];
            const uint64_t firstSeed = chosen ? std::strtoull(seedText, nullptr, 10) : c.firstSeed;
            const uint32_t seeds =
                chosen ? (countText != nullptr ? static_cast<uint32_t>(std::atoi(countText)) : 1) : c.seeds;
            uint32_t streamed = 0;
            for (uint32_t k = 0; k < seeds; ++k) {
                qvtest::HostileConfig hostile;
                hostile.seed = firstSeed + k;
                hostile.kinds = c.kinds;
                hostile.percent = c.percent;
                hostile.noiseEveryMs = c.noiseEveryMs;
                caseName = c.name;
                SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(hostile.seed));
                streamed += run(hostile) ? 1 : 0;
                if (HasFatalFailure()) return;
            }
            if (!chosen) {
                EXPECT_GE(streamed, c.mustStream) << c.name << ": too few runs got to the stream";
            }
            std::printf("%s: %u of %u runs streamed\n", c.name, streamed, seeds);
        }
        std::printf("longest call %lld ms (bound %lld ms)\n", static_cast<long long>(longest.count()),
                    static_cast<long long>(bound().count()));
    }

    DriverFolders folders;
    std::unique_ptr<QUORVEL::Target> responder;
    std::unique_ptr<qvtest::TargetEmulator> target;
    DriverTimes times;
    std::unique_ptr<AsioQuorvel> driver;
    std::string caseName;
    uint64_t seed = 0;
    std::chrono::milliseconds longest{0};
};

// One kind at a time, on most of the answers.
TEST_F(DriverHostile, EachMutationKind) {
    const HostileCase cases[] = {
        {"length", Mutation::Length, 40, 0, 100, 4, 0},
        {"code", Mutation::Code, 40, 0, 200, 4, 0},
        {"flags", Mutation::Flags, 40, 0, 300, 4, 0},
        {"params", Mutation::Params, 40, 0, 400, 4, 0},
        {"limits", Mutation::Limits, 40, 0, 500, 4, 0},
        {"truncate", Mutation::Truncate, 40, 0, 600, 4, 0},
        {"payload", Mutation::Payload, 40, 0, 700, 4, 0},
        {"duplicate", Mutation::Duplicate, 60, 0, 800, 4, 0},
    };
    runTable(cases, sizeof cases / sizeof cases[0]);
}

// Every kind, mixed, with noise during the stream; few enough mutations that
// some runs stream.
TEST_F(DriverHostile, AllKindsWithNoise) {
    const HostileCase cases[] = {
        {"all kinds 5% with noise", Mutation::All, 5, 2, 1000, 8, 1},
        {"all kinds 20% with noise", Mutation::All, 20, 1, 2000, 8, 0},
        {"all kinds on every answer", Mutation::All, 100, 1, 3000, 4, 0},
    };
    runTable(cases, sizeof cases / sizeof cases[0]);
}

// Noise alone: the answers are right, so the stream must open every time;
// it runs until stop or ends by the protocol's own rules (a resend request
// outside the ring ends it), and says so.
TEST_F(DriverHostile, NoiseDuringTheStream) {
    const HostileCase cases[] = {
        {"noise every ms", 0, 0, 1, 4000, 6, 6},
    };
    runTable(cases, sizeof cases / sizeof cases[0]);
}

} // namespace
