/*
 * Provides the float sign-flip kernels, the choice of kernel for a polarity and the silence byte
 * for each format and polarity. Float PCM is recognised by an exact match of its PCM field. Any
 * other format takes its inverted kernel from kernelForPolarity.
 */
#include "PolarityKernel.h"

#include "quorvel/sync/StreamFormat.h"

#include <cstring>

namespace QUORVEL {

namespace {

// True only when the PCM field equals exactly one float kind; a field with extra PCM bits does not
// count as float.
bool isFloatPcm(uint64_t format) {
    const uint64_t f = format & StreamFormat::kPcmMask;
    return f == StreamFormat::kFloat32 || f == StreamFormat::kFloat64;
}

} // namespace

void copyFloat32SignFlip(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t i = 0;
    // Each sample is read through memcpy, so neither pointer needs alignment. Example: 10 bytes
    // flip two samples and copy the last 2 bytes unchanged.
    for (; i + 4 <= bytes; i += 4) {
        uint32_t w;
        std::memcpy(&w, src + i, 4);
        // Only the top bit of the word, read in host byte order, is flipped.
        w ^= 0x80000000u;
        std::memcpy(dst + i, &w, 4);
    }
    if (i < bytes) std::memcpy(dst + i, src + i, bytes - i);
}

void copyFloat64SignFlip(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= 0x8000000000000000ull;
        std::memcpy(dst + i, &w, 8);
    }
    if (i < bytes) std::memcpy(dst + i, src + i, bytes - i);
}

CopyKernel polarityKernel(CopyKernel base, bool inverted, uint64_t sessionFormat) {
    if (isFloatPcm(sessionFormat)) {
        // For float PCM the base kernel is ignored, and non-inverted play always uses copyPlain.
        if (!inverted) return copyPlain;
        return (sessionFormat & StreamFormat::kPcmMask) == StreamFormat::kFloat32 ? copyFloat32SignFlip
                                                                                  : copyFloat64SignFlip;
    }
    return kernelForPolarity(base, inverted);
}

uint8_t silenceByteFor(uint64_t format, bool inverted) {
    if (format & StreamFormat::kDsdMask) {
        const bool lsb = (format & StreamFormat::kLsbFirst) != 0;
        // Inverting DSD swaps the two silence bytes, so inverted LSB-first silence equals normal
        // MSB-first silence.
        return inverted ? (lsb ? 0x96 : 0x69) : (lsb ? 0x69 : 0x96);
    }
    if (isFloatPcm(format)) return 0x00;
    // Integer PCM silence is 0x00, and it becomes 0xFF when inverted.
    return inverted ? 0xFF : 0x00;
}

} // namespace QUORVEL
