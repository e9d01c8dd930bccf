// labels: net root raw
// The stream session in raw Ethernet mode, end to end: the host in one test
// host, the target emulator in another, joined by a veth pair. The host sends
// its frames through the packet library of the build (in the 32-bit build
// under qemu, its shim over a stand-in for the capture library's device
// layer); the emulator reads them from its end of the pair. Nothing here
// touches the runner's links.
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "support/PatternSync.h"

#include "platform/module.h"
#include "platform/packet.h"

#include "support/FrameCapture.h"
#include "support/TargetEmulator.h"
#include "support/TestHost.h"

#include "vorpa/LogTarget.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace QUORVEL;

namespace {

constexpr uint64_t kBase48k = 4ull << 32;
constexpr uint64_t kStereo32At48k = 0x2ull | StreamFormat::kPcm32 | kBase48k | (1ull << 35);
constexpr uint64_t kStereo32At192k = 0x2ull | StreamFormat::kPcm32 | kBase48k | (1ull << 37);
constexpr uint16_t kEtherType = 0x88B5;
constexpr std::array<uint8_t, 6> kHostMac{0x02, 0, 0, 0, 0, 0x0a};
constexpr std::array<uint8_t, 6> kTargetMac{0x02, 0, 0, 0, 0, 0x0b};

std::string shimPath() {
    if (const char* bin = std::getenv("QV_BIN_DIR")) return std::string(bin) + "/wpcap.so";
    const std::string exe = platform::executablePath();
    return exe.substr(0, exe.rfind('/')) + "/../bin/wpcap.so";
}

using PatternSync = qvtest::PatternSync<192>;

// Keeps the session's log lines (from every thread) for a failure message.
class Lines : public LogTarget {
  public:
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override {
        std::lock_guard<std::mutex> lock(m_);
        text_.append(text, length).append("\n");
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(m_);
        return text_;
    }

  private:
    mutable std::mutex m_;
    std::string text_;
};

struct RawCase {
    const char* name;
    uint64_t format;
    uint16_t packets; // per 5 ms cycle (long enough for a sanitizer build to keep up)
    uint32_t bytes;   // per packet
};

class SyncRaw : public ::testing::TestWithParam<RawCase> {
  protected:
    void SetUp() override {
        platform::setPacketLibraryPath(shimPath());
        std::string why;
        host = qvtest::TestHost::create(&why);
        device = qvtest::TestHost::create(&why);
        ASSERT_TRUE(host && device) << why;
        ASSERT_TRUE(qvtest::TestHost::link(*host, "qa0", *device, "qb0"));
        ASSERT_TRUE(host->setHardwareAddress("qa0", "02:00:00:00:00:0a"));
        ASSERT_TRUE(device->setHardwareAddress("qb0", "02:00:00:00:00:0b"));
        ASSERT_TRUE(host->addAddress("qa0", "fe80::a/64"));
        ASSERT_TRUE(device->addAddress("qb0", "fe80::b/64"));
        hostIndex = host->interfaceIndex("qa0");
        ASSERT_NE(hostIndex, 0u);
        setCurrentLogTarget(&log);
        setLogLevel(6); // the stream's end ("   timeout", "DISCONNECT_REQ ...") in a failure message
    }
    void TearDown() override {
        setLogLevel(-1);
        setCurrentLogTarget(nullptr);
    }
    const ProtocolTimes times{.answer = PicoTime::fromMilliseconds(30),
                              .streamOpen = PicoTime::fromMilliseconds(300)};
    const SyncTimes syncTimes{.connectWait = PicoTime::fromSeconds(3)};
    std::unique_ptr<qvtest::TestHost> host, device;
    uint32_t hostIndex = 0;
    Lines log;
};

TEST_P(SyncRaw, HandshakeAndByteExactFrames) {
    const RawCase c = GetParam();
    qvtest::EmulatorConfig config;
    config.synchroCapability = 4;
    config.rawDevice = "qb0";
    config.rawMac = kTargetMac;
    config.etherType = kEtherType;
    config.subType = 0x01;
    qvtest::TargetEmulator target(config);
    ASSERT_TRUE(device->runInThread([&] { return target.start(); }));
    // A second reader of the device's end sees the frames as they are on the link.
    auto wire = device->runInThread([] { return std::make_unique<qvtest::FrameCapture>("qb0", kEtherType); });
    ASSERT_TRUE(wire->ok()) << wire->error();

    const uint16_t groups[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 0xb};
    VORPA::IPAddress peer = VORPA::IPAddress::fromGroups(groups, target.port());
    peer.setScope(hostIndex);

    host->runInThread([&] {
        PatternSync s;
        s.setTimes(times);
        s.setSyncTimes(syncTimes);
        ASSERT_EQ(s.open(0, PicoTime::fromMilliseconds(20), static_cast<uint16_t>(hostIndex), "raw host", 7,
                         ~0u, ~0u, 0),
                  1);
        PicoTime latency = PicoTime::fromMilliseconds(5);
        ASSERT_EQ(s.connect(peer, latency, false, 1500), 1);
        ASSERT_EQ(s.multiStreamMode(), MultiStreamRaw);
        EXPECT_EQ(s.maximumPayload(), 1498);
        s.setFormats(c.format, c.format);
        ASSERT_TRUE(s.fromCycleEvenProfile(PicoTime::fromMilliseconds(5), c.packets));
        ASSERT_EQ(s.profile(0).packetsPerCycle, c.packets);
        ASSERT_EQ(s.profile(0).bytesPerPacket, c.bytes);
        ASSERT_EQ(s.connectPre(), 1);
        ASSERT_TRUE(s.startStream());
        ASSERT_TRUE(s.connectWait());
        s.setPlaying();
        EXPECT_TRUE(target.waitAudioPackets(400, 20000));
        s.requestDisconnect();
        s.finished = true;
        EXPECT_TRUE(s.disconnectWait());
        EXPECT_EQ(s.state(), SessionState::Stopped);
        s.stopWorker();
    });

    // The play request asked for raw frames and named the host's MAC.
    EXPECT_EQ(target.streamMode(), 3u);
    EXPECT_EQ(target.streamFormat(), c.format);
    const auto plays = target.requests(SyncCode::PlayReq);
    ASSERT_EQ(plays.size(), 1u);
    ASSERT_EQ(plays[0].payload.size(), 14u);
    EXPECT_EQ(std::vector<uint8_t>(plays[0].payload.begin() + 8, plays[0].payload.end()),
              std::vector<uint8_t>(kHostMac.begin(), kHostMac.end()));
    EXPECT_TRUE(target.disconnected()) << log.text();

    // The first frames as they crossed the link: addressed to the target's
    // MAC from the host's, the EtherType and sub-type of the play answer, the
    // audio command byte.
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> frame;
        ASSERT_TRUE(wire->receive(frame, 1000)) << i;
        ASSERT_EQ(frame.size(), 16 + c.bytes) << i;
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 6),
                  std::vector<uint8_t>(kTargetMac.begin(), kTargetMac.end()));
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 6, frame.begin() + 12),
                  std::vector<uint8_t>(kHostMac.begin(), kHostMac.end()));
        EXPECT_EQ(frame[12], kEtherType >> 8);
        EXPECT_EQ(frame[13], kEtherType & 0xFF);
        EXPECT_EQ(frame[14], 0x01);
        EXPECT_EQ(frame[15] & 0x7F, SyncCode::AudioData);
    }

    const auto packets = target.packets();
    ASSERT_GE(packets.size(), 400u);
    size_t info = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        EXPECT_EQ(p.layout, 3u);
        EXPECT_EQ(p.index, i);
        EXPECT_EQ(p.size, c.bytes) << i;
        EXPECT_EQ(p.flags & 0x7F, SyncCode::AudioData);
        if (p.flags & 0x80) {
            ++info;
            // The info mark rides only on the last packet of a cycle (cycles,
            // doubled or not, hold whole multiples of the profile's count).
            EXPECT_EQ((i + 1) % c.packets, 0u) << i;
        }
    }
    EXPECT_GT(info, 0u);
    EXPECT_FALSE(target.feedbacks().empty()); // the info marks were answered over UDP

    // Byte for byte: a silent pre-roll, one counting run, then silence.
    const std::vector<uint8_t> bytes = target.samples();
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0)
        ++i;
    ASSERT_LT(i, bytes.size());
    EXPECT_GE(i, size_t{c.bytes} * c.packets); // at least the pre-roll cycle
    EXPECT_EQ(i % c.bytes, 0u);
    EXPECT_EQ(bytes[i], 1);
    size_t run = 1;
    for (++i; i < bytes.size() && bytes[i] == static_cast<uint8_t>(bytes[i - 1] + 1); ++i)
        ++run;
    EXPECT_GT(run, size_t{c.bytes} * 300);
    for (; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Profiles, SyncRaw,
                         ::testing::Values(RawCase{"TwoPackets48k", kStereo32At48k, 2, 960},
                                           RawCase{"SixPackets192k", kStereo32At192k, 6, 1280}),
                         [](const ::testing::TestParamInfo<RawCase>& param) { return param.param.name; });

} // namespace
