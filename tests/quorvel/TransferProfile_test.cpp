/*
 * Checks how TransferProfile sizes a stream's packets and cycle. setInputs gives the format, a
 * latency limit, the largest payload and the most packets per cycle. fromCycle, fitCycle, their
 * even variants, fromBytes, fromMaxPacket and fixCycle each fill the cycle, the packet count, and
 * the bytes and frames per packet; build chooses among them from what setTargetInfo stored, and
 * configTransferAuto wraps build with fallbacks. Log output goes to a capture so that PROFILE
 * lines can be compared word for word. Most numbers come from 48 kHz stereo 24-bit audio, 288,000
 * bytes per second, with a payload of 1432.
 */
#include "quorvel/sync/TransferProfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "vorpa/LogTarget.h"

using QUORVEL::ProfileEntry;
using QUORVEL::ProfileKind;
using QUORVEL::StreamFormat;
using QUORVEL::TransferProfile;

namespace {

// Raw PicoTime units in one microsecond. The raw value counts picoseconds, so us(n) equals n *
// kUs.
constexpr uint64_t kUs = 1000000;
PicoTime us(uint64_t n) {
    return PicoTime::fromMicroseconds(n);
}
// Raw picoseconds, for cycles off the microsecond grid, such as one with bit 0 set.
PicoTime ps(uint64_t n) {
    return PicoTime::fromRaw(n);
}

// 48,000 Hz, 2 channels, 24-bit: 6 frame bytes, 288,000 bytes per second.
StreamFormat pcm48k24() {
    StreamFormat f(0x02 | StreamFormat::kPcm24);
    f.setRate(48000);
    return f;
}

// Collects the message part of every log line.
class CaptureTarget : public LogTarget {
  public:
    uint32_t logFacility() const override { return 16; }
    // Keeps what follows "localhost " (10 characters) in each stamped line, or the whole line when
    // that text is absent, so the assertions see only the message.
    void sendStamped(const char* text, size_t length) override {
        std::string line(text, length);
        const size_t at = line.find("localhost ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 10));
    }
    std::vector<std::string> lines;
};

class TransferProfileTest : public ::testing::Test {
  protected:
    // Level 7 lets the PROFILE and configTransferAuto lines through. TearDown turns logging off
    // and clears the target, so the global log does not keep a pointer to this fixture's capture
    // after the fixture is destroyed.
    void SetUp() override {
        setCurrentLogTarget(&capture_);
        setLogLevel(7);
    }
    void TearDown() override {
        setLogLevel(-1);
        setCurrentLogTarget(nullptr);
    }
    // True only for an exact match with a whole captured line.
    bool logged(const std::string& line) const {
        return std::find(capture_.lines.begin(), capture_.lines.end(), line) != capture_.lines.end();
    }
    const std::vector<std::string>& lines() const { return capture_.lines; }

    // The profile of the worked example: payload 1432, 10 packets.
    static TransferProfile example(PicoTime limit = us(400), uint16_t payload = 1432, uint16_t packets = 10) {
        TransferProfile p;
        p.setInputs(pcm48k24(), limit, payload, packets);
        return p;
    }

  private:
    CaptureTarget capture_;
};

// A new profile has a 1 s cycle, one packet, no bytes and an empty format. toEntry carries the
// seven fields set below across unchanged.
TEST_F(TransferProfileTest, DefaultsAndEntry) {
    TransferProfile p;
    EXPECT_EQ(p.cycle.value(), PicoTime::kPerSecond);
    EXPECT_EQ(p.packetsPerCycle, 1);
    EXPECT_EQ(p.bytesPerPacket, 0u);
    EXPECT_EQ(p.kind, ProfileKind::FixedSize);
    EXPECT_EQ(p.format.value(), 0u);

    p.cycle = us(700);
    p.fixedBytesPerPacket = 11;
    p.bytesPerPacket = 12;
    p.framesPerPacket = 13;
    p.packetsPerCycle = 14;
    p.secondCycle = us(500);
    p.kind = ProfileKind::RandomCycle;
    const ProfileEntry e = p.toEntry();
    EXPECT_EQ(e.cycle, us(700));
    EXPECT_EQ(e.fixedBytesPerPacket, 11u);
    EXPECT_EQ(e.bytesPerPacket, 12u);
    EXPECT_EQ(e.framesPerPacket, 13u);
    EXPECT_EQ(e.packetsPerCycle, 14);
    EXPECT_EQ(e.secondCycle, us(500));
    EXPECT_EQ(e.kind, ProfileKind::RandomCycle);
}

TEST_F(TransferProfileTest, TargetInfoAndStandardCycles) {
    TransferProfile p;
    // With maximum 0, setTargetInfo fails and leaves the cycle at 0, yet it still stores the base
    // minimum and the largest frame bytes.
    EXPECT_FALSE(p.setTargetInfo(0, 0, 0, 6, 8));
    EXPECT_EQ(p.cycle.value(), 0u);
    EXPECT_EQ(p.baseMinimum, 6u);
    EXPECT_EQ(p.maximumFrameBytes, 8u);

    struct Case {
        uint16_t minimum, flags;
        uint8_t standard;
    };
    // Only minima 5, 33333 and 1041 with flags 0, and minima 3 or 166 with flag 0x20, give
    // standardCycle 1. Every call clears the cycle and stores the minimum, maximum and flags as
    // given.
    const Case cases[] = {{5, 0, 1},    {33333, 0, 1}, {1041, 0, 1}, {100, 0, 0},   {3, 0, 0},
                          {3, 0x20, 1}, {4, 0x20, 0},  {0, 1, 0},    {166, 0x20, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum);
        TransferProfile q;
        EXPECT_TRUE(q.setTargetInfo(c.minimum, 1000, c.flags, 6, 6));
        EXPECT_EQ(q.standardCycle, c.standard);
        EXPECT_EQ(q.cycle.value(), 0u);
        EXPECT_EQ(q.minimumCycle, c.minimum);
        EXPECT_EQ(q.maximumCycle, 1000);
        EXPECT_EQ(q.profileFlags, c.flags);
    }
}

// ---- fromCycle / fitCycle ----

TEST_F(TransferProfileTest, FromCycleWorkedExample) {
    // 1 ms is 288 bytes. Times 1.03 that gives 296.64, ceil 297, and rounded up to whole 6-byte
    // frames 300, which fits one 1432-byte packet, so the limits 10, 0 and 1 agree. Frames use 14
    // fraction bits: 48 << 14 = 786432, counted from the 288 bytes before the margin.
    for (uint32_t limit : {10u, 0u, 1u}) {
        SCOPED_TRACE(limit);
        TransferProfile p = example();
        PicoTime c = us(1000);
        ASSERT_TRUE(p.fromCycle(c, limit));
        EXPECT_EQ(c, us(1000));
        EXPECT_EQ(p.cycle, us(1000));
        EXPECT_EQ(p.packetsPerCycle, 1);
        EXPECT_EQ(p.framesPerPacket, 786432u); // 48.0 frames
        EXPECT_EQ(p.bytesPerPacket, 300u);
        EXPECT_EQ(p.fixedBytesPerPacket, 0u);
        EXPECT_EQ(p.kind, ProfileKind::FixedCycle);
    }
}

TEST_F(TransferProfileTest, FromCycleShortensIn50usStepsUntilTheBytesFit) {
    // 100 ms carry 29,664 bytes; one packet of 1432 holds the bytes of 4.8 ms (1428).
    TransferProfile p = example(us(400), 1432, 1);
    PicoTime c = us(100000);
    // At 4800 µs the cycle carries 1382.4 bytes, 1423.9 with the margin and 1428 in whole frames,
    // below 1432; at 4850 µs it needs 1440. The 230.4 frames give 230.4 x 16384 = 3774873.6,
    // truncated to 3774873.
    ASSERT_TRUE(p.fromCycle(c, 0));
    EXPECT_EQ(c.value(), 4800 * kUs + 1); // 100 ms - 1904 x 50 us, bit 0 set
    EXPECT_EQ(p.cycle, c);
    EXPECT_EQ(p.packetsPerCycle, 1);
    EXPECT_EQ(p.framesPerPacket, 3774873u);
    EXPECT_EQ(p.bytesPerPacket, 1428u);

    // The same from a cycle that is already odd: the steps keep its grid.
    PicoTime odd = ps(100000 * kUs + 1);
    // Starting 1 ps past 100 ms, each step keeps that extra picosecond, so the result matches the
    // case above with limit 1.
    ASSERT_TRUE(p.fromCycle(odd, 1));
    EXPECT_EQ(odd.value(), 4800 * kUs + 1);
}

// The shortening done step by step, as a reference for the search.
uint64_t shortenStepByStep(uint64_t cycle, uint64_t bps, uint32_t fb, uint64_t capacity) {
    // Counts a cycle's bytes from whole microseconds only, since c / kUs drops an odd picosecond.
    // It uses float arithmetic, adds a 3% margin rounded up, then rounds up to whole frames.
    auto bytes = [&](uint64_t c) {
        // volatile stores each float, so no wider intermediate precision can move the ceil away
        // from what float arithmetic gives.
        volatile float perCycle = static_cast<float>(bps) / (1e6f / static_cast<float>(c / kUs));
        volatile float margin = perCycle * 1.03f;
        const uint64_t b = static_cast<uint64_t>(std::ceil(static_cast<float>(margin)));
        return (b + fb - 1) / fb * fb;
    };
    while (bytes(cycle) >= capacity) {
        // Each step takes 50 µs off and sets bit 0. An underflow past zero sets the top bit, which
        // the next line turns into the failure value 0, like a cycle below 1 µs.
        cycle = (cycle - 50 * kUs) | 1;
        if (cycle < kUs || (cycle >> 63) != 0) return 0;
    }
    return cycle;
}

// Every mix of three formats, four payloads and five start cycles, two of them off the microsecond
// grid, must match the reference. With two packets allowed the capacity is payload * 2, and a
// reference result of 0 means fromCycle must fail.
TEST_F(TransferProfileTest, FromCycleMatchesTheStepwiseShortening) {
    StreamFormat dsd(0x02 | 0x10000 | (1ull << 20) | (1ull << 22) | 0x2000000);
    dsd.setRate(2822400 * 4);
    StreamFormat wide(0x10 | StreamFormat::kPcm32);
    wide.setRate(384000);
    for (StreamFormat f : {pcm48k24(), dsd, wide}) {
        for (uint16_t payload : {64, 700, 1432, 8972}) {
            for (uint64_t cycle : {120 * kUs, 999 * kUs + 7, 5000 * kUs, 33333 * kUs + 1, 250000 * kUs}) {
                SCOPED_TRACE(testing::Message() << f.value() << " payload " << payload << " cycle " << cycle);
                TransferProfile p;
                p.setInputs(f, us(400), payload, 2);
                const uint64_t expected =
                    shortenStepByStep(cycle, f.bytesPerSecond(), f.frameBytes(), payload * 2u);
                PicoTime c = ps(cycle);
                ASSERT_EQ(p.fromCycle(c, 0), expected != 0);
                if (expected != 0) {
                    EXPECT_EQ(c.value(), expected);
                    EXPECT_LE(p.packetsPerCycle, 2);
                    EXPECT_GE(p.packetsPerCycle, 1);
                }
            }
        }
    }
}

// From 2^62 ps the shortening spans about 9.2 x 10^10 steps of 50 µs; the result must still be the
// one step that fits, between 4750 and 4850 µs.
TEST_F(TransferProfileTest, FromCycleFromAnEnormousCycleEnds) {
    TransferProfile p = example(us(400), 1432, 1);
    PicoTime c = ps(1ull << 62);
    ASSERT_TRUE(p.fromCycle(c, 1));
    EXPECT_LT(c.value(), 4850 * kUs);
    EXPECT_GT(c.value(), 4750 * kUs);
    EXPECT_EQ(((1ull << 62 | 1) - c.value()) % (50 * kUs), 0u); // on the 50 us grid of the request
    EXPECT_LE(p.bytesPerPacket, 1432u);
}

TEST_F(TransferProfileTest, FromCycleRefusals) {
    struct Case {
        const char* what;
        uint16_t payload, packets;
        uint64_t cycle;
    };
    const Case cases[] = {
        {"no payload", 0, 10, 1000 * kUs},
        {"no packets", 1432, 0, 1000 * kUs},
        {"payload below one frame", 5, 10, 1000 * kUs},
        {"cycle 0", 1432, 10, 0},
        {"cycle below 1 us", 1432, 10, kUs - 1},
        // 1 us at 25 GB/s does not fit one packet: the search ends below 1 us.
        {"nothing fits", 8, 1, 1000 * kUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferProfile p = example(us(400), c.payload, c.packets);
        // The widest format replaces the example's format after setInputs, and maximumPayload is
        // set to 128 directly.
        if (std::string(c.what) == "nothing fits") {
            StreamFormat widest(0x20 | StreamFormat::kFloat64);
            widest.setRate(196608000);
            p.format = widest;
            p.maximumPayload = 128;
        }
        PicoTime cycle = ps(c.cycle);
        EXPECT_FALSE(p.fromCycle(cycle, 0));
        // fitCycle must refuse the same inputs as fromCycle.
        EXPECT_FALSE(p.fitCycle(ps(c.cycle)));
    }
}

TEST_F(TransferProfileTest, FormatsWithoutARateAreRefusedEverywhere) {
    StreamFormat eightK(0x02 | StreamFormat::kPcm16);
    ASSERT_TRUE(eightK.setRate(8000));
    // One format has a rate of 8000 set and the other has none; every builder, build and
    // configTransferAuto must refuse both.
    for (StreamFormat f : {eightK, StreamFormat(0x02 | StreamFormat::kPcm16)}) {
        TransferProfile p;
        p.setInputs(f, us(400), 1432, 10);
        PicoTime c = us(1000);
        EXPECT_FALSE(p.fromCycle(c, 1));
        EXPECT_FALSE(p.fitCycle(us(1000)));
        EXPECT_FALSE(p.fromCycleEven(us(1000), 1));
        EXPECT_FALSE(p.fitCycleEven(us(1000)));
        EXPECT_FALSE(p.fromBytes(2880));
        EXPECT_FALSE(p.fromMaxPacket());
        EXPECT_FALSE(p.fixCycle(us(500), us(1000), 1));
        for (uint16_t flags : {0x0, 0x2, 0x4, 0x6, 0xE, 0x20}) {
            SCOPED_TRACE(flags);
            p.setTargetInfo(100, 1000, flags, 4, 4);
            EXPECT_FALSE(p.build());
            // Flags 0 get an empty start time and the others 1000 µs. A failure must leave
            // fragment and maximumPackets as setInputs left them.
            EXPECT_FALSE(QUORVEL::configTransferAuto(p, 0 == flags ? PicoTime() : us(1000)));
            EXPECT_EQ(p.fragment, 0);
            EXPECT_EQ(p.maximumPackets, 10);
        }
    }
}

TEST_F(TransferProfileTest, FitCycleGrowsThePacketCount) {
    // 10 ms carry 2970 bytes: 1 packet fits 4.8 ms, 2 packets 9.6 ms, 3 packets the cycle.
    TransferProfile p = example();
    ASSERT_TRUE(p.fitCycle(us(10000)));
    EXPECT_EQ(p.cycle, us(10000));
    EXPECT_EQ(p.packetsPerCycle, 3);
    EXPECT_EQ(p.kind, ProfileKind::FixedCycle);

    // With one packet allowed the cycle stops changing: the last fit is kept.
    TransferProfile one = example(us(400), 1432, 1);
    ASSERT_TRUE(one.fitCycle(us(10000)));
    EXPECT_EQ(one.cycle.value(), 4800 * kUs + 1);
    EXPECT_EQ(one.packetsPerCycle, 1);

    TransferProfile two = example(us(400), 1432, 2);
    ASSERT_TRUE(two.fitCycle(us(10000)));
    // Two packets hold 2864 bytes: 9600 µs need 2850 and 9650 µs need 2868, hence 9.6 ms for two.
    EXPECT_EQ(two.cycle.value(), 9600 * kUs + 1);
    EXPECT_EQ(two.packetsPerCycle, 2);
}

// ---- fromCycleEven / fitCycleEven ----

TEST_F(TransferProfileTest, FromCycleEvenWorkedExample) {
    TransferProfile p = example();
    const PicoTime requested = us(1000);
    // The even form adds no margin and no rounding. 1 ms is exactly 288 bytes (48 frames), not the
    // 300 that fromCycle gives, and the kind is FixedSize.
    ASSERT_TRUE(p.fromCycleEven(requested, 10));
    EXPECT_EQ(p.fixedBytesPerPacket, 288u);
    EXPECT_EQ(p.bytesPerPacket, 288u);
    EXPECT_EQ(p.packetsPerCycle, 1);
    EXPECT_EQ(p.framesPerPacket, 48u << 14);
    EXPECT_EQ(p.cycle, us(1000));
    EXPECT_EQ(p.kind, ProfileKind::FixedSize);
}

TEST_F(TransferProfileTest, FromCycleEvenSplitsAndCapsAtTheCapacity) {
    // 10 ms = 2880 bytes in packets of at most 1432: three of 960.
    TransferProfile p = example();
    // 2880 bytes are split into 2 and then 3 packets until a part fits 1432: 1440 is too big, 960
    // fits.
    ASSERT_TRUE(p.fromCycleEven(us(10000), 0));
    EXPECT_EQ(p.packetsPerCycle, 3);
    EXPECT_EQ(p.fixedBytesPerPacket, 960u);
    EXPECT_EQ(p.cycle, us(10000));

    // Capped at one packet: 1432 bytes -> 1428 whole-frame bytes -> ceil(4958.3) us.
    ASSERT_TRUE(p.fromCycleEven(us(10000), 1));
    EXPECT_EQ(p.packetsPerCycle, 1);
    EXPECT_EQ(p.fixedBytesPerPacket, 1428u);
    // The cycle is derived from the packet's bytes and rounded up to whole microseconds, not
    // stepped on the 50 µs grid.
    EXPECT_EQ(p.cycle, us(4959));

    // fit: one packet gives 4959 us, two packets 2856 bytes -> 9917 us, three the whole.
    ASSERT_TRUE(p.fitCycleEven(us(10000)));
    EXPECT_EQ(p.packetsPerCycle, 3);
    EXPECT_EQ(p.cycle, us(10000));
}

TEST_F(TransferProfileTest, FitEvenWithAPayloadBelowOneFrameFails) {
    // Payloads 0, 1 and 5 are all smaller than one 6-byte frame.
    for (uint16_t payload : {0, 1, 5}) {
        SCOPED_TRACE(payload);
        TransferProfile p = example(us(400), payload, 10);
        EXPECT_FALSE(p.fromCycleEven(us(1000), 0));
        EXPECT_FALSE(p.fitCycleEven(us(1000)));
    }
}

// ---- fromBytes / fromMaxPacket / fixCycle ----

TEST_F(TransferProfileTest, FromBytes) {
    TransferProfile p = example();
    ASSERT_TRUE(p.fromBytes(2880)); // 2880 > 1432, 1440 > 1432, 960 fits
    EXPECT_EQ(p.packetsPerCycle, 3);
    EXPECT_EQ(p.fixedBytesPerPacket, 960u);
    EXPECT_EQ(p.bytesPerPacket, 960u);
    // 960 bytes are 160 frames, and 2880 bytes at 288,000 bytes per second give the 10 ms cycle.
    EXPECT_EQ(p.framesPerPacket, 160u << 14);
    EXPECT_EQ(p.cycle, us(10000));
    EXPECT_EQ(p.kind, ProfileKind::FixedSize);

    ASSERT_TRUE(p.fromBytes(1000)); // 996 whole-frame bytes in one packet
    EXPECT_EQ(p.packetsPerCycle, 1);
    EXPECT_EQ(p.fixedBytesPerPacket, 996u);

    EXPECT_FALSE(p.fromBytes(5)); // not one frame
    EXPECT_FALSE(p.fromBytes(0));
    EXPECT_FALSE(example(us(400), 5, 10).fromBytes(2880));       // a frame exceeds the payload
    EXPECT_FALSE(example(us(400), 6, 10).fromBytes(UINT32_MAX)); // more than 65535 packets
}

TEST_F(TransferProfileTest, FromMaxPacket) {
    // With a 9 ms limit, packets of the largest whole-frame size are added until their cycle
    // reaches the limit: 4959 µs falls short, 9917 µs reaches it.
    TransferProfile p = example(us(9000));
    p.kind = ProfileKind::SinkCycle;
    ASSERT_TRUE(p.fromMaxPacket()); // 1428-byte packets: 1 -> 4959 us, 2 -> 9917 us
    EXPECT_EQ(p.packetsPerCycle, 2);
    EXPECT_EQ(p.fixedBytesPerPacket, 1428u);
    EXPECT_EQ(p.bytesPerPacket, 1428u);
    EXPECT_EQ(p.framesPerPacket, 238u << 14);
    EXPECT_EQ(p.cycle, us(9917));
    EXPECT_EQ(p.kind, ProfileKind::SinkCycle); // left as it was

    // With an empty limit the first packet already reaches it.
    TransferProfile once = example(PicoTime());
    ASSERT_TRUE(once.fromMaxPacket());
    EXPECT_EQ(once.packetsPerCycle, 1);

    // A 5-byte payload holds no 6-byte frame.
    EXPECT_FALSE(example(us(9000), 5, 10).fromMaxPacket());
    // 65535 packets of 1428 bytes last 325 s: a longer limit is never reached.
    EXPECT_FALSE(example(PicoTime::fromSeconds(400)).fromMaxPacket());
}

TEST_F(TransferProfileTest, FixCycle) {
    TransferProfile p = example();
    // fixCycle builds a RandomCycle profile with a second, shorter cycle. bytesPerPacket is 300,
    // as fromCycle gives for 1000 µs.
    ASSERT_TRUE(p.fixCycle(us(600), us(1000), 10));
    EXPECT_EQ(p.kind, ProfileKind::RandomCycle);
    EXPECT_EQ(p.secondCycle, us(600));
    EXPECT_EQ(p.cycle, us(1000));
    EXPECT_EQ(p.bytesPerPacket, 300u);

    EXPECT_FALSE(p.fixCycle(us(1000), us(1000), 10)); // not strictly longer
    EXPECT_FALSE(p.fixCycle(us(2000), us(1000), 10));
    EXPECT_FALSE(p.fixCycle(ps(kUs - 1), us(1000), 10)); // below 1 us
    // Exactly 1 µs is the shortest second cycle accepted.
    EXPECT_TRUE(p.fixCycle(ps(kUs), us(1000), 10));
    // A payload of 0 is refused.
    EXPECT_FALSE(example(us(400), 0, 10).fixCycle(us(600), us(1000), 10));
}

// ---- build ----

TEST_F(TransferProfileTest, BuildNeedsTargetInfo) {
    TransferProfile p = example();
    // Without setTargetInfo, build fails before logging anything and leaves the cycle at 0.
    EXPECT_FALSE(p.build());
    EXPECT_EQ(p.cycle.value(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(TransferProfileTest, BuildFlags0TakesTheMaximumCycleShortenedToFit) {
    TransferProfile p = example();
    // Target limits count in 10 µs units here, so 500 gives 5 ms. With flags 0, build starts from
    // the maximum and shortens it as fromCycle does, logging its inputs and then "PROFILE done
    // Fix".
    p.setTargetInfo(10, 500, 0, 6, 6);
    ASSERT_TRUE(p.build());
    EXPECT_EQ(p.cycle.value(), 4800 * kUs + 1); // 5 ms do not fit one packet
    EXPECT_EQ(p.packetsPerCycle, 1);
    EXPECT_EQ(p.kind, ProfileKind::FixedCycle);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0], "PROFILE min=10 max=500 prof0 config0000000C00000402 PackDataSize1432 "
                          "PackDataCount10 limitCycle400 baseMin6");
    EXPECT_EQ(lines()[1], "PROFILE done Fix");

    // The shortened cycle must still reach the limit.
    TransferProfile late = example(us(4900));
    late.setTargetInfo(10, 500, 0, 6, 6);
    // The 4800 µs cycle stays below the 4900 µs limit.
    EXPECT_FALSE(late.build());
    // ... and stay inside the target's limits.
    TransferProfile shortMax = example();
    shortMax.setTargetInfo(10, 30, 0, 6, 6); // 300 us < the 400 us limit
    EXPECT_FALSE(shortMax.build());
}

TEST_F(TransferProfileTest, BuildKindsWithoutSearch) {
    struct Case {
        const char* what;
        uint16_t minimum, maximum, flags;
        uint64_t limitUs;
        bool ok;
        uint64_t cycle;
        uint16_t packets;
        ProfileKind kind;
        const char* done; // final log line, or nullptr
    };
    // Without flag 0x8, build keeps one packet. The "var" flag 0x2 takes 5 ms (1440 bytes), cuts
    // that to 1428 bytes and gets 4959 µs, FixedSize, which exceeds a maximum of 495 (4950 µs).
    const Case cases[] = {
        {"any cycle, fix", 0, 500, 0x1, 400, true, 4800 * kUs + 1, 1, ProfileKind::FixedCycle,
         "PROFILE done Fix"},
        {"any cycle, fix, too short", 0, 500, 0x1, 4900, false, 4800 * kUs + 1, 1, ProfileKind::FixedCycle,
         nullptr},
        {"var", 10, 500, 0x2, 400, true, 4959 * kUs, 1, ProfileKind::FixedSize, "PROFILE done Var"},
        // Var with any cycle succeeds below the target (5047 us), without the final line.
        {"var any, short", 10, 500, 0x3, 4900, true, 4959 * kUs, 1, ProfileKind::FixedSize, nullptr},
        {"var, above max", 10, 495, 0x2, 400, false, 4959 * kUs, 1, ProfileKind::FixedSize, nullptr},
        // fit: 10 ms in three packets.
        {"fix fit", 10, 1000, 0x8, 400, true, 10000 * kUs, 3, ProfileKind::FixedCycle, "PROFILE done Fix"},
        {"var fit", 10, 1000, 0xA, 400, true, 10000 * kUs, 3, ProfileKind::FixedSize, "PROFILE done Var"},
        // 0x10 changes nothing.
        {"flag 0x10", 10, 500, 0x10, 400, true, 4800 * kUs + 1, 1, ProfileKind::FixedCycle,
         "PROFILE done Fix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferProfile p = example(us(c.limitUs));
        p.setTargetInfo(c.minimum, c.maximum, c.flags, 6, 6);
        const size_t before = lines().size();
        EXPECT_EQ(p.build(), c.ok);
        EXPECT_EQ(p.cycle.value(), c.cycle);
        EXPECT_EQ(p.packetsPerCycle, c.packets);
        EXPECT_EQ(p.kind, c.kind);
        // A done line counts only if this build added lines and the last one starts with "PROFILE
        // done"; rfind at 0 is a prefix test.
        const bool hasDone = lines().size() > before && lines().back().rfind("PROFILE done", 0) == 0;
        EXPECT_EQ(hasDone, c.done != nullptr);
        if (c.done && hasDone) {
            EXPECT_EQ(lines().back(), c.done);
        }
    }
}

TEST_F(TransferProfileTest, BuildFragmentFlagSelectsTheFit) {
    TransferProfile p = example();
    p.setTargetInfo(10, 1000, 0, 6, 6);
    ASSERT_TRUE(p.build());
    EXPECT_EQ(p.packetsPerCycle, 1);
    EXPECT_EQ(p.cycle.value(), 4800 * kUs + 1);
    // fragment 1 makes build fit more packets, as flag 0x8 does, so the same inputs give three
    // packets at 10 ms instead of one at 4.8 ms.
    p.fragment = 1;
    ASSERT_TRUE(p.build());
    EXPECT_EQ(p.packetsPerCycle, 3);
    EXPECT_EQ(p.cycle, us(10000));
}

TEST_F(TransferProfileTest, BuildSearchUp) {
    struct Case {
        const char* what;
        uint16_t minimum, maximum, flags;
        uint64_t limitUs;
        bool ok;
        uint64_t cycle;
    };
    // Flag 0x4 searches upward from the larger of the minimum and the limit. With 0x1 added it
    // starts from the limit even when the minimum is longer.
    const Case cases[] = {
        {"fix from the minimum", 100, 1000, 0x4, 400, true, 1000 * kUs},
        {"fix from the limit", 20, 1000, 0x4, 400, true, 400 * kUs},
        {"fix any from the limit", 100, 1000, 0x5, 400, true, 400 * kUs},
        // The minimum cannot be carried by one packet: the shortened cycle repeats.
        {"fix, minimum too long", 1000, 2000, 0x4, 400, false, 4800 * kUs + 1},
        {"var from the minimum", 100, 1000, 0x6, 400, true, 1000 * kUs},
        // 1000 us < floor(1000 x 1.03) = 1030 us; the next step (1050 us) carries 306 bytes.
        {"var steps to the target", 0, 1000, 0x6, 1000, true, 1063 * kUs},
        // Var never gets below its maximum: the search ends when the cycle stops changing.
        {"var above max", 0, 50, 0x6, 1000, false, 4959 * kUs},
        {"var any steps to the target", 0, 50, 0x7, 1000, true, 1063 * kUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferProfile p = example(us(c.limitUs));
        p.setTargetInfo(c.minimum, c.maximum, c.flags, 6, 6);
        EXPECT_EQ(p.build(), c.ok);
        // For "var steps to the target", the 306 bytes last 1062.5 µs at 288,000 bytes per second,
        // which is rounded up to 1063 µs.
        EXPECT_EQ(p.cycle.value(), c.cycle);
    }
}

TEST_F(TransferProfileTest, BuildSearchesEndWhenNothingCanFit) {
    // Payload 0, or below one frame: every search variant fails instead of looping.
    for (uint16_t payload : {0, 5}) {
        for (uint16_t flags : {0x0, 0x1, 0x2, 0x4, 0x5, 0x6, 0x7, 0xC, 0xE, 0xF}) {
            SCOPED_TRACE(testing::Message() << "payload " << payload << " flags " << flags);
            // Payloads 0 and 5 hold no frame, so every flag set must fail, with fragment 0 and
            // with fragment 1, instead of searching on.
            TransferProfile p = example(us(400), payload, 10);
            p.setTargetInfo(10, 1000, flags, 6, 6);
            EXPECT_FALSE(p.build());
            p.fragment = 1;
            EXPECT_FALSE(p.build());
        }
    }
    // The limit 0 and minimum 0 start the search at 0 us, which steps to 50 us.
    TransferProfile p = example(PicoTime());
    p.setTargetInfo(0, 1000, 0x4, 6, 6);
    ASSERT_TRUE(p.build());
    // The search steps 50 µs and sets bit 0, as fromCycle does.
    EXPECT_EQ(p.cycle.value(), 50 * kUs + 1);
}

// ---- build, rate path ----

TEST_F(TransferProfileTest, BuildSinkCycle) {
    struct Case {
        const char* what;
        uint16_t payload;
        uint64_t limitUs;
        uint32_t bytes;
        uint16_t packets;
        uint64_t cycle;
    };
    const Case cases[] = {
        // 1 ms at 6 x 48,000 bytes per second: 288 bytes, 48 frames.
        {"one packet", 1432, 400, 288, 1, 1000 * kUs},
        {"more packets for the limit", 1432, 2500, 288, 3, 3000 * kUs},
        {"split", 100, 400, 96, 3, 1000 * kUs}, // 144 > 100, 96 fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Flag 0x20 with minimum 100 gives standardCycle 0 and the sink-cycle path. 1 ms fixes 288
        // bytes, the 2500 µs limit raises the cycle to three packets and 3 ms, and a 100-byte
        // payload splits the 288 bytes into three packets of 96.
        TransferProfile p = example(us(c.limitUs), c.payload, 10);
        p.setTargetInfo(100, 1000, 0x20, 6, 6);
        ASSERT_EQ(p.standardCycle, 0);
        ASSERT_TRUE(p.build());
        EXPECT_EQ(p.kind, ProfileKind::SinkCycle);
        EXPECT_EQ(p.bytesPerPacket, c.bytes);
        EXPECT_EQ(p.fixedBytesPerPacket, c.bytes);
        // Frames per packet are bytes / 6, with 14 fraction bits.
        EXPECT_EQ(p.framesPerPacket, (c.bytes / 6) << 14);
        EXPECT_EQ(p.packetsPerCycle, c.packets);
        EXPECT_EQ(p.cycle.value(), c.cycle);
        EXPECT_TRUE(logged("SINCCYCLE=" + std::to_string(c.bytes) + "x" + std::to_string(c.packets) +
                           " cycle=" + std::to_string(c.cycle) + "ps"));
        EXPECT_EQ(lines().back(), "PROFILE done SinkCycle");
    }
}

TEST_F(TransferProfileTest, BuildTriangolo) {
    // Standard cycle (minimum 3 with flag 0x20): 288,000 / 300 = 960 bytes per cycle.
    TransferProfile p = example();
    ASSERT_TRUE(p.setTargetInfo(3, 1000, 0x20, 6, 6));
    ASSERT_EQ(p.standardCycle, 1);
    ASSERT_TRUE(p.build());
    EXPECT_EQ(p.bytesPerPacket, 960u);
    EXPECT_EQ(p.packetsPerCycle, 1);
    // 3333333333 ps is 1/300 s truncated to whole picoseconds.
    EXPECT_EQ(p.cycle.value(), 3333333333u);
    EXPECT_EQ(lines().back(), "PROFILE done Triangolo");

    // Halved until a part fits: 960 -> 480 -> 240.
    TransferProfile halves = example(us(400), 400, 10);
    halves.setTargetInfo(3, 1000, 0x20, 6, 6);
    ASSERT_TRUE(halves.build());
    EXPECT_EQ(halves.bytesPerPacket, 240u);
    // Four packets of 240 bytes still carry the 960 bytes of one cycle.
    EXPECT_EQ(halves.packetsPerCycle, 4);
    EXPECT_EQ(halves.cycle.value(), 3333333333u);
    EXPECT_EQ(lines().back(), "PROFILE done Triangolo");

    // A part that is no whole number of the largest frames falls back to the sink cycle:
    // 30 us carry 8.64 -> 14 bytes (2 frames of 7); 10 packets reach the 400 us limit.
    TransferProfile odd = example(us(400), 400, 10);
    odd.setTargetInfo(3, 1000, 0x20, 6, 7);
    ASSERT_TRUE(odd.build());
    EXPECT_TRUE(logged("TriangoloMode fragment talt"));
    EXPECT_EQ(odd.bytesPerPacket, 12u); // frame bytes x 2 frames
    EXPECT_EQ(odd.packetsPerCycle, 10);
    // Ten 12-byte packets carry 120 bytes, which last 416.67 µs at 288,000 bytes per second:
    // 416666666 ps after truncation.
    EXPECT_EQ(odd.cycle.value(), 416666666u);
    EXPECT_EQ(lines().back(), "PROFILE done SinkCycle");
}

TEST_F(TransferProfileTest, BuildRatePathRefusals) {
    struct Case {
        const char* what;
        uint64_t format;
        uint16_t minimum, payload;
        uint32_t maxFrameBytes;
    };
    StreamFormat eightK(0x02 | StreamFormat::kPcm24);
    eightK.setRate(8000);
    const Case cases[] = {
        {"no base rate", 0x02 | StreamFormat::kPcm24, 100, 1432, 6},
        {"8 kHz has no byte rate", eightK.value(), 100, 1432, 6},
        {"no largest frame", pcm48k24().value(), 100, 1432, 0},
        {"minimum 0: no frame in a packet", pcm48k24().value(), 0, 1432, 6},
        {"payload below one frame", pcm48k24().value(), 100, 5, 6},
        {"payload 0", pcm48k24().value(), 100, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferProfile p = example(us(400), c.payload, 10);
        p.format = StreamFormat(c.format);
        // Each case removes one input that the rate path needs.
        p.setTargetInfo(c.minimum, 1000, 0x20, 6, c.maxFrameBytes);
        EXPECT_FALSE(p.build());
    }
    // A standard cycle at 8 kHz has no Triangolo size.
    TransferProfile p = example();
    p.format = eightK;
    p.setTargetInfo(3, 1000, 0x20, 6, 6);
    // The 8 kHz format with a standard cycle fails with its own log line.
    EXPECT_FALSE(p.build());
    EXPECT_TRUE(logged("TriangoloMode base rate talt"));
}

// ---- configTransferAuto ----

TEST_F(TransferProfileTest, ConfigTransferAutoFirstBuild) {
    TransferProfile p = example();
    p.setTargetInfo(10, 500, 0, 6, 6);
    // The start time is logged first, in microseconds. The first build from the maximum succeeds,
    // so no fallback line appears.
    ASSERT_TRUE(QUORVEL::configTransferAuto(p, us(2000)));
    EXPECT_EQ(p.cycle.value(), 4800 * kUs + 1);
    EXPECT_EQ(lines().front(), "configTransferAuto 2000");
    EXPECT_EQ(lines().back(), "configTransferAuto done");
    EXPECT_FALSE(logged("configTransferAuto falt"));
}

TEST_F(TransferProfileTest, ConfigTransferAutoFragmentBuild) {
    // One packet cannot reach the 10 ms minimum; the fragment build lets the count grow.
    TransferProfile p = example();
    p.setTargetInfo(1000, 2000, 0x4, 6, 6);
    ASSERT_TRUE(QUORVEL::configTransferAuto(p, PicoTime()));
    EXPECT_EQ(p.cycle, us(10000));
    EXPECT_EQ(p.packetsPerCycle, 3);
    // The fragment build leaves fragment back at 0 afterwards.
    EXPECT_EQ(p.fragment, 0);
    EXPECT_FALSE(logged("configTransferAuto falt"));
}

TEST_F(TransferProfileTest, ConfigTransferAutoFallback) {
    struct Case {
        const char* what;
        uint16_t flags;
        uint64_t startUs;
        uint64_t cycle;
        ProfileKind kind;
    };
    // The maximum (100 us) lies below the 400 us limit, so both builds fail.
    const Case cases[] = {
        // From the limit: 400 us < 412 us, then 450 us.
        {"fix from the limit", 0x0, 0, 450 * kUs + 1, ProfileKind::FixedCycle},
        {"fix from the start", 0x0, 2000, 2000 * kUs, ProfileKind::FixedCycle},
        // 400 us carry 116 -> 120 bytes, a cycle of 416.7 -> 417 us.
        {"var from the limit", 0x2, 0, 417 * kUs, ProfileKind::FixedSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferProfile p = example();
        // After both builds fail, the fallback logs "configTransferAuto falt" and still succeeds,
        // starting from the given start time or, when that is empty, from the limit.
        // maximumPackets and fragment return to 10 and 0.
        p.setTargetInfo(0, 10, c.flags, 6, 6);
        ASSERT_TRUE(QUORVEL::configTransferAuto(p, us(c.startUs)));
        EXPECT_TRUE(logged("configTransferAuto falt"));
        EXPECT_EQ(p.cycle.value(), c.cycle);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.maximumPackets, 10);
        EXPECT_EQ(p.fragment, 0);
        EXPECT_EQ(lines().back(), "configTransferAuto done");
    }

    // Rate path that cannot size a packet (minimum 0): packets of the maximum payload.
    TransferProfile r = example(us(9000));
    r.setTargetInfo(0, 10, 0x20, 6, 6);
    ASSERT_TRUE(QUORVEL::configTransferAuto(r, PicoTime()));
    // The fallback here gives the fromMaxPacket result for a 9 ms limit: two packets of 1428 bytes
    // and 9917 µs.
    EXPECT_EQ(r.cycle, us(9917));
    EXPECT_EQ(r.packetsPerCycle, 2);
    EXPECT_EQ(r.bytesPerPacket, 1428u);
}

TEST_F(TransferProfileTest, ConfigTransferAutoEndsWhenNothingFits) {
    for (uint16_t payload : {0, 5}) {
        for (uint16_t flags : {0x0, 0x2, 0x6, 0xE, 0x20}) {
            SCOPED_TRACE(testing::Message() << "payload " << payload << " flags " << flags);
            TransferProfile p = example(us(400), payload, 10);
            p.setTargetInfo(10, 1000, flags, 6, 6);
            // Even on failure, maximumPackets and fragment stay as setInputs left them.
            EXPECT_FALSE(QUORVEL::configTransferAuto(p, PicoTime()));
            EXPECT_EQ(p.maximumPackets, 10);
            EXPECT_EQ(p.fragment, 0);
        }
    }
}

} // namespace
