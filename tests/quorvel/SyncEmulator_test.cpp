// labels: net threaded
// The stream session against the target emulator: the handshake and the
// stream in plain UDP and both compact multi-stream layouts, byte for byte.
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "support/PatternSync.h"

#include "support/TargetEmulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

using namespace QUORVEL;

namespace {

// Stereo int32 at 48 kHz x1: 8-byte frames, so a 1 ms cycle is 48 frames or 384 bytes.
constexpr uint64_t kStereo32At48k = 0x2ull | StreamFormat::kPcm32 | (4ull << 32) | (1ull << 35);

using PatternSync = qvtest::PatternSync<192>;

// capability is announced by the emulator and desired is the host's multi-stream mask; 0 leaves
// the mask unset and makes the emulator reject the channel request. mode is the session mode the
// test expects and layout the packet layout the emulator must see.
struct ModeCase {
    uint16_t capability;
    uint64_t desired;
    uint32_t mode;
    uint32_t layout;
};

class SyncEmulator : public ::testing::TestWithParam<ModeCase> {
  protected:
    // Answers must come within 20 ms, the stream must open within 300 ms, and connectWait may wait
    // up to 3 s.
    const ProtocolTimes times{.answer = PicoTime::fromMilliseconds(20),
                              .streamOpen = PicoTime::fromMilliseconds(300)};
    const SyncTimes syncTimes{.connectWait = PicoTime::fromSeconds(3)};
};

TEST_P(SyncEmulator, HandshakeAndByteExactAudio) {
    const ModeCase c = GetParam();
    qvtest::EmulatorConfig config;
    config.synchroCapability = c.capability;
    if (c.desired == 0) config.knob(SyncCode::SynchroChannelReq).reply = qvtest::Reply::Reject;
    qvtest::TargetEmulator target(config);
    ASSERT_TRUE(target.start());

    PatternSync s;
    s.setTimes(times);
    s.setSyncTimes(syncTimes);
    ASSERT_EQ(s.open(0, PicoTime::fromMilliseconds(20), 0, "emulated host", 7, ~0u, ~0u, 0), 1);
    if (c.desired != 0) s.setDesiredMultiStream(c.desired);
    PicoTime latency = PicoTime::fromMilliseconds(5);
    ASSERT_EQ(s.connect(target.loopbackAddress(), latency, false, 1500), 1);
    EXPECT_EQ(s.multiStreamMode(), c.mode);
    s.setFormats(kStereo32At48k, kStereo32At48k);
    // One packet per 1 ms cycle, so each packet carries 384 bytes, as checked below.
    ASSERT_TRUE(s.fromCycleEvenProfile(PicoTime::fromMilliseconds(1), 1));
    ASSERT_EQ(s.connectPre(), 1);
    EXPECT_EQ(target.clientName(), "emulated host");
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    s.setPlaying();
    // At one packet per millisecond, 200 packets are awaited within 5000 ms.
    ASSERT_TRUE(target.waitAudioPackets(200, 5000));
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
    EXPECT_EQ(s.state(), SessionState::Stopped);
    EXPECT_EQ(target.streamFormat(), kStereo32At48k);

    const auto packets = target.packets();
    ASSERT_GE(packets.size(), 200u);
    bool info = false;
    // Layout 0 marks an info request with flag 0x20, while the compact layouts mark it with bit
    // 0x80 of the command byte.
    for (const auto& p : packets) {
        EXPECT_EQ(p.layout, c.layout);
        EXPECT_EQ(p.size, 384u);
        if (c.layout == 0)
            info |= (p.flags & 0x20) != 0;
        else
            info |= (p.flags & 0x80) != 0; // the command byte's info mark
    }
    EXPECT_TRUE(info);
    // The counting pattern, after the silent start, without a gap.
    std::vector<uint8_t> bytes;
    for (const auto& p : packets)
        bytes.insert(bytes.end(), p.payload.begin(), p.payload.end());
    // Skips the silent start; the pattern must then begin at 1 and count up modulo 256.
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0)
        ++i;
    ASSERT_LT(i, bytes.size());
    EXPECT_EQ(bytes[i], 1);
    size_t run = 1;
    for (++i; i < bytes.size() && bytes[i] == static_cast<uint8_t>(bytes[i - 1] + 1); ++i)
        ++run;
    // Needs more than 100 packets (38,400 bytes) of unbroken pattern, followed by nothing but
    // silence to the end.
    EXPECT_GT(run, 384u * 100);
    for (; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_TRUE(target.disconnected());
}

// Plain UDP when the channel request is rejected, mode 1 for mask 1 with capability 0, and mode 2
// for mask 2 with capability 2.
INSTANTIATE_TEST_SUITE_P(Layouts, SyncEmulator,
                         ::testing::Values(ModeCase{0, 0, MultiStreamOff, 0},
                                           ModeCase{0, 1, MultiStreamMode1, 1},
                                           ModeCase{2, 2, MultiStreamMode2, 2}));

} // namespace
