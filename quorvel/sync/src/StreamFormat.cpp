/*
 * Reads and edits one 64-bit format word. The word holds channel code bits, sample-kind bits with
 * DSD bit order, byte order and container, and rate bits made of a base code at bit 32 and up plus
 * a power-of-two multiplier. The plain getters decode the word as one chosen format. The min and
 * max getters read it as a mask that may set many bits, and return the smallest or largest value
 * offered. The setters rewrite one field group and keep the rest. merge copies each group that the
 * other word sets. connectMarker swaps the PCM field for a marker and stores a latency.
 */
#include "quorvel/sync/StreamFormat.h"

#include <initializer_list>

namespace QUORVEL {

namespace {

constexpr uint32_t kDsdMinRate = 2822400;

uint32_t sampleKind(uint64_t word) {
    // The cast keeps only the low 32 bits of the masked word.
    return static_cast<uint32_t>(word & StreamFormat::kSampleKindMask);
}

// Rate bits 32-47 of a base code and a multiplier exponent.
constexpr uint64_t rateBits(uint64_t base, int exponent) {
    // Example: rateBits(kBase44100, 2) sets the 44100 base plus the multiplier bit for 4.
    return base | (1ull << (StreamFormat::kMultiplierShift + exponent));
}

// Channel code bit i stands for kChannelCounts[i] channels.
constexpr uint32_t kChannelCounts[6] = {1, 2, 4, 6, 8, 16};

} // namespace

uint32_t StreamFormat::channels() const {
    // Reads the channel code as a single value, so a word with no channel bit, several channel
    // bits or code 0x02 gives 2.
    switch (word_ & kChannelMask) {
    case 0x01:
        return 1;
    case 0x04:
        return 4;
    case 0x08:
        return 6;
    case 0x10:
        return 8;
    case 0x20:
        return 16;
    default:
        return 2;
    }
}

uint32_t StreamFormat::bytesPerSample() const {
    switch (sampleKind(word_)) {
    case kPcm8:
        return 1;
    case kPcm16:
        return 2;
    case kPcm24:
        return 3;
    case kPcm32:
    case kFloat32:
        return 4;
    case kPcm64:
    case kFloat64:
        return 8;
    case kDsd1:
    case kDsd4:
        // DSD takes 4 bytes per sample in a 32-bit container and 2 otherwise; unknown kinds also
        // count as 2.
        return (word_ & kContainerMask) == kContainer32 ? 4 : 2;
    default:
        return 2;
    }
}

uint32_t StreamFormat::bitsPerSample() const {
    switch (sampleKind(word_)) {
    case kPcm8:
        return 8;
    case kPcm16:
        return 16;
    case kPcm24:
        return 24;
    case kPcm32:
    case kFloat32:
        return 32;
    case kPcm64:
    case kFloat64:
        return 64;
    case kDsd1:
        return 1;
    case kDsd4:
        return 4;
    default:
        return 16;
    }
}

uint32_t StreamFormat::baseRate() const {
    switch ((word_ & kBaseRateMask) >> 32) {
    case 1:
        // Base code 1 gives 8000 only when no multiplier bit is set; with any multiplier bit it
        // gives 0.
        return (word_ & kMultiplierMask) == 0 ? 8000 : 0;
    case 2:
        return 44100;
    case 4:
        return 48000;
    default:
        return 0;
    }
}

uint32_t StreamFormat::multiplier() const {
    const uint64_t bits = (word_ & kMultiplierMask) >> kMultiplierShift;
    // Only exactly one multiplier bit yields a value; no bits or several bits give 0. Example:
    // bits 0b100 give 4.
    if (bits == 0 || (bits & (bits - 1)) != 0) return 0;
    return static_cast<uint32_t>(bits);
}

uint32_t StreamFormat::rate() const {
    const uint64_t code = (word_ & kBaseRateMask) >> 32;
    // Only the 44100 and 48000 bases yield a rate, so an 8000 word has a rate of 0 here.
    if (code != 2 && code != 4) return 0;
    // 48,000 x 4096 = 196,608,000 still fits 32 bits; the product is formed in 64.
    return static_cast<uint32_t>(static_cast<uint64_t>(baseRate()) * multiplier());
}

uint32_t StreamFormat::frameBytes() const {
    return bytesPerSample() * channels();
}

uint64_t StreamFormat::bytesPerSecond() const {
    // Uses bit width rather than container bytes. Example: 1-bit DSD stereo at 2822400 gives 1 × 2
    // × 2822400 / 8 = 705600 bytes per second.
    return static_cast<uint64_t>(bitsPerSample()) * channels() * rate() / 8;
}

uint8_t StreamFormat::silenceByte() const {
    // Float formats fall through to 0x00 as well; only DSD depends on bit order.
    if (hasDsd()) return isLsbFirst() ? 0x69 : 0x96;
    return 0x00;
}

bool StreamFormat::isValid() const {
    switch (word_ & kChannelMask) {
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x08:
    case 0x10:
    case 0x20:
        break;
    default:
        return false;
    }
    switch (sampleKind(word_)) {
    case kPcm8:
    case kPcm16:
    case kPcm24:
    case kPcm32:
    case kPcm64:
    case kFloat32:
    case kFloat64:
        // PCM words must leave bits 20 to 31 clear, and their rate is not checked.
        return (word_ & 0xFFF00000ull) == 0;
    case kDsd1:
    case kDsd4: {
        // DSD needs exactly one bit order, exactly one byte order, a 32-bit container and a rate
        // of at least kDsdMinRate. Example: 44100 × 64 = 2822400 passes, while × 32 fails.
        const bool oneBitOrder = isLsbFirst() != isMsbFirst();
        const bool oneWordOrder = isLittle() != isBig();
        return oneBitOrder && oneWordOrder && (word_ & kContainerMask) == kContainer32 &&
               rate() >= kDsdMinRate;
    }
    default:
        return false;
    }
}

uint32_t StreamFormat::minChannels() const {
    // The lowest set channel bit wins. Example: a mask 0b110 gives 2.
    for (int i = 0; i < 6; ++i)
        if (word_ & (1ull << i)) return kChannelCounts[i];
    return 0;
}

uint32_t StreamFormat::maxChannels() const {
    for (int i = 5; i >= 0; --i)
        if (word_ & (1ull << i)) return kChannelCounts[i];
    return 0;
}

uint32_t StreamFormat::minSampleBits() const {
    // The checks run by bit width rather than bit position, so the narrowest kind present wins.
    if (word_ & kDsd1) return 1;
    if (word_ & kDsd4) return 4;
    if (word_ & kPcm8) return 8;
    if (word_ & kPcm16) return 16;
    if (word_ & kPcm24) return 24;
    if (word_ & (kPcm32 | kFloat32)) return 32;
    if (word_ & (kPcm64 | kFloat64)) return 64;
    return 0;
}

uint32_t StreamFormat::maxSampleBits() const {
    if (word_ & (kFloat64 | kPcm64)) return 64;
    if (word_ & (kFloat32 | kPcm32)) return 32;
    if (word_ & kPcm24) return 24;
    if (word_ & kPcm16) return 16;
    if (word_ & kPcm8) return 8;
    if (word_ & kDsd4) return 4;
    if (word_ & kDsd1) return 1;
    return 0;
}

uint32_t StreamFormat::minBaseRate() const {
    if (word_ & kBase8000) return 8000;
    if (word_ & kBase44100) return 44100;
    if (word_ & kBase48000) return 48000;
    return 0;
}

uint32_t StreamFormat::maxBaseRate() const {
    if (word_ & kBase48000) return 48000;
    if (word_ & kBase44100) return 44100;
    if (word_ & kBase8000) return 8000;
    return 0;
}

uint32_t StreamFormat::minMultiplier() const {
    // Exponents 0 to 12 give multipliers 1 to 4096.
    for (int k = 0; k <= 12; ++k)
        if (word_ & (1ull << (kMultiplierShift + k))) return 1u << k;
    return 0;
}

uint32_t StreamFormat::maxMultiplier() const {
    for (int k = 12; k >= 0; --k)
        if (word_ & (1ull << (kMultiplierShift + k))) return 1u << k;
    return 0;
}

uint32_t StreamFormat::maxFrameBytes() const {
    // Multiplies the widest sample by the most channels, even when no single format in the mask
    // pairs them.
    return maxSampleBits() * maxChannels() / 8;
}

// Accepts only 8000, or 44100 or 48000 times 2^k for k up to 12. Example: 176400 = 44100 << 2 sets
// the 44100 base with multiplier 4. Any other value leaves the word untouched and returns false.
bool StreamFormat::setRate(uint32_t hz) {
    uint64_t bits = 0;
    if (hz == 8000) {
        bits = kBase8000;
    } else {
        // At each k, 44100 is tried before 48000, and the loop stops at the first match.
        for (int k = 0; k <= 12 && bits == 0; ++k) {
            if (hz == (44100u << k))
                bits = rateBits(kBase44100, k);
            else if (hz == (48000u << k))
                bits = rateBits(kBase48000, k);
        }
        if (bits == 0) return false;
    }
    // The whole rate group is replaced, which clears any earlier base or multiplier bits.
    word_ = (word_ & ~kRateMask) | bits;
    return true;
}

bool StreamFormat::setChannels(uint32_t count) {
    for (int i = 0; i < 6; ++i) {
        if (kChannelCounts[i] == count) {
            word_ = (word_ & ~kChannelMask) | (1ull << i);
            return true;
        }
    }
    return false;
}

void StreamFormat::setSampleFormat(uint32_t bits) {
    // Only bits inside the PCM mask are taken from bits; DSD and other fields keep their values.
    word_ = (word_ & ~kPcmMask) | (bits & kPcmMask);
}

bool StreamFormat::merge(StreamFormat other) {
    const uint64_t o = other.word_;
    // A zero word changes nothing and returns false. Otherwise each group is copied only if other
    // sets some bit in it, so empty groups keep this word's bits.
    if (o == 0) return false;
    for (uint64_t group : {kChannelMask, kSampleFieldsMask, kRateMask})
        if (o & group) word_ = (word_ & ~group) | (o & group);
    return true;
}

// Replaces the PCM field with a marker chosen by the current kind (float, other PCM, DSD or none),
// then stores the latency; the DSD bits stay as they are.
void StreamFormat::connectMarker(uint16_t latency) {
    const uint64_t pcm = word_ & kPcmMask;
    const uint64_t dsd = word_ & kDsdMask;
    uint64_t marker;
    if (pcm == kFloat32 || pcm == kFloat64)
        marker = kPcm16;
    else if (pcm != 0)
        marker = kPcm8;
    else if (dsd == kDsd1 || dsd == kDsd4)
        marker = kPcm32;
    else
        marker = kPcm24;
    word_ = (word_ & ~kPcmMask) | marker;
    setLatencyField(latency);
}

} // namespace QUORVEL
