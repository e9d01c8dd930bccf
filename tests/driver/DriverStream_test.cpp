// labels: net threaded slow
// The driver as a host drives it, against the emulated target on loopback:
// init, names, channels, buffer sizes, rates, channel info, buffers, start,
// buffer switches, stop, dispose, release, for every packing row; the samples
// the target received equal what the host wrote. Also init's failure rows,
// stop before the target connected, the start delay, the control panel, the
// host-thread affinity, and the reset the host is asked for when the stream
// ends without its stop (the target went silent, or took another host's
// stream in its place).

#include "driver/AsioQuorvel.h"
#include "driver/AsioQuorvelCom.h"
#include "driver/SamplePacking.h"
#include "support/AsioTestHost.h"
#include "support/DriverFolders.h"
#include "support/LoopbackResponder.h"
#include "support/TargetEmulator.h"
#include "support/WaitUntil.h"

#include "platform/threads.h"
#include "quorvel/find/Find.h"
#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/Target.h"
#include "quorvel/target/TargetSetup.h"
#include "vorpa/LogSink.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qvtest::DriverFolders;
using Row = SamplePacking::Row;

namespace {

// ---- Log lines of the driver, kept for the assertions ----
std::mutex gLogLock;
std::vector<std::string> gLog;
std::vector<std::chrono::steady_clock::time_point> gLogTimes; // when each line was written

void keepLine(const char* stamped) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.emplace_back(stamped);
    gLogTimes.push_back(now);
}

void clearLog() {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.clear();
    gLogTimes.clear();
}

// When the last line with the text was written (the epoch when none was).
std::chrono::steady_clock::time_point lastLogTime(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    for (size_t i = gLog.size(); i-- > 0;)
        if (gLog[i].find(text) != std::string::npos) return gLogTimes[i];
    return {};
}

bool logHas(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    for (const std::string& line : gLog)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

size_t logCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    size_t n = 0;
    for (const std::string& line : gLog)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Waits until the log holds more than `before` lines with the text.
::testing::AssertionResult waitLogCount(const std::string& text, size_t before) {
    return qvtest::waitUntil([&] { return logCount(text) > before; }, "the log line \"" + text + "\"");
}

// ---- The host: writes a counting pattern into every half it is handed ----
struct Host {
    std::vector<ASIOBufferInfo> buffers;
    uint32_t bytesPerHalf = 0;
    uint32_t sampleBytes = 0; // bytes of one host sample (1 for DSD bytes, see pattern)
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> framesWritten{0};
    std::atomic<int> timeInfoFlagsSeen{0};
    // Time-info switches whose time code carried their sample position.
    std::atomic<uint64_t> timeCodeSwitches{0};
    bool timeInfo = true;
    std::atomic<int> rateChanged{0};
    bool takesReset = false;               // answers that it takes reset requests
    std::atomic<bool> switchThrows{false}; // its buffer switch lets an exception out
    std::atomic<int> resetsAsked{0};       // reset requests the driver made
    // When each switch began (the host's write), while recording: one entry per switch.
    std::vector<PicoTime> switchTimes;

    // Byte k of the host's frame f, channel c: never 0 or a DSD silence byte
    // in the very first frame, so the first frame is easy to find.
    static uint8_t pattern(uint64_t f, uint32_t c, uint32_t k) {
        uint8_t v = static_cast<uint8_t>(f * 7 + c * 13 + k * 3 + 1);
        if (v == 0 || v == 0x69 || v == 0x96) v = 0x11;
        return v;
    }

    void fill(int32_t half) {
        if (switchThrows.load(std::memory_order_relaxed)) throw std::runtime_error("host failed");
        const uint32_t frames = bytesPerHalf / sampleBytes;
        const uint64_t first = framesWritten.load(std::memory_order_relaxed);
        const uint64_t index = switches.load(std::memory_order_relaxed);
        if (index < switchTimes.size()) switchTimes[index] = PicoTime::now();
        for (uint32_t c = 0; c < buffers.size(); ++c) {
            auto* p = static_cast<uint8_t*>(buffers[c].buffers[half & 1]);
            for (uint32_t i = 0; i < frames; ++i)
                for (uint32_t k = 0; k < sampleBytes; ++k)
                    p[i * sampleBytes + k] = pattern(first + i, c, k);
        }
        framesWritten.store(first + frames, std::memory_order_relaxed);
        switches.fetch_add(1, std::memory_order_relaxed);
    }
};

Host* gHost = nullptr;

void onSwitch(int32_t index, ASIOBool) {
    gHost->fill(index);
}
ASIOTime* onSwitchTime(ASIOTime* t, int32_t index, ASIOBool) {
    gHost->timeInfoFlagsSeen.fetch_or(static_cast<int>(t->timeInfo.flags), std::memory_order_relaxed);
    const ASIOSamples& code = t->timeCode.timeCodeSamples;
    const ASIOSamples& position = t->timeInfo.samplePosition;
    if ((code.hi | code.lo) != 0 && code.hi == position.hi && code.lo == position.lo)
        gHost->timeCodeSwitches.fetch_add(1, std::memory_order_relaxed);
    gHost->fill(index);
    return t;
}
void onRate(ASIOSampleRate) {
    gHost->rateChanged.fetch_add(1);
}
int32_t onMessage(int32_t selector, int32_t value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioResetRequest && gHost->takesReset ? 1 : 0;
    if (selector == kAsioResetRequest) gHost->resetsAsked.fetch_add(1);
    return selector == kAsioSupportsTimeInfo && gHost->timeInfo ? 1 : 0;
}
ASIOCallbacks gCallbacks = {onSwitch, onRate, onMessage, onSwitchTime};

constexpr uint64_t kRates = (0x6ull << 32) | (0xFFull << 35); // 44.1/48 kHz x1 .. x128
constexpr uint64_t kDsdLayout = 0x10000 | 0x100000 | 0x400000 | 0x2000000;

struct StreamCase {
    const char* name;
    uint64_t pcmMask; // 0: DSD only
    const char* pcmRequest;
    uint32_t rate;
    Row row;
};

class DriverStream : public ::testing::Test {
  protected:
    void SetUp() override { clearLog(); }
    void TearDown() override {
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(gLogLock);
            for (const std::string& line : gLog)
                std::printf("%s\n", line.c_str());
        }
        driver.reset();
        dropTarget();
        gHost = nullptr;
    }

    // Starts the target (with its responder on loopback) and writes the settings.
    // The device's responder on loopback announces the emulator's session
    // port as its sink 1.
    void makeTarget(qvtest::EmulatorConfig config) {
        target = std::make_unique<qvtest::TargetEmulator>(config);
        ASSERT_TRUE(target->start());
        responder = qvtest::startLoopbackResponder(*target);
        ASSERT_NE(responder, nullptr) << "the responder never announced the sink";
    }

    void writeSettings(const std::string& extra) {
        DriverFolders::write(folders.factoryPath(), "Debug=debug\r\nTargetAddress=::1,19642\r\nTargetPO=1\r\n"
                                                    "InterLoopback=enable\r\nThredMode=8193\r\n" +
                                                        extra);
    }
    void makeDriver(const std::string& extra) {
        writeSettings(extra);
        driver = std::make_unique<AsioQuorvel>(folders.driverFolder(), times);
        LogSink::openWithCallback(LogSink::kFacility, keepLine);
    }
    // The driver as a host creates it: its COM object, one reference.
    IASIO* makeComDriver() {
        auto* com = new AsioQuorvelCom(nullptr, folders.driverFolder());
        com->AddRef();
        LogSink::openWithCallback(LogSink::kFacility, keepLine);
        return com;
    }

    // Two output channels of 256 frames of 4-byte samples, the host's buffers
    // switched by the test callbacks.
    void createStereoBuffers() {
        host.buffers.assign(2, ASIOBufferInfo{});
        for (int32_t ch = 0; ch < 2; ++ch)
            host.buffers[ch] = {ASIOFalse, ch, {nullptr, nullptr}};
        host.sampleBytes = 4;
        host.bytesPerHalf = 256 * 4;
        gHost = &host;
        ASSERT_EQ(driver->createBuffers(host.buffers.data(), 2, 256, &gCallbacks), ASE_OK);
    }

    // The whole host sequence; returns the host for the checks.
    void playSequence(const StreamCase& c, bool dsd, std::chrono::milliseconds length) {
        ASSERT_EQ(driver->init(nullptr), ASIOTrue) << c.name;
        char name[32] = {};
        driver->getDriverName(name);
        EXPECT_STRNE(name, "");
        int32_t in = -1, out = -1;
        ASSERT_EQ(driver->getChannels(&in, &out), ASE_OK);
        EXPECT_EQ(in, 0);
        ASSERT_EQ(out, 2);
        if (dsd) {
            ASIOIoFormat format = {};
            format.FormatType = kASIODSDFormat;
            ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        }
        int32_t lo = 0, hi = 0, pre = 0, step = 0;
        ASSERT_EQ(driver->getBufferSize(&lo, &hi, &pre, &step), ASE_OK);
        EXPECT_EQ(pre, dsd ? 512 * 32 : 512);
        // The rate table a host walks.
        int supported = 0;
        for (double r : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 2822400.0, 5644800.0})
            supported += driver->canSampleRate(r) == ASE_OK;
        EXPECT_GT(supported, 0);
        ASSERT_EQ(driver->canSampleRate(c.rate), ASE_OK) << c.name;
        ASSERT_EQ(driver->setSampleRate(c.rate), ASE_OK);
        ASIOSampleRate now = 0;
        driver->getSampleRate(&now);
        EXPECT_EQ(now, c.rate);

        host.buffers.assign(2, ASIOBufferInfo{});
        for (int32_t ch = 0; ch < 2; ++ch) {
            ASIOChannelInfo info = {};
            info.channel = ch;
            ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
            host.buffers[ch] = {ASIOFalse, ch, {nullptr, nullptr}};
        }
        const uint32_t frames = 256;
        host.sampleBytes = dsd ? 4 : SamplePacking::hostBytes(c.row);
        host.bytesPerHalf = dsd ? frames * 4 : frames * host.sampleBytes;
        const int32_t bufferSize = dsd ? static_cast<int32_t>(frames * 32) : static_cast<int32_t>(frames);
        gHost = &host;
        ASSERT_EQ(driver->createBuffers(host.buffers.data(), 2, bufferSize, &gCallbacks), ASE_OK);
        ASIOChannelInfo info = {};
        info.channel = 0;
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.isActive, ASIOTrue);

        const size_t plays = logCount("SyncBuffer::play");
        ASSERT_EQ(driver->start(), ASE_OK) << c.name;
        EXPECT_EQ(driver->packingRow(), c.row) << c.name;
        ASSERT_TRUE(target->waitAudioPackets(50, 10000)) << c.name;
        // Until playback begins the stream carries silence; the play thread
        // that begins it may wait long for a core on a loaded machine.
        ASSERT_TRUE(waitLogCount("SyncBuffer::play", plays)) << c.name << ": playback never began";
        std::this_thread::sleep_for(length);
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }

    // The received bytes after the leading silence equal the host's frames
    // through the row, except for what was still in flight at stop.
    void checkSamples(Row row, uint8_t silence) {
        const std::vector<uint8_t> got = target->samples();
        const uint32_t in = SamplePacking::hostBytes(row) == 1 ? 1 : SamplePacking::hostBytes(row);
        const uint32_t out = SamplePacking::blockBytes(row);
        const size_t frameBytes = 2 * out;
        size_t start = 0;
        while (start < got.size() && got[start] == silence)
            ++start;
        start -= start % frameBytes;
        ASSERT_LT(start, got.size()) << "nothing but silence arrived";
        const auto kernel = SamplePacking::kernel(row, 2);
        uint64_t matched = 0;
        uint64_t gaps = 0, pending = 0;
        std::vector<uint8_t> left(in), right(in), expect(frameBytes), quiet(frameBytes, silence);
        for (size_t at = start; at + frameBytes <= got.size(); at += frameBytes) {
            // Silence the session sent while the ring ran dry (a busy machine)
            // is no host frame: no frame of the host's pattern is all silence.
            if (std::memcmp(quiet.data(), &got[at], frameBytes) == 0) {
                ++pending;
                continue;
            }
            for (uint32_t k = 0; k < in; ++k) {
                left[k] = Host::pattern(matched, 0, k);
                right[k] = Host::pattern(matched, 1, k);
            }
            const uint8_t* halves[2] = {left.data(), right.data()};
            kernel(expect.data(), halves, 1);
            if (std::memcmp(expect.data(), &got[at], frameBytes) != 0) break;
            ++matched;
            gaps += pending;
            pending = 0;
        }
        if (gaps != 0)
            std::printf("%s: %llu silent frames inside the stream\n", SamplePacking::name(row),
                        static_cast<unsigned long long>(gaps));
        const uint64_t written = host.framesWritten.load();
        const uint64_t perHalf = host.bytesPerHalf / host.sampleBytes;
        // In flight at stop: the ring and the two halves.
        const uint64_t slack = perHalf * (driver->session().ringEntries() + 3);
        EXPECT_GT(matched, perHalf) << SamplePacking::name(row);
        EXPECT_GE(matched + slack, written)
            << SamplePacking::name(row) << " matched " << matched << " of " << written;
    }

    void dropTarget() {
        if (responder) responder->close();
        responder.reset();
        target.reset();
    }

    // The program's first save, over the factory file or over the file
    // lodevane.inf names.
    void controlPanelTakesUpTheFirstSave(bool named);

    DriverFolders folders;
    std::unique_ptr<QUORVEL::Target> responder;
    std::unique_ptr<qvtest::TargetEmulator> target;
    // The times of the driver objects the case makes.
    DriverTimes times;
    std::unique_ptr<AsioQuorvel> driver;
    Host host;
};

TEST_F(DriverStream, EveryPackingRowArrivesAsWritten) {
    const StreamCase cases[] = {
        {"pcm16 48k", 0x02 | 0x200 | kRates, "16", 48000, Row::Copy2},
        {"pcm24 44.1k", 0x02 | 0x400 | kRates, "24", 44100, Row::Copy3},
        {"pcm32 96k", 0x02 | 0x800 | kRates, "32", 96000, Row::Copy4},
        {"float32 48k", 0x02 | 0x2000 | kRates, "32", 48000, Row::Copy4},
        {"float64 88.2k", 0x02 | 0x4000 | kRates, "64", 88200, Row::Copy8},
        {"int32 to 24", 0x02 | 0x400 | kRates, "CovertS32", 48000, Row::Int32To24},
        {"int32 to 16", 0x02 | 0x200 | kRates, "CovertS32", 44100, Row::Int32To16},
        {"int32 in 64", 0x02 | 0x1000 | kRates, "CovertS32", 48000, Row::Int32In64},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        host.framesWritten = 0;
        qvtest::EmulatorConfig config;
        config.pcmMask = c.pcmMask;
        config.summary = 0x2000000 | (c.pcmMask & 0xFF00);
        makeTarget(config);
        makeDriver(std::string("PCMRequest=") + c.pcmRequest + "\r\n");
        playSequence(c, false, std::chrono::milliseconds(300));
        checkSamples(c.row, 0);
        EXPECT_NE(host.timeInfoFlagsSeen.load() & kSamplePositionValid, 0);
        driver.reset();
        dropTarget();
    }
}

TEST_F(DriverStream, DsdRatesArriveAsWritten) {
    for (uint32_t rate : {2822400u, 5644800u}) {
        SCOPED_TRACE(rate);
        host.framesWritten = 0;
        qvtest::EmulatorConfig config;
        config.pcmMask = 0x02 | 0x800 | kRates;
        config.summary = 0x2000000 | 0x800 | 0x10000 | 0x100000;
        config.dsdLsbMask = 0x02 | kDsdLayout | (0x2ull << 32) | (0x3ull << 41);
        makeTarget(config);
        makeDriver("");
        StreamCase c{"dsd", 0, "32", rate, Row::DsdWords};
        playSequence(c, true, std::chrono::milliseconds(300));
        checkSamples(Row::DsdWords, 0x69);
        const QUORVEL::StreamFormat f(target->streamFormat());
        EXPECT_EQ(f.rate(), rate);
        driver.reset();
        dropTarget();
    }
}

TEST_F(DriverStream, InitFailureRows) {
    struct Case {
        const char* name;
        std::string settings;
        bool withTarget;
        uint16_t silentCode; // 0: none
        const char* log;
        const char* text;
    };
    const Case cases[] = {
        {"no target on the configured address", "", false, 0, "Quorvel can not find",
         "Quorvel can not ReFind"},
        {"configured target out of reach", "InterLoopback=disable\r\n", true, 0, "Quorvel can not find",
         "Quorvel can not ReFind"},
        {"handshake unanswered", "", true, 4, "Quorvel get info err", "Quorvel get info err!"},
        {"width the sink lacks", "PCMRequest=8\r\n", true, 0, "format miss err 8", "format miss err!"},
    };
    times.protocol.answer = PicoTime::fromMilliseconds(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        if (c.withTarget) {
            qvtest::EmulatorConfig config;
            config.pcmMask = 0x02 | 0x200 | kRates;
            config.summary = 0x2000200;
            if (c.silentCode != 0) config.knob(c.silentCode).reply = qvtest::Reply::Silent;
            makeTarget(config);
        }
        makeDriver(c.settings);
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        char text[124] = {};
        driver->getErrorMessage(text);
        EXPECT_STREQ(text, c.text);
        EXPECT_TRUE(logHas(c.log)) << c.log;
        driver.reset();
        dropTarget();
    }
}

// Discovery looks at this host's loopback only when the settings ask it to
// (DriverDiscovery has the sink taken there when they do).
TEST_F(DriverStream, DiscoveryLeavesLoopbackUnlessAsked) {
    qvtest::EmulatorConfig config;
    makeTarget(config);
    DriverFolders::write(folders.factoryPath(), "Debug=debug\r\nInterLoopback=disable\r\nThredMode=8193\r\n");
    driver = std::make_unique<AsioQuorvel>(folders.driverFolder());
    LogSink::openWithCallback(LogSink::kFacility, keepLine);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    char text[124] = {};
    driver->getErrorMessage(text);
    EXPECT_STREQ(text, "Quorvel can not Find");
}

TEST_F(DriverStream, SecondInitAndQueriesAfterInit) {
    qvtest::EmulatorConfig config;
    makeTarget(config);
    makeDriver("");
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    const size_t before = target->requests().size();
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(target->requests().size(), before);
    // Rates start refuses and host rates that are no rate at all.
    for (double r : {8000.0, 12345.0, -48000.0, std::nan(""), 1e12, 2822400.0})
        EXPECT_EQ(driver->canSampleRate(r), ASE_NoClock) << r;
    for (double r : {-1.0, std::nan(""), 5e9})
        EXPECT_EQ(driver->setSampleRate(r), ASE_NoClock) << r;
    EXPECT_EQ(driver->canSampleRate(48000), ASE_OK);
    // Buffer set-up refusals.
    ASIOBufferInfo infos[9] = {};
    for (int i = 0; i < 9; ++i)
        infos[i] = {ASIOFalse, i % 2, {nullptr, nullptr}};
    EXPECT_EQ(driver->createBuffers(infos, 2, 0, &gCallbacks), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(infos, 2, -5, &gCallbacks), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(infos, 2, 0x7FFFFFFF, &gCallbacks), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(infos, 9, 256, &gCallbacks), ASE_InvalidParameter);
    infos[1].channelNum = 2;
    EXPECT_EQ(driver->createBuffers(infos, 2, 256, &gCallbacks), ASE_InvalidParameter);
    infos[1].channelNum = 1;
    // No callbacks at all: buffers, no time info, and start refuses.
    EXPECT_EQ(driver->createBuffers(infos, 2, 256, nullptr), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_TRUE(logHas("error callbacks"));
    // Callbacks without asioMessage: time info off, no crash.
    ASIOCallbacks partial = {onSwitch, nullptr, nullptr, nullptr};
    EXPECT_EQ(driver->createBuffers(infos, 2, 256, &partial), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    // Three channels have no channel code.
    ASIOChannelInfo input = {};
    input.isInput = ASIOTrue;
    EXPECT_EQ(driver->getChannelInfo(&input), ASE_InvalidParameter);
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    ASSERT_EQ(driver->getSamplePosition(&pos, &stamp), ASE_OK);
    // Nanoseconds of the monotonic clock.
    const uint64_t ns = (uint64_t{stamp.hi} << 32) | stamp.lo;
    EXPECT_NEAR(static_cast<double>(ns) / 1e9, static_cast<double>(PicoTime::now().value()) / 1e12, 1.0);
}

// The output latency the driver reports is what a sample takes from the
// host's write (its buffer switch) to its sound at the target: measured per
// host buffer as the emulated target's play time of the buffer's first frame
// minus the time of the switch that wrote it, the median over a second of
// stream after the first half second. At most one host buffer more than the
// reported latency, and at least half of it where the stream kept up, at two
// rates and two buffer sizes; 0 (and 0 inputs) before init.
TEST_F(DriverStream, ReportedOutputLatencyIsTheWriteToPlayTime) {
    struct Case {
        uint32_t rate;
        int32_t buffer;
    };
    for (const Case c : {Case{48000, 256}, Case{48000, 1024}, Case{192000, 256}, Case{192000, 1024}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, buffer " + std::to_string(c.buffer));
        host.framesWritten = 0;
        host.switches = 0;
        host.switchTimes.assign(8192, PicoTime());
        qvtest::EmulatorConfig config;
        config.pcmMask = 0x02 | 0x800 | kRates;
        makeTarget(config);
        makeDriver("");
        int32_t in = -1, out = -1;
        ASSERT_EQ(driver->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, 0);
        EXPECT_EQ(out, 0) << "before init";
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_EQ(driver->setSampleRate(c.rate), ASE_OK);
        host.buffers.assign(2, ASIOBufferInfo{});
        for (int32_t ch = 0; ch < 2; ++ch)
            host.buffers[ch] = {ASIOFalse, ch, {nullptr, nullptr}};
        host.sampleBytes = driver->hostBytesPerSample();
        ASSERT_EQ(host.sampleBytes, 4u);
        host.bytesPerHalf = static_cast<uint32_t>(c.buffer) * host.sampleBytes;
        gHost = &host;
        ASSERT_EQ(driver->createBuffers(host.buffers.data(), 2, c.buffer, &gCallbacks), ASE_OK);
        int32_t beforeStart = -1;
        ASSERT_EQ(driver->getLatencies(&in, &beforeStart), ASE_OK);
        EXPECT_EQ(in, 0);
        const size_t plays = logCount("SyncBuffer::play");
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(waitLogCount("SyncBuffer::play", plays)) << "playback never began";
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        int32_t reported = -1;
        ASSERT_EQ(driver->getLatencies(&in, &reported), ASE_OK);
        EXPECT_EQ(in, 0);
        // Start asks the target for the latency the query counted before it.
        EXPECT_EQ(reported, beforeStart);
        const uint64_t switches = std::min<uint64_t>(host.switches.load(), host.switchTimes.size());
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);

        // Where each host buffer's first frame arrived in the stream (silence the
        // session sent between the host's frames counts: the target plays it).
        const std::vector<uint8_t> got = target->samples();
        const size_t frameBytes = 8;
        const uint64_t perBuffer = static_cast<uint64_t>(c.buffer);
        std::vector<int64_t> position(switches, -1);
        uint64_t h = 0;
        const uint8_t quiet[8] = {};
        for (size_t r = 0; (r + 1) * frameBytes <= got.size(); ++r) {
            const uint8_t* f = &got[r * frameBytes];
            uint8_t expect[8];
            for (uint32_t k = 0; k < 4; ++k) {
                expect[k] = Host::pattern(h, 0, k);
                expect[4 + k] = Host::pattern(h, 1, k);
            }
            if (std::memcmp(f, expect, frameBytes) == 0) {
                if (h % perBuffer == 0 && h / perBuffer < switches)
                    position[h / perBuffer] = static_cast<int64_t>(r);
                ++h;
            } else if (h != 0 && std::memcmp(f, quiet, frameBytes) != 0) {
                break;
            }
        }
        ASSERT_GT(h, perBuffer) << "the host's frames never arrived";
        // Write to play of every buffer written from half a second after the first until the stop.
        std::vector<double> delays;
        const double bufferSeconds = static_cast<double>(c.buffer) / c.rate;
        const uint64_t from = static_cast<uint64_t>(0.5 / bufferSeconds) + 1;
        for (uint64_t k = from; k < switches; ++k) {
            if (position[k] < 0 || host.switchTimes[k].value() == 0) continue;
            const PicoTime play = target->playTime(static_cast<uint64_t>(position[k]));
            // Signed: a frame of a stream that ran dry counts as played before its write.
            const auto delay = static_cast<int64_t>(PicoTime::subtract(play, host.switchTimes[k]).value());
            delays.push_back(static_cast<double>(delay) * 1e-12);
        }
        ASSERT_GT(delays.size(), 10u);
        std::sort(delays.begin(), delays.end());
        const double measured = delays[delays.size() / 2];
        const double reportedSeconds = static_cast<double>(reported) / c.rate;
        std::printf("%u Hz, buffer %d: reported %d frames (%.2f ms), measured write to play %.2f ms "
                    "(median of %zu buffers; 10-90 %% %.2f-%.2f ms)\n",
                    c.rate, c.buffer, reported, reportedSeconds * 1e3, measured * 1e3, delays.size(),
                    delays[delays.size() / 10] * 1e3, delays[delays.size() * 9 / 10] * 1e3);
        // A host served late writes late, which only shortens the time from
        // write to play (a loaded machine, a sanitizer): buffers play no later
        // than the reported latency after their write (one buffer's grace).
        EXPECT_LT(measured, reportedSeconds + bufferSeconds);
        // The play times are the target's clock, which runs on whether the
        // frames are there or not: once the stream ran dry (an underrun, the
        // host or the driver served too late on a busy machine), later frames
        // are counted as played before they even arrived, and the measure is
        // short by the stream's lag. Only a stream that kept up measures the
        // latency, which is then at least half of what is reported.
        const uint64_t underruns = target->streamStats().underruns;
        if (underruns == 0)
            EXPECT_GT(measured * 2, reportedSeconds);
        else
            std::printf("  the stream ran dry %llu times: the measure is no lower bound of the latency\n",
                        static_cast<unsigned long long>(underruns));
        driver.reset();
        dropTarget();
    }
}

TEST_F(DriverStream, StopBeforeTheTargetConnected) {
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x800 | kRates;
    makeTarget(config);
    times.sync.connectWait = PicoTime::fromMilliseconds(300);
    // The stream's worker would wait for the answer longer than any run lasts:
    // stop ends the wait instead of waiting it out.
    times.protocol.streamOpen = PicoTime::fromSeconds(2 * qvtest::kHangBound.count());
    makeDriver("");
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    // The stream never opens: the target does not answer its session request.
    target->setKnob(QUORVEL::SyncCode::SessionReq, {qvtest::Reply::Silent, 0, ~0u});
    target->setKnob(QUORVEL::SyncCode::PlayReq, {qvtest::Reply::Silent, 0, ~0u});
    ASSERT_NO_FATAL_FAILURE(createStereoBuffers());
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            return target->requestCount(QUORVEL::SyncCode::SessionReq) +
                       target->requestCount(QUORVEL::SyncCode::PlayReq) >
                   0;
        },
        "the stream request at the target"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, qvtest::kHangBound)
        << "stop waited out the stream's opening";
    EXPECT_FALSE(driver->session().hasBufferThread());
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

// A host turns time code on while the stream plays (from its own thread, as
// the buffer thread runs the switches): from then on every time-info switch
// carries its sample position as the time code too.
TEST_F(DriverStream, TimeCodeTurnedOnWhileTheStreamPlays) {
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x800 | kRates;
    makeTarget(config);
    makeDriver("");
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_NO_FATAL_FAILURE(createStereoBuffers());
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(qvtest::waitUntil([&] { return host.switches.load() > 4; }, "buffer switches"));
    EXPECT_EQ(host.timeCodeSwitches.load(), 0u) << "time code came before it was asked for";
    EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_TRUE(
        qvtest::waitUntil([&] { return host.timeCodeSwitches.load() > 4; }, "switches that carry time code"));
    EXPECT_EQ(driver->future(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

TEST_F(DriverStream, StartDelayHoldsPlaybackBack) {
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x800 | kRates;
    makeTarget(config);
    makeDriver("StartDelay=400000\r\n");
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_NO_FATAL_FAILURE(createStereoBuffers());
    const size_t plays = logCount("SyncBuffer::play");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(waitLogCount("SyncBuffer::play", plays));
    // Playback began no sooner than the delay after start: a lower bound,
    // which a busy machine only makes surer.
    EXPECT_GE(lastLogTime("SyncBuffer::play") - started, std::chrono::milliseconds(400));
    EXPECT_TRUE(logHas("ms sleep ")) << "the play thread waited out the delay";
    EXPECT_EQ(driver->stop(), ASE_OK);
}

// CpuOther pins the host's threads to its cores while the stream runs; stop
// gives each thread the mask it had just before the pinning. Start first
// widens the process's cores by the CpuOther cores, and that widening is not
// undone: the process keeps those cores for its life. So a thread's mask after
// stop is its mask before start plus the CpuOther cores. Run for a core of the
// thread's own set and, where the machine lets the thread onto one, a core
// outside it (a CPU set given by taskset or a container).
TEST_F(DriverStream, HostThreadsPinnedAndRestored) {
    const platform::ThreadId self = platform::currentThreadId();
    uint64_t own = 0;
    ASSERT_TRUE(platform::threadAffinityMask(self, own));
    ASSERT_NE(own, 0u);
    int inside = 0;
    while (((own >> inside) & 1) == 0)
        ++inside;
    int outside = -1;
    for (int c = 0; c < 64 && c < static_cast<int>(platform::processorCount()) && outside < 0; ++c) {
        const uint64_t bit = uint64_t{1} << c;
        uint64_t widened = 0;
        if ((own & bit) == 0 && platform::setThreadAffinityMask(self, own | bit) &&
            platform::threadAffinityMask(self, widened) && (widened & bit) != 0)
            outside = c;
        ASSERT_TRUE(platform::setThreadAffinityMask(self, own));
    }
    struct Case {
        const char* name;
        int core;
    };
    std::vector<Case> cases = {{"a core of the thread's own set", inside}};
    if (outside >= 0)
        cases.push_back({"a core outside the thread's set", outside});
    else
        std::printf("no core outside the thread's mask %#llx to widen by\n",
                    static_cast<unsigned long long>(own));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t core = uint64_t{1} << c.core;
        ASSERT_TRUE(platform::setThreadAffinityMask(self, own));
        qvtest::EmulatorConfig config;
        config.pcmMask = 0x02 | 0x800 | kRates;
        makeTarget(config);
        makeDriver("CpuOther=" + std::to_string(c.core) + "\r\nThredMode=8209\r\n");
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_NO_FATAL_FAILURE(createStereoBuffers());
        ASSERT_EQ(driver->start(), ASE_OK);
        uint64_t pinned = 0;
        ASSERT_TRUE(platform::threadAffinityMask(self, pinned));
        EXPECT_EQ(pinned, core);
        // A second start (the first one still running) ends the first stream
        // and keeps the mask from before the pinning as the one to restore,
        // not the pinned one.
        ASSERT_EQ(driver->start(), ASE_OK);
        EXPECT_EQ(driver->savedAffinities().at(static_cast<uint32_t>(self)), own | core);
        EXPECT_EQ(driver->stop(), ASE_OK);
        uint64_t after = 0;
        ASSERT_TRUE(platform::threadAffinityMask(self, after));
        EXPECT_EQ(after, own | core);
        EXPECT_TRUE(driver->savedAffinities().empty());
        driver.reset();
        dropTarget();
    }
    platform::setThreadAffinityMask(self, own);
}

// The configuration program beside the driver: a script in its place.
TEST_F(DriverStream, ControlPanel) {
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x200 | 0x800 | kRates;
    makeTarget(config);
    makeDriver("");
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->sinkSampleFormat(), 0x800u);
    const std::string program = folders.driverFolder() + "quorvel_asio_configura";

    // No program: nothing starts.
    EXPECT_EQ(driver->controlPanel(), ASE_NotPresent);

    const auto script = [&](const std::string& body) {
        DriverFolders::write(program, "#!/bin/sh\n" + body);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
    };
    // Closed without saving: no re-init.
    script("exit 0\n");
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    EXPECT_EQ(driver->sinkSampleFormat(), 0x800u);
    // Saved with another width: re-init on the new settings.
    script("printf 'PCMRequest=16\\r\\n' >> \"" + driver->settingsPath() + "\"\n");
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    EXPECT_EQ(driver->sinkSampleFormat(), 0x200u);
    EXPECT_EQ(driver->settings().pcmRequest, 16u);
    // Saved a sink the target does not have: the re-init fails and says so.
    script("printf 'TargetPO=5\\r\\n' >> \"" + driver->settingsPath() + "\"\n");
    EXPECT_EQ(driver->controlPanel(), ASE_NotPresent);
    // A program that cannot start (not executable).
    std::filesystem::permissions(program, std::filesystem::perms(0644));
    EXPECT_EQ(driver->controlPanel(), ASE_NotPresent);
}

// The program saves another sample width while the host holds buffers of the
// old one: the host is asked for a reset, and a start on the old buffers is
// refused (the host would write the new width into halves of the old size);
// buffers made again stream. A change that keeps the width changes nothing.
TEST_F(DriverStream, ControlPanelThatChangesTheWidthAsksForNewBuffers) {
    const struct Case {
        const char* name;
        const char* saved;
        bool widthChanges;
    } cases[] = {{"24-bit to 32-bit", "PCMRequest=32", true},
                 {"24-bit to 16-bit", "PCMRequest=16", true},
                 {"the width kept", "ASIOBufferSizePre=256", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::EmulatorConfig config;
        config.pcmMask = 0x02 | 0x200 | 0x400 | 0x800 | kRates;
        makeTarget(config);
        makeDriver("PCMRequest=24\r\n");
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        host.takesReset = true;
        host.resetsAsked = 0;
        const auto makeBuffers = [&] {
            ASIOChannelInfo info = {};
            ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
            const uint32_t bytes = info.type == ASIOSTInt24LSB ? 3 : info.type == ASIOSTInt16LSB ? 2 : 4;
            host.buffers.assign(2, ASIOBufferInfo{});
            for (int32_t ch = 0; ch < 2; ++ch)
                host.buffers[ch] = {ASIOFalse, ch, {nullptr, nullptr}};
            host.sampleBytes = bytes;
            host.bytesPerHalf = 256 * bytes;
            gHost = &host;
            ASSERT_EQ(driver->createBuffers(host.buffers.data(), 2, 256, &gCallbacks), ASE_OK);
        };
        ASSERT_NO_FATAL_FAILURE(makeBuffers());
        ASSERT_EQ(host.sampleBytes, 3u);

        const std::string program = folders.driverFolder() + "quorvel_asio_configura";
        DriverFolders::write(program, "#!/bin/sh\nprintf '" + std::string(c.saved) + "\\r\\n' >> \"" +
                                          driver->settingsPath() + "\"\n");
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        ASSERT_EQ(driver->controlPanel(), ASE_OK);
        EXPECT_EQ(host.resetsAsked.load(), c.widthChanges ? 1 : 0);
        if (c.widthChanges) {
            const uint64_t switched = host.switches.load();
            EXPECT_EQ(driver->start(), ASE_NotPresent);
            char text[128] = {};
            driver->getErrorMessage(text);
            EXPECT_NE(std::string(text).find("create them again"), std::string::npos) << text;
            EXPECT_EQ(host.switches.load(), switched);
            ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
            ASSERT_NO_FATAL_FAILURE(makeBuffers());
            EXPECT_NE(host.sampleBytes, 3u);
        }
        const uint64_t before = host.switches.load();
        ASSERT_EQ(driver->start(), ASE_OK);
        EXPECT_TRUE(qvtest::waitUntil([&] { return host.switches.load() > before + 8; }, "buffer switches"));
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        driver.reset();
        dropTarget();
        std::filesystem::remove(program);
    }
}

// Without a user file the driver reads the factory file, or the file that
// lodevane.inf names (one of the user's own, left from another settings
// folder); the program's first save makes the per-user file, and the driver
// takes that up at once.
TEST_F(DriverStream, ControlPanelTakesUpTheFirstSave) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "over the file lodevane.inf names" : "over the factory file");
        controlPanelTakesUpTheFirstSave(named);
        driver.reset();
        dropTarget();
        std::filesystem::remove_all(folders.configFolder());
        std::filesystem::remove(folders.driverFolder() + "lodevane.inf");
    }
}

void DriverStream::controlPanelTakesUpTheFirstSave(bool named) {
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x200 | 0x800 | kRates;
    makeTarget(config);
    const std::string other = folders.root() + "/other/setting.inf";
    if (named) {
        DriverFolders::write(other, "TargetAddress=::1,19642\r\nTargetPO=1\r\nInterLoopback=enable\r\n");
        DriverFolders::write(folders.driverFolder() + "lodevane.inf",
                             "[global]\r\nLodevane=" + other + "\r\n");
    }
    makeDriver("");
    ASSERT_EQ(driver->settingsPath(), named ? other : folders.factoryPath());
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 512);

    const std::string program = folders.driverFolder() + "quorvel_asio_configura";
    const std::string user = folders.userPath();
    const std::string factory = DriverFolders::read(folders.factoryPath());
    DriverFolders::write(program, "#!/bin/sh\nmkdir -p \"" + user.substr(0, user.rfind('/')) + "\"\ncp \"" +
                                      folders.factoryPath() + "\" \"" + user +
                                      "\"\nprintf 'ASIOBufferSizePre=256\\r\\n' >> \"" + user + "\"\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    EXPECT_EQ(driver->settingsPath(), user);
    EXPECT_TRUE(driver->userFileExists());
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(DriverFolders::read(folders.factoryPath()), factory);
}

// The target goes silent mid-stream: the driver's stream ends after its
// receive time-out, and the host, which would otherwise wait for buffer
// switches for ever, is asked whether it takes a reset request and then gets
// one. It stops and disposes (inside the request or after it, on its own
// thread), releases the driver (inside the request too) and brings it up
// again: init then fails with the usual error while the target stays
// silent. A host that does not take the request is not sent one.
TEST_F(DriverStream, SilentTargetAsksTheHostForAReset) {
    using Reset = qvtest::AsioTestHost::Reset;
    const struct Case {
        const char* name;
        Reset reset;
    } cases[] = {{"deferred", Reset::Deferred},
                 {"inside the request", Reset::Inside},
                 {"released inside the request", Reset::ReleaseInside},
                 {"host takes no reset", Reset::Unsupported}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        qvtest::EmulatorConfig config;
        config.pcmMask = 0x02 | 0x800 | kRates;
        makeTarget(config);
        writeSettings("");
        qvtest::AsioTestHost host([this] { return makeComDriver(); }, c.reset);
        ASSERT_TRUE(host.open()) << host.errorText();
        ASSERT_TRUE(host.startStream(48000));
        ASSERT_TRUE(target->waitAudioPackets(200, 10000));
        const uint64_t before = host.switches();
        ASSERT_TRUE(
            qvtest::waitUntil([&] { return host.switches() >= before + 20; }, "the host's buffer switches"));

        target->setSilent(true);
        const auto silentAt = std::chrono::steady_clock::now();
        if (c.reset == Reset::Unsupported) {
            EXPECT_TRUE(waitLogCount("the host takes no reset request", 0));
            EXPECT_TRUE(host.askedResetSupport());
            EXPECT_EQ(host.resetRequests(), 0);
            host.stopStream();
        } else {
            ASSERT_TRUE(host.waitReset(15000)) << "the host was never told";
            const auto after =
                std::chrono::duration_cast<std::chrono::milliseconds>(host.resetAt() - silentAt);
            std::printf("%s: reset request %lld ms after the target went silent\n", c.name,
                        static_cast<long long>(after.count()));
            EXPECT_TRUE(host.askedResetSupport());
            EXPECT_TRUE(logHas("   timeout "));
            EXPECT_TRUE(logHas("stream ended without stop: reset request to the host"));
            ASSERT_TRUE(host.waitReinit(30000));
            EXPECT_EQ(host.resetRequests(), 1);
            EXPECT_EQ(host.reinitResult(), ASIOFalse);
            EXPECT_EQ(host.errorText(), "Quorvel get info err!");
        }
        dropTarget();
    }
}

// A host whose buffer switch lets an exception out: the buffer thread ends
// the stream as when its target is lost (the process goes on), and the host
// is asked for a reset.
TEST_F(DriverStream, ASwitchThatThrowsEndsTheStreamWithAResetRequest) {
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x800 | kRates;
    makeTarget(config);
    makeDriver("");
    host.takesReset = true;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_NO_FATAL_FAILURE(createStereoBuffers());
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(qvtest::waitUntil([&] { return host.switches.load() > 4; }, "buffer switches"));
    host.switchThrows = true;
    ASSERT_TRUE(qvtest::waitUntil([&] { return host.resetsAsked.load() > 0; }, "the reset request"));
    EXPECT_TRUE(logHas("Buffer Thread ended by an exception: host failed"));
    EXPECT_EQ(driver->session().state(), QUORVEL::SessionState::Stopped);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

// Two hosts stream to one target: the second one's stream request takes the
// first one's place at the target, which answers the first one's stream no
// more (its status requests still are). The first driver ends its stream
// after the receive time-out and asks its host for a reset; the host brings
// it up again (the target is there, so init succeeds), and the second
// stream plays on.
TEST_F(DriverStream, StreamReplacedAtTheTargetAsksItsHostForAReset) {
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x800 | kRates;
    makeTarget(config);
    writeSettings("");
    qvtest::AsioTestHost first([this] { return makeComDriver(); });
    ASSERT_TRUE(first.open()) << first.errorText();
    ASSERT_TRUE(first.startStream(48000));
    ASSERT_TRUE(target->waitAudioPackets(200, 10000));

    qvtest::AsioTestHost second([this] { return makeComDriver(); });
    ASSERT_TRUE(second.open()) << second.errorText();
    ASSERT_TRUE(second.startStream(48000));
    ASSERT_TRUE(qvtest::waitUntil([&] { return target->replacedStreams() > 0; },
                                  "the stream replaced at the target"));
    ASSERT_EQ(target->replacedStreams(), 1u);
    const auto replacedAt = std::chrono::steady_clock::now();

    ASSERT_TRUE(first.waitReset(15000)) << "the first host was never told";
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(first.resetAt() - replacedAt);
    const uint64_t closed = target->closedStreamPackets();
    std::printf(
        "reset request %lld ms after the stream was replaced; %llu packets went to the closed stream\n",
        static_cast<long long>(after.count()), static_cast<unsigned long long>(closed));
    EXPECT_TRUE(logHas("stream closed at the target"));
    ASSERT_TRUE(first.waitReinit(30000));
    EXPECT_EQ(first.reinitResult(), ASIOTrue) << first.errorText();
    // Nothing more goes to the closed stream while the other one plays on
    // for a hundred buffers more.
    const uint64_t switches = second.switches();
    ASSERT_TRUE(qvtest::waitUntil([&] { return second.switches() >= switches + 100; },
                                  "a hundred more buffer switches of the second host"));
    EXPECT_EQ(target->closedStreamPackets(), closed);
    EXPECT_EQ(second.resetRequests(), 0);
    second.stopStream();
}

} // namespace
