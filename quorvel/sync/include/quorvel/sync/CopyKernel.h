#pragma once
// Copy kernels: the one function through which the session worker moves host audio into
// packet payloads. Besides the plain copy they convert DSD between bit orders (LSB or MSB
// first) and word byte orders (little or big endian), and each has a twin that also
// complements every bit (inverted polarity).
//
// All kernels are hot-path code: they allocate nothing, lock nothing and log nothing; they
// read exactly the source bytes they write and never touch memory past the given count.
// Source and destination must not overlap.

#include <cstddef>
#include <cstdint>

namespace QUORVEL {

// (destination bytes, source bytes, byte count)
using CopyKernel = void (*)(uint8_t* dst, const uint8_t* src, size_t bytes);

// Every byte as is (any byte count).
void copyPlain(uint8_t* dst, const uint8_t* src, size_t bytes);
// Every byte complemented (any byte count).
void copyInverted(uint8_t* dst, const uint8_t* src, size_t bytes);

// The six word kernels below work on whole 32-bit words: a remainder of 1-3 bytes at the
// end is neither read nor written. r(x) is x with its bit order reversed.

// b0 b1 b2 b3 -> b3 b2 b1 b0
void copySwap(uint8_t* dst, const uint8_t* src, size_t bytes);
// b0 b1 b2 b3 -> ~b3 ~b2 ~b1 ~b0
void copySwapInverted(uint8_t* dst, const uint8_t* src, size_t bytes);
// b0 b1 b2 b3 -> r(b3) r(b2) r(b1) r(b0)  (the whole word's bit order reversed)
void copySwapReverse(uint8_t* dst, const uint8_t* src, size_t bytes);
// b0 b1 b2 b3 -> ~r(b3) ~r(b2) ~r(b1) ~r(b0)
void copySwapReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes);
// b0 b1 b2 b3 -> r(b0) r(b1) r(b2) r(b3)
void copyReverse(uint8_t* dst, const uint8_t* src, size_t bytes);
// b0 b1 b2 b3 -> ~r(b0) ~r(b1) ~r(b2) ~r(b3)
void copyReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes);

// The kernel for a polarity: a converting kernel (swap, swap-reverse, reverse) becomes its
// complementing twin when inverted is true and its plain form otherwise; any other kernel
// (plain, inverted, null) becomes copyInverted or copyPlain.
CopyKernel kernelForPolarity(CopyKernel kernel, bool inverted);

// True for the three complementing twins of the converting kernels and for copyInverted.
bool isInvertingKernel(CopyKernel kernel);

// Portable forms of the kernels (64-bit words, no vector instructions). The kernels above
// use them when the processor offers no faster path; they are public so that tests can
// check both paths on any machine.
namespace PortableKernel {
void copyInverted(uint8_t* dst, const uint8_t* src, size_t bytes);
void copySwap(uint8_t* dst, const uint8_t* src, size_t bytes);
void copySwapInverted(uint8_t* dst, const uint8_t* src, size_t bytes);
void copySwapReverse(uint8_t* dst, const uint8_t* src, size_t bytes);
void copySwapReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes);
void copyReverse(uint8_t* dst, const uint8_t* src, size_t bytes);
void copyReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes);
} // namespace PortableKernel

// True when the kernels run on the processor's 256-bit vector path.
bool copyKernelsVectorised();

} // namespace QUORVEL
