// The 64-bit stream format word: one description of an audio stream for the driver's
// current format, the format sent to a target and a sink's support masks.
//
// The word is made of one-hot bit fields, so a support mask is the OR of the formats a
// sink accepts, and a format fits a mask when all its bits lie in the mask.
//
//   bits  0-7   channel code      0x01 1 ch, 0x02 2, 0x04 4, 0x08 6, 0x10 8, 0x20 16
//   bits  8-15  PCM sample format 0x100 int8, 0x200 int16, 0x400 int24, 0x800 int32,
//                                 0x1000 int64, 0x2000 float32, 0x4000 float64
//   bits 16-19  DSD sample kind   0x10000 1-bit DSD, 0x20000 4 bits per sample
//   bits 20-21  DSD bit order     0x100000 LSB first, 0x200000 MSB first
//   bits 22-23  DSD word order    0x400000 little endian, 0x800000 big endian
//   bits 24-31  DSD container     0x02 (0x2000000) 32-bit words, anything else 16-bit units
//   bits 32-34  base rate code    1 = 8,000 Hz, 2 = 44,100 Hz, 4 = 48,000 Hz
//   bits 35-47  rate multiplier   one-hot: bit 35 x1, bit 36 x2, ... bit 47 x4096
//   bit  55     direct-stream flag
//
// In the pre-connect word bits 16-31 carry the latency instead (latencyField /
// setLatencyField, connectMarker).
//
// Rates are 44,100 x 2^k and 48,000 x 2^k for k = 0..12 (up to 196,608,000 Hz) plus
// 8,000 Hz. The 8,000 Hz word has a base rate but no multiplier, so rate() is 0 for it;
// stream computations treat a rate of 0 as "not streamable". Byte rates are 64-bit: the
// widest formats move more than 2^32 bytes per second.
#pragma once

#include <cstdint>

namespace QUORVEL {

class StreamFormat {
  public:
    // Field masks and single values, for code that builds or tests words directly.
    static constexpr uint64_t kChannelMask = 0xFFull;
    static constexpr uint64_t kPcmMask = 0xFF00ull;              // bits 8-15
    static constexpr uint64_t kDsdMask = 0xF0000ull;             // bits 16-19
    static constexpr uint64_t kSampleKindMask = 0xFFF00ull;      // bits 8-19
    static constexpr uint64_t kSampleFieldsMask = 0xFFFFFF00ull; // bits 8-31
    static constexpr uint64_t kLatencyMask = 0xFFFF0000ull;      // bits 16-31
    static constexpr uint64_t kContainerMask = 0xFF000000ull;    // bits 24-31
    static constexpr uint64_t kBaseRateMask = 0x7ull << 32;
    static constexpr uint64_t kMultiplierMask = 0x1FFFull << 35;
    static constexpr uint64_t kRateMask = 0xFFFFull << 32; // bits 32-47

    static constexpr uint64_t kPcm8 = 0x100, kPcm16 = 0x200, kPcm24 = 0x400, kPcm32 = 0x800;
    static constexpr uint64_t kPcm64 = 0x1000, kFloat32 = 0x2000, kFloat64 = 0x4000;
    static constexpr uint64_t kDsd1 = 0x10000, kDsd4 = 0x20000;
    static constexpr uint64_t kLsbFirst = 1ull << 20, kMsbFirst = 1ull << 21;
    static constexpr uint64_t kLittle = 1ull << 22, kBig = 1ull << 23;
    static constexpr uint64_t kContainer32 = 0x02ull << 24;
    static constexpr uint64_t kBase8000 = 1ull << 32, kBase44100 = 1ull << 33, kBase48000 = 1ull << 34;
    static constexpr int kMultiplierShift = 35;
    static constexpr uint64_t kDirectStream = 1ull << 55;

    constexpr StreamFormat() = default;
    constexpr explicit StreamFormat(uint64_t word) : word_(word) {}

    constexpr uint64_t value() const { return word_; }
    constexpr void setValue(uint64_t word) { word_ = word; }
    constexpr bool operator==(const StreamFormat&) const = default;

    // ---- Queries of one format ----

    // Channel count by the channel code: 1, 4, 6, 8, 16; anything else (2 included) -> 2.
    uint32_t channels() const;
    // Bytes per sample: PCM 1, 2, 3, 4, 8, 4 (float32), 8 (float64); DSD 4 in 32-bit
    // containers, else 2; anything else 2.
    uint32_t bytesPerSample() const;
    // Bits per sample: PCM 8, 16, 24, 32, 64, 32, 64; DSD 1 or 4; anything else 16.
    uint32_t bitsPerSample() const;
    // 8,000 (code 1 without a multiplier bit), 44,100 (code 2), 48,000 (code 4); else 0.
    uint32_t baseRate() const;
    // 1, 2, 4 ... 4096 when exactly one multiplier bit is set; else 0.
    uint32_t multiplier() const;
    // 44,100 or 48,000 times the multiplier; 0 for the 8,000 Hz code, for no or several
    // multiplier bits and for other base codes.
    uint32_t rate() const;
    // bytesPerSample() x channels().
    uint32_t frameBytes() const;
    // bitsPerSample() x channels() x rate() / 8, in 64 bits.
    uint64_t bytesPerSecond() const;
    // Byte value of silence: DSD 0x69 when LSB first, else 0x96; PCM (and anything else) 0x00.
    uint8_t silenceByte() const;

    constexpr bool isPcm8() const { return (word_ & kPcmMask) == kPcm8; }
    constexpr bool isPcm16() const { return (word_ & kPcmMask) == kPcm16; }
    constexpr bool isPcm24() const { return (word_ & kPcmMask) == kPcm24; }
    constexpr bool isPcm32() const { return (word_ & kPcmMask) == kPcm32; }
    constexpr bool isPcm8or16() const { return isPcm8() || isPcm16(); }
    constexpr bool isPcm24or32() const { return isPcm24() || isPcm32(); }
    constexpr bool isLsbFirst() const { return (word_ & kLsbFirst) != 0; }
    constexpr bool isMsbFirst() const { return (word_ & kMsbFirst) != 0; }
    constexpr bool isLittle() const { return (word_ & kLittle) != 0; }
    constexpr bool isBig() const { return (word_ & kBig) != 0; }
    // Bits 8-15 in place (0x100 ... 0x4000 for a single PCM format).
    constexpr uint32_t sampleFormat() const { return static_cast<uint32_t>(word_ & kPcmMask); }
    constexpr bool isDirectStream() const { return (word_ & kDirectStream) != 0; }

    // Channel code 0x01/0x02/0x04/0x08/0x10/0x20 exactly; a PCM format with bits 20-31
    // clear (any rate); or a DSD format with one bit order, one word order, 32-bit
    // containers and a rate of at least 2,822,400 Hz.
    bool isValid() const;

    // ---- Queries of a support mask (several bits per field); 0 when the field is empty ----

    uint32_t minChannels() const;   // first of 1, 2, 4, 6, 8, 16
    uint32_t maxChannels() const;   // first of 16, 8, 6, 4, 2, 1
    uint32_t minSampleBits() const; // DSD1 1, DSD4 4, 8, 16, 24, 32 (int or float), 64
    uint32_t maxSampleBits() const; // 64 (int or float), 32, 24, 16, 8, DSD4 4, DSD1 1
    uint32_t minBaseRate() const;   // 8,000, 44,100, 48,000
    uint32_t maxBaseRate() const;   // 48,000, 44,100, 8,000
    uint32_t minMultiplier() const; // lowest multiplier bit as 1..4096
    uint32_t maxMultiplier() const; // highest multiplier bit as 1..4096
    // maxSampleBits() x maxChannels() / 8.
    uint32_t maxFrameBytes() const;
    constexpr bool hasPcm() const { return (word_ & kPcmMask) != 0; }
    constexpr bool hasDsd() const { return (word_ & kDsdMask) != 0; }

    // ---- Changes ----

    // Bits 32-47 := the table entry of the rate; false and no change for any other rate.
    bool setRate(uint32_t hz);
    // Channel code for 1, 2, 4, 6, 8 or 16 channels; false and no change for other counts.
    bool setChannels(uint32_t count);
    // Bits 8-15 := the given one-hot value (0x100 ... 0x4000, in place).
    void setSampleFormat(uint32_t bits);
    // Each group that `other` sets (channel code bits 0-7, sample fields bits 8-31, rate
    // bits 32-47) replaces this word's group; false when `other` is 0.
    bool merge(StreamFormat other);
    // The pre-connect form: bits 8-15 := 0x200 for float PCM, 0x100 for other PCM, 0x800
    // for DSD, 0x400 otherwise; bits 16-31 := latency.
    void connectMarker(uint16_t latency);
    // Bits 16-31 as a 16-bit value (the latency of a pre-connect word).
    constexpr uint16_t latencyField() const { return static_cast<uint16_t>((word_ & kLatencyMask) >> 16); }
    constexpr void setLatencyField(uint16_t latency) {
        word_ = (word_ & ~kLatencyMask) | (static_cast<uint64_t>(latency) << 16);
    }
    constexpr void setDirectStream() { word_ |= kDirectStream; }
    constexpr void clearDirectStream() { word_ &= ~kDirectStream; }

  private:
    uint64_t word_ = 0;
};

} // namespace QUORVEL
