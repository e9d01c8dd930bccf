/*
 * Decides whether the sink can take the host's stream format unchanged. If it can't, and the host
 * sends 1-bit or 4-bit DSD in a 32-bit container, it picks a new bit order and byte order along
 * with the copy kernel to use. sinkSupportsFormat tests a format word against the sink's PCM mask
 * or against its LSB-first and MSB-first DSD masks. selectDsdConversion first tries the host word
 * as it is, then asks choose for a layout and rebuilds the word from it. The rebuilt word must
 * pass the same support test before it is accepted. The result is a DsdConversion that holds the
 * kernel, the rebuilt word and the host word.
 */
#include "quorvel/sync/DsdConversion.h"

#include "quorvel/sync/StreamFormat.h"

#include "vorpa/LogLine.h"

namespace QUORVEL {

namespace {

using F = StreamFormat;
constexpr uint64_t kPcmField = F::kPcmMask;
constexpr uint64_t kDsdKindField = F::kDsdMask;
constexpr uint64_t kSampleField = F::kSampleKindMask;
constexpr uint64_t kLayoutField = F::kSampleFieldsMask; // sample kind, bit order, byte order, container
constexpr uint64_t kDsd1 = F::kDsd1;
constexpr uint64_t kDsd4 = F::kDsd4;
constexpr uint64_t kLsbFirst = F::kLsbFirst;
constexpr uint64_t kMsbFirst = F::kMsbFirst;
constexpr uint64_t kLittle = F::kLittle;
constexpr uint64_t kBig = F::kBig;
constexpr uint64_t kContainerField = F::kContainerMask;
constexpr uint64_t kContainer32 = F::kContainer32;

// True when the format sets no bit outside the mask, so a zero format passes any mask and a zero
// mask passes only a zero format.
bool within(uint64_t format, uint64_t mask) {
    return (format & ~mask) == 0;
}

// One outcome of choose: the bit-order bit and byte-order bit to put into the new word, the kernel
// to copy with, and the text logged for it.
struct Choice {
    uint64_t bitOrder;
    uint64_t byteOrder;
    CopyKernel kernel;
    const char* text;
};

// The host layout and the sink's masks decide the new layout. First choice: keep the bit
// order and swap the bytes; else move to the other bit order, preferring the byte order that
// keeps byte positions (a per-byte bit reversal) and falling back to reversing the whole word.
bool choose(bool lsbFirst, bool little, const SinkFormatMasks& m, Choice& c) {
    // A bit order counts as usable only when its DSD mask offers the 32-bit container, because the
    // host word is already known to use that container.
    const bool lsb32 = (m.dsdLsb & kContainer32) != 0;
    const bool msb32 = (m.dsdMsb & kContainer32) != 0;
    if (lsbFirst) {
        if (lsb32) {
            c = little ? Choice{kLsbFirst, kBig, copySwap, "DSD COVERT LSB little -> LSB Big"}
                       : Choice{kLsbFirst, kLittle, copySwap, "DSD COVERT LSB Big -> LSB little"};
        } else if (!msb32) {
            // Neither bit order offers 32-bit containers, so no conversion exists and c is left
            // untouched.
            return false;
        } else if (little) {
            // Example: the host is LSB-first little-endian and the sink's LSB mask lacks 32-bit
            // containers. If the MSB mask has kBig, the result is MSB big with copyReverse;
            // otherwise it is MSB little with copySwapReverse.
            c = (m.dsdMsb & kBig)
                    ? Choice{kMsbFirst, kBig, copyReverse, "DSD COVERT LSB little -> MSB Big"}
                    : Choice{kMsbFirst, kLittle, copySwapReverse, "DSD COVERT LSB little -> MSB little"};
        } else {
            c = (m.dsdMsb & kLittle)
                    ? Choice{kMsbFirst, kLittle, copyReverse, "DSD COVERT LSB Big -> MSB little"}
                    : Choice{kMsbFirst, kBig, copySwapReverse, "DSD COVERT LSB Big -> MSB Big"};
        }
    } else {
        // This branch mirrors the LSB branch with the two bit orders exchanged; a host word
        // without kLsbFirst lands here.
        if (msb32) {
            c = little ? Choice{kMsbFirst, kBig, copySwap, "DSD COVERT MSB littele -> MSB Big"}
                       : Choice{kMsbFirst, kLittle, copySwap, "DSD COVERT MSB Big -> MSB littele"};
        } else if (!lsb32) {
            return false;
        } else if (little) {
            c = (m.dsdLsb & kBig)
                    ? Choice{kLsbFirst, kBig, copyReverse, "DSD COVERT MSB littele -> LSB Big"}
                    : Choice{kLsbFirst, kLittle, copySwapReverse, "DSD COVERT MSB littele -> LSB littele"};
        } else {
            c = (m.dsdLsb & kLittle)
                    ? Choice{kLsbFirst, kLittle, copyReverse, "DSD COVERT MSB Big -> LSB littele"}
                    : Choice{kLsbFirst, kBig, copySwapReverse, "DSD COVERT MSB Big -> LSB Big"};
        }
    }
    return true;
}

} // namespace

// A word with a PCM bit is checked against the PCM mask alone, even if DSD bits are also set. A
// DSD word is checked against the mask of its bit order. A word with neither kind of bit is
// refused.
bool sinkSupportsFormat(uint64_t format, const SinkFormatMasks& masks) {
    if (format & kPcmField) return within(format, masks.pcm);
    if (format & kDsdKindField) {
        // LSB is tested first, so a word with both bit orders set is checked against the LSB mask
        // only. A word with no bit order must fit the two DSD masks merged.
        if (format & kLsbFirst) return within(format, masks.dsdLsb);
        if (format & kMsbFirst) return within(format, masks.dsdMsb);
        return within(format, masks.dsdLsb | masks.dsdMsb);
    }
    return false;
}

bool selectDsdConversion(uint64_t hostFormat, const SinkFormatMasks& masks, DsdConversion& out) {
    const uint64_t h = hostFormat;
    // A supported host word needs no rewrite: the kernel is copyPlain and the host word fills both
    // format slots.
    if (sinkSupportsFormat(h, masks)) {
        out = DsdConversion{copyPlain, h, h};
        return true;
    }
    // Only 1-bit or 4-bit DSD in a 32-bit container is converted. A DSD mask must offer 1-bit DSD,
    // because the rebuilt word is always 1-bit, even for a 4-bit host.
    const uint64_t sample = h & kSampleField;
    if (sample != kDsd1 && sample != kDsd4) return false;
    if (((masks.dsdLsb | masks.dsdMsb) & kDsd1) == 0) return false;
    if ((h & kContainerField) != kContainer32) return false;

    Choice c{};
    // A host word without kLsbFirst is treated as MSB-first, and one without kLittle as
    // big-endian.
    if (!choose((h & kLsbFirst) != 0, (h & kLittle) != 0, masks, c)) return false;
    // Every bit outside the layout field is kept; the layout becomes 1-bit DSD with the chosen
    // orders and the 32-bit container.
    const uint64_t n = (h & ~kLayoutField) | kDsd1 | c.bitOrder | c.byteOrder | kContainer32;
    // The choice is logged before the final check, so a logged conversion can still be refused.
    LogLine(6) << c.text;
    // This second test also checks the kept channel and rate bits against the chosen DSD mask.
    if (!sinkSupportsFormat(n, masks)) return false;
    out = DsdConversion{c.kernel, n, h};
    return true;
}

} // namespace QUORVEL
