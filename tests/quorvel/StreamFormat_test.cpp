/*
 * Tests the 64-bit stream format word through StreamFormat's setters and readers, encoding and
 * decoding the same values so that a wrong bit position fails both ways. The shown tests use these
 * fields: a channel code in bits 0-7, a PCM sample code in bits 8-15, DSD kind, bit and word order
 * and container code in bits 16-31 (bits that the latency field also occupies), a base-rate code
 * and a one-hot rate multiplier in bits 32-47, and a direct-stream flag at bit 55. A setter that
 * refuses a value leaves the word unchanged. Malformed fields read as fixed fallbacks such as 2
 * channels, 2-byte samples or rate 0. The mask queries read a word with several bits in one group
 * as a set of supported values.
 */
#include "quorvel/sync/StreamFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using QUORVEL::StreamFormat;

namespace {

// The rate field is bits 32-47: its low three bits hold the base code (1, 2 or 4 here) and bits
// 3-15 a single multiplier bit, 1 << (3 + k) for a multiplier of 2^k.
uint64_t rateField(StreamFormat f) {
    return (f.value() >> 32) & 0xFFFF;
}

// 2.8224 MHz 1-bit DSD, LSB first, little endian, 32-bit containers, 2 channels.
constexpr uint64_t kDsd64 = 0x02 | 0x10000 | (1ull << 20) | (1ull << 22) | 0x2000000 | (0x0202ull << 32);

TEST(StreamFormatRate, EveryTableRateBothWays) {
    struct Family {
        uint32_t base;
        uint64_t code;
    };
    for (Family fam : {Family{44100, 2}, Family{48000, 4}}) {
        for (int k = 0; k <= 12; ++k) {
            // hz runs over 44100 and 48000 times 2^k for k = 0..12; even 48000 << 12 = 196,608,000
            // still fits in 32 bits.
            const uint32_t hz = fam.base << k;
            SCOPED_TRACE(hz);
            StreamFormat f;
            ASSERT_TRUE(f.setRate(hz));
            // For example 48000 << 2 = 192000 must encode as code 4 | 1 << 5 = 0x24.
            EXPECT_EQ(rateField(f), fam.code | (1ull << (3 + k)));
            // On a default-constructed word, setRate writes nothing outside kRateMask.
            EXPECT_EQ(f.value() & ~StreamFormat::kRateMask, 0u);
            EXPECT_EQ(f.rate(), hz);
            EXPECT_EQ(f.baseRate(), fam.base);
            EXPECT_EQ(f.multiplier(), 1u << k);
            // Decoding the bits built by hand gives the same rate.
            EXPECT_EQ(StreamFormat((fam.code << 32) | (1ull << (35 + k))).rate(), hz);
        }
    }
    // Hand-built words at the top multiplier (bit 47, x4096): code 4 decodes as 196,608,000 Hz and
    // code 2 as 44100 x 4096 = 180,633,600 Hz.
    EXPECT_EQ(StreamFormat(0x4ull << 32 | 1ull << 47).rate(), 196608000u);
    EXPECT_EQ(StreamFormat(0x2ull << 32 | 1ull << 47).rate(), 180633600u);
}

TEST(StreamFormatRate, KnownWordsAndRefusedRates) {
    StreamFormat f;
    ASSERT_TRUE(f.setRate(44100));
    // 44100 is code 2 with the x1 bit 0x8, giving 0x000A; 2,822,400 = 44100 x 64 gives 2 | 0x200;
    // 196,608,000 = 48000 x 4096 gives 4 | 0x8000.
    EXPECT_EQ(rateField(f), 0x000Au);
    ASSERT_TRUE(f.setRate(2822400));
    EXPECT_EQ(rateField(f), 0x0202u);
    ASSERT_TRUE(f.setRate(196608000));
    EXPECT_EQ(rateField(f), 0x8004u);

    // A new rate replaces the old one and keeps the other fields.
    StreamFormat g(0x02 | 0x400 | StreamFormat::kDirectStream);
    // The second call clears the first rate's bits and leaves 0x12 (code 2 with the x2 bit), while
    // the channel, sample and direct-stream bits stay as they were.
    ASSERT_TRUE(g.setRate(96000));
    ASSERT_TRUE(g.setRate(88200));
    EXPECT_EQ(g.value(), 0x02 | 0x400 | StreamFormat::kDirectStream | (0x0012ull << 32));

    // Every rate here is missing from the table: 0, 8001, a family with no code (32000), 8000 with
    // a multiplier (16000), a non-power-of-two multiple (132300 = 44100 x 3), a fraction (22050)
    // or a multiplier past x4096. Each word starts at 44.1 kHz, so the check below shows that the
    // old rate survives a refusal.
    for (uint32_t hz : {0u, 32000u, 16000u, 132300u, 22050u, 44100u * 8192u, 48000u * 8192u, 8001u}) {
        SCOPED_TRACE(hz);
        StreamFormat h(0x02 | 0x200 | (0x000Aull << 32));
        EXPECT_FALSE(h.setRate(hz));
        EXPECT_EQ(h.value(), 0x02 | 0x200 | (0x000Aull << 32));
    }
}

// 8000 Hz is stored as code 1 with no multiplier bit, so baseRate reads 8000 but multiplier reads
// 0, and rate and bytesPerSecond both come out as 0.
TEST(StreamFormatRate, EightThousandHasABaseRateButNoRate) {
    StreamFormat f(0x02 | 0x200);
    ASSERT_TRUE(f.setRate(8000));
    EXPECT_EQ(rateField(f), 0x0001u);
    EXPECT_EQ(f.baseRate(), 8000u);
    EXPECT_EQ(f.multiplier(), 0u);
    EXPECT_EQ(f.rate(), 0u);
    EXPECT_EQ(f.bytesPerSecond(), 0u);
}

TEST(StreamFormatRate, MalformedRateFields) {
    struct Case {
        uint64_t field; // bits 32-47
        uint32_t base, multiplier, rate;
    };
    // A rate needs exactly one base code and exactly one multiplier bit. A missing or doubled
    // multiplier gives multiplier 0, and a doubled or absent base code (0x3, 0x6, 0x0) gives base
    // 0. Code 1 reads as 8000 only when no multiplier bit is set.
    const Case cases[] = {
        {0x0009, 0, 1, 0},         // code 1 with a multiplier: no base rate
        {0x0002, 44100, 0, 0},     // no multiplier
        {0x0018 | 2, 44100, 0, 0}, // two multiplier bits
        {0x0003 | 0x8, 0, 1, 0},   // two base codes
        {0x0000 | 0x8, 0, 1, 0},   // no base code
        {0x0006 | 0x8, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        StreamFormat f(c.field << 32);
        EXPECT_EQ(f.baseRate(), c.base);
        EXPECT_EQ(f.multiplier(), c.multiplier);
        EXPECT_EQ(f.rate(), c.rate);
    }
}

TEST(StreamFormatFields, ChannelsBothWays) {
    const uint32_t counts[] = {1, 2, 4, 6, 8, 16};
    // Count i is encoded as bit i, so 6 channels is 0x08 and 16 channels is 0x20; the preset bits
    // 8-15 show that setChannels rewrites only the low byte.
    for (int i = 0; i < 6; ++i) {
        StreamFormat f(0xFFull << 8);
        ASSERT_TRUE(f.setChannels(counts[i]));
        EXPECT_EQ(f.value(), (0xFFull << 8) | (1ull << i));
        EXPECT_EQ(f.channels(), counts[i]);
    }
    // Counts with no code are refused and leave the word (0x10, 8 channels) unchanged.
    for (uint32_t bad : {0u, 3u, 5u, 7u, 32u}) {
        StreamFormat f(0x10);
        EXPECT_FALSE(f.setChannels(bad));
        EXPECT_EQ(f.value(), 0x10u);
    }
    // Anything but a single known code reads as 2 channels.
    for (uint64_t code : {0x00, 0x02, 0x03, 0x40, 0x80, 0x11})
        EXPECT_EQ(StreamFormat(code).channels(), 2u);
}

TEST(StreamFormatFields, SampleSizes) {
    struct Case {
        uint64_t bits;
        uint32_t bytes, sampleBits;
    };
    // Each word has 4 channels (0x04), so frameBytes is four times the sample bytes. DSD gives 1
    // bit (0x10000) or 4 bits (0x20000) and takes its bytes from the container code in bits 24-31:
    // 0x02 gives 4, 0x01 gives 2 and none gives 2. No code, two codes, DSD mixed with PCM, or the
    // unknown 0x8000 all fall back to 2 bytes and 16 bits.
    const Case cases[] = {
        {0x100, 1, 8},
        {0x200, 2, 16},
        {0x400, 3, 24},
        {0x800, 4, 32},
        {0x1000, 8, 64},
        {0x2000, 4, 32},
        {0x4000, 8, 64},
        {0x10000 | 0x2000000, 4, 1},
        {0x20000 | 0x2000000, 4, 4},
        {0x10000 | 0x1000000, 2, 1},
        {0x20000, 2, 4},
        {0, 2, 16},
        {0x300, 2, 16},
        {0x10100, 2, 16},
        {0x8000, 2, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        StreamFormat f(0x04 | c.bits);
        EXPECT_EQ(f.bytesPerSample(), c.bytes);
        EXPECT_EQ(f.bitsPerSample(), c.sampleBits);
        EXPECT_EQ(f.frameBytes(), c.bytes * 4);
    }
}

TEST(StreamFormatFields, BytesPerSecondIn64Bits) {
    StreamFormat f(0x08 | 0x400); // 6 channels, 24-bit
    ASSERT_TRUE(f.setRate(48000));
    // 6 channels x 3 bytes x 48000 = 864,000.
    EXPECT_EQ(f.bytesPerSecond(), 864000u);

    StreamFormat widest(0x20 | 0x4000); // 16 channels, 64-bit float
    ASSERT_TRUE(widest.setRate(196608000));
    // 16 x 8 x 196,608,000 = 25,165,824,000 is past the 32-bit range, so the product must be
    // computed in 64 bits.
    EXPECT_EQ(widest.bytesPerSecond(), 25165824000ull);
    EXPECT_EQ(widest.frameBytes(), 128u);

    // For DSD, bytesPerSecond counts the 1-bit sample size, not the 4-byte container, which would
    // give 22,579,200.
    StreamFormat dsd(kDsd64);
    EXPECT_EQ(dsd.bytesPerSecond(), 705600u); // 1 bit x 2 x 2,822,400 / 8
}

TEST(StreamFormatFields, SilenceBytes) {
    // LSB-first DSD reads 0x69 and MSB-first reads 0x96; 4-bit DSD with neither order bit also
    // reads 0x96, while integer PCM and the 0x2000 code read 0x00.
    EXPECT_EQ(StreamFormat(kDsd64).silenceByte(), 0x69);
    EXPECT_EQ(StreamFormat((kDsd64 & ~(1ull << 20)) | (1ull << 21)).silenceByte(), 0x96);
    EXPECT_EQ(StreamFormat(0x02 | 0x20000 | 0x2000000).silenceByte(), 0x96);
    EXPECT_EQ(StreamFormat(0x02 | 0x200 | (0x000Aull << 32)).silenceByte(), 0x00);
    EXPECT_EQ(StreamFormat(0x02 | 0x2000).silenceByte(), 0x00);
}

TEST(StreamFormatFields, FlagQueries) {
    struct Case {
        uint64_t pcm;
        bool p8, p16, p24, p32;
    };
    // Each single PCM code answers only its own query, while 0x2000 and the doubled 0x300 answer
    // none. The DSD bits 0x30000 are set in every word, and sampleFormat still returns just the
    // PCM bits.
    for (Case c : {Case{0x100, 1, 0, 0, 0}, Case{0x200, 0, 1, 0, 0}, Case{0x400, 0, 0, 1, 0},
                   Case{0x800, 0, 0, 0, 1}, Case{0x2000, 0, 0, 0, 0}, Case{0x300, 0, 0, 0, 0}}) {
        SCOPED_TRACE(c.pcm);
        StreamFormat f(c.pcm | 0x30000);
        EXPECT_EQ(f.isPcm8(), c.p8);
        EXPECT_EQ(f.isPcm16(), c.p16);
        EXPECT_EQ(f.isPcm24(), c.p24);
        EXPECT_EQ(f.isPcm32(), c.p32);
        EXPECT_EQ(f.isPcm8or16(), c.p8 || c.p16);
        EXPECT_EQ(f.isPcm24or32(), c.p24 || c.p32);
        EXPECT_EQ(f.sampleFormat(), c.pcm);
    }
    // Bits 20-23 are four independent flags, and each query sees only its own bit.
    for (int bit = 20; bit <= 23; ++bit) {
        StreamFormat f(1ull << bit);
        EXPECT_EQ(f.isLsbFirst(), bit == 20);
        EXPECT_EQ(f.isMsbFirst(), bit == 21);
        EXPECT_EQ(f.isLittle(), bit == 22);
        EXPECT_EQ(f.isBig(), bit == 23);
    }
    StreamFormat f(kDsd64);
    EXPECT_FALSE(f.isDirectStream());
    // The direct-stream flag is bit 55; setting and clearing it change no other bit.
    f.setDirectStream();
    EXPECT_TRUE(f.isDirectStream());
    EXPECT_EQ(f.value(), kDsd64 | (1ull << 55));
    f.clearDirectStream();
    EXPECT_EQ(f.value(), kDsd64);
}

TEST(StreamFormatMask, FirstMatchInOrder) {
    struct Case {
        uint64_t mask;
        uint32_t minCh, maxCh, minBits, maxBits, minBase, maxBase, minMul, maxMul, maxFrame;
        bool pcm, dsd;
    };
    // In a mask, the min and max queries take the lowest and highest value per group. For example,
    // 1 << 41 is multiplier bit 9 (x64), 1 << 47 is x4096, and base bits 0x5 are codes 1 and 4
    // (8000 and 48000). In these cases maxFrameBytes equals maxChannels times the widest PCM
    // sample's bytes (16 x 8 = 128, 4 x 3 = 12); a DSD-only mask gives 0, and a mask with no rate
    // bits gives 0 rates.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false, false},
        // 2, 6 and 8 channels; 16-bit and float32; 44.1 and 48 kHz x1..x4.
        {0x02 | 0x08 | 0x10 | 0x200 | 0x2000 | (0x6ull << 32) | (0x7ull << 35), 2, 8, 16, 32, 44100, 48000, 1,
         4, 32, true, false},
        // 1 and 16 channels; 1-bit DSD, int8, int64; 8 kHz and 48 kHz; x64 and x4096.
        {0x01 | 0x20 | 0x10000 | 0x100 | 0x1000 | (0x5ull << 32) | (1ull << 41) | (1ull << 47), 1, 16, 1, 64,
         8000, 48000, 64, 4096, 128, true, true},
        // 4 channels; 4-bit DSD and 24-bit; 44.1 kHz x2 only.
        {0x04 | 0x20000 | 0x400 | (0x2ull << 32) | (1ull << 36), 4, 4, 4, 24, 44100, 44100, 2, 2, 12, true,
         true},
        // DSD only: the widest sample is 1 bit.
        {0x02 | 0x10000, 2, 2, 1, 1, 0, 0, 0, 0, 0, false, true},
        // int32 and float64.
        {0x04 | 0x800 | 0x4000, 4, 4, 32, 64, 0, 0, 0, 0, 32, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        StreamFormat m(c.mask);
        EXPECT_EQ(m.minChannels(), c.minCh);
        EXPECT_EQ(m.maxChannels(), c.maxCh);
        EXPECT_EQ(m.minSampleBits(), c.minBits);
        EXPECT_EQ(m.maxSampleBits(), c.maxBits);
        EXPECT_EQ(m.minBaseRate(), c.minBase);
        EXPECT_EQ(m.maxBaseRate(), c.maxBase);
        EXPECT_EQ(m.minMultiplier(), c.minMul);
        EXPECT_EQ(m.maxMultiplier(), c.maxMul);
        EXPECT_EQ(m.maxFrameBytes(), c.maxFrame);
        EXPECT_EQ(m.hasPcm(), c.pcm);
        EXPECT_EQ(m.hasDsd(), c.dsd);
    }
}

TEST(StreamFormatValidity, Cases) {
    const uint64_t pcm16 = 0x02 | 0x200 | (0x000Aull << 32);
    struct Case {
        uint64_t word;
        bool valid;
    };
    // A PCM word needs exactly one known channel code and one PCM code, with no DSD bit and no
    // container code; its rate is not checked. A DSD word needs one DSD kind, container 0x02,
    // exactly one bit order, exactly one word order and no PCM bit. Its rate must also be high
    // enough: 44100 x 32 fails while 48000 x 64 passes.
    const Case cases[] = {
        {pcm16, true},
        {0x20 | 0x4000, true},              // the rate of PCM is not tested
        {pcm16 | (1ull << 20), false},      // PCM with a DSD bit
        {pcm16 | 0x1000000, false},         // PCM with a container code
        {(pcm16 & ~0xFFull) | 0x03, false}, // two channel bits
        {(pcm16 & ~0xFFull), false},        // no channel bit
        {(pcm16 & ~0xFFull) | 0x40, false}, // unknown channel code
        {pcm16 | 0x100, false},             // two sample formats
        {0x02 | (0x000Aull << 32), false},  // no sample format
        {kDsd64, true},
        {(kDsd64 & ~0x10000ull) | 0x20000, true},                         // 4-bit DSD
        {(kDsd64 & ~0xFF000000ull) | 0x1000000, false},                   // container 0x01
        {kDsd64 | (1ull << 21), false},                                   // both bit orders
        {kDsd64 & ~(1ull << 20), false},                                  // no bit order
        {kDsd64 | (1ull << 23), false},                                   // both word orders
        {kDsd64 & ~(1ull << 22), false},                                  // no word order
        {(kDsd64 & ~StreamFormat::kRateMask) | (0x0102ull << 32), false}, // 1,411,200 Hz is too slow
        {(kDsd64 & ~StreamFormat::kRateMask) | (0x0204ull << 32), true},  // 3,072,000 Hz
        {kDsd64 | 0x200, false},                                          // DSD with a PCM bit
        {kDsd64 | 0x30000, false},                                        // both DSD kinds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(StreamFormat(c.word).isValid(), c.valid);
    }
}

// The frame is 2 channels x 4-byte container = 8 bytes, even though each sample is 1 bit.
TEST(StreamFormatValidity, DsdExample) {
    StreamFormat f(kDsd64);
    EXPECT_TRUE(f.isValid());
    EXPECT_EQ(f.rate(), 2822400u);
    EXPECT_EQ(f.bytesPerSample(), 4u);
    EXPECT_EQ(f.bitsPerSample(), 1u);
    EXPECT_EQ(f.frameBytes(), 8u);
    EXPECT_EQ(f.silenceByte(), 0x69);
    EXPECT_TRUE(f.hasDsd());
    EXPECT_FALSE(f.hasPcm());
}

TEST(StreamFormatChanges, SetSampleFormatAndMerge) {
    StreamFormat f(0x02 | 0x200 | (0x000Aull << 32));
    // setSampleFormat swaps only the PCM code, 0x200 for 0x800, and keeps the channel and rate
    // bits.
    f.setSampleFormat(0x800);
    EXPECT_EQ(f.value(), 0x02 | 0x800 | (0x000Aull << 32));

    // Each group the other word sets replaces ours; empty groups keep ours.
    StreamFormat g(0x02 | 0x200 | (0x000Aull << 32));
    EXPECT_TRUE(g.merge(StreamFormat(0x10)));
    EXPECT_EQ(g.value(), 0x10 | 0x200 | (0x000Aull << 32));
    EXPECT_TRUE(g.merge(StreamFormat(0x0012ull << 32)));
    EXPECT_EQ(g.value(), 0x10 | 0x200 | (0x0012ull << 32));
    // kDsd64 & 0xFFFFFF00 keeps only bits 8-31. Merging it drops our PCM code 0x200, so PCM and
    // DSD bits behave as one group here, while our rate 0x12 stays because those bits are zero in
    // the other word.
    EXPECT_TRUE(g.merge(StreamFormat(kDsd64 & 0xFFFFFF00ull)));
    EXPECT_EQ(g.value(), 0x10 | (kDsd64 & 0xFFFFFF00ull) | (0x0012ull << 32));
    const uint64_t before = g.value();
    // An all-zero word changes nothing, and merge returns false.
    EXPECT_FALSE(g.merge(StreamFormat(0)));
    EXPECT_EQ(g.value(), before);
    // Bits above 47 are no group: nothing changes, but the word was not empty.
    EXPECT_TRUE(g.merge(StreamFormat(1ull << 55)));
    EXPECT_EQ(g.value(), before);
}

TEST(StreamFormatChanges, ConnectMarkerAndLatency) {
    struct Case {
        uint64_t sample;
        uint64_t marker;
    };
    // connectMarker rewrites bits 8-31 and keeps channels and rate. It puts a marker in bits 8-15
    // chosen by the sample kind: 0x200 for 0x2000 and 0x4000, 0x100 for the integer PCM codes,
    // 0x800 for either DSD kind and 0x400 when none is set. Its argument goes in bits 16-31.
    const Case cases[] = {
        {0x2000, 0x200},  {0x4000, 0x200}, {0x100, 0x100},  {0x200, 0x100},
        {0x400, 0x100},   {0x800, 0x100},  {0x1000, 0x100}, {0x10000 | (1ull << 20) | 0x2000000, 0x800},
        {0x20000, 0x800}, {0, 0x400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        StreamFormat f(0x02 | c.sample | (0x0202ull << 32));
        f.connectMarker(0xBEEF);
        EXPECT_EQ(f.value(), 0x02 | c.marker | (0xBEEFull << 16) | (0x0202ull << 32));
        EXPECT_EQ(f.latencyField(), 0xBEEF);
    }
    StreamFormat f(kDsd64);
    // The latency field occupies bits 16-31, so setting it overwrites kDsd64's DSD, order and
    // container bits.
    f.setLatencyField(0x1234);
    EXPECT_EQ(f.latencyField(), 0x1234);
    EXPECT_EQ(f.value(), (kDsd64 & ~0xFFFF0000ull) | 0x12340000ull);
}

} // namespace
