#pragma once
// The worker's copy kernel and silence byte for the polarity it plays with:
// the session's kernel or its complementing twin, except for float PCM, whose
// inverted form flips each sample's sign bit (a complement of all bits would
// turn a float sample into garbage). Hot-path code: nothing allocates, locks
// or logs.

#include "quorvel/sync/CopyKernel.h"

#include <cstddef>
#include <cstdint>

namespace QUORVEL {

// Copy kernels of inverted float PCM: each sample's sign bit flipped; a
// remainder shorter than a sample is copied as it is.
void copyFloat32SignFlip(uint8_t* dst, const uint8_t* src, size_t bytes);
void copyFloat64SignFlip(uint8_t* dst, const uint8_t* src, size_t bytes);
// The kernel for a polarity of the wire format: float PCM flips sign bits,
// everything else as kernelForPolarity.
CopyKernel polarityKernel(CopyKernel base, bool inverted, uint64_t sessionFormat);
// The silence byte of the wire format for a polarity (float silence is 0 either way).
uint8_t silenceByteFor(uint64_t sessionFormat, bool inverted);

} // namespace QUORVEL
