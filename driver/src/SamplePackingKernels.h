// Shared pieces of the packing kernels: what each row does to one sample, the
// plain C++ packing of a range of frames (the plain kernels, and the last
// frames of the vector kernels), and the kernel tables of the vector sets.
#pragma once

#include "driver/SamplePacking.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace packing {

using Row = SamplePacking::Row;
using Kernel = SamplePacking::Kernel;

// One row: In bytes from the channel become Out bytes in the block; output
// byte k is source byte source(k) of the sample, or 0 where that is -1.
template <unsigned N> struct CopyOp {
    static constexpr unsigned In = N, Out = N;
    static constexpr int source(unsigned k) { return static_cast<int>(k); }
};
struct Int32In64Op {
    static constexpr unsigned In = 4, Out = 8;
    static constexpr int source(unsigned k) { return k < 4 ? -1 : static_cast<int>(k) - 4; }
};
struct Int32To24Op {
    static constexpr unsigned In = 4, Out = 3;
    static constexpr int source(unsigned k) { return static_cast<int>(k) + 1; }
};
struct Int32To16Op {
    static constexpr unsigned In = 4, Out = 2;
    static constexpr int source(unsigned k) { return static_cast<int>(k) + 2; }
};

// Two channels of 32-bit samples cut to their upper 2 bytes, as one 4-byte
// element per frame (the first channel's upper half below the second's): the
// vector kernels interleave these pairs like 32-bit samples of half the
// channels.
struct Int32To16PairOp {
    static constexpr unsigned In = 4, Out = 4;
};

namespace {

template <class Op> inline void sampleExact(uint8_t* dst, const uint8_t* src) {
    if constexpr (Op::Out == Op::In) {
        std::memcpy(dst, src, Op::Out);
    } else if constexpr (Op::Out == 8) {
        std::memset(dst, 0, 4);
        std::memcpy(dst + 4, src, 4);
    } else {
        std::memcpy(dst, src + Op::source(0), Op::Out);
    }
}

// Frames [from, to) of C channels, written at their place in the block.
// Three-byte samples move as four-byte words whose last byte the next store
// overwrites; the last frame is written exactly, so nothing is read or written
// outside the frames.
template <class Op, unsigned C>
inline void packRange(uint8_t* dst, const uint8_t* const* src, size_t from, size_t to) {
    if (from >= to) return;
    // The pointers in locals: the stores cannot change them.
    const uint8_t* s[C];
    for (unsigned c = 0; c < C; ++c)
        s[c] = src[c];
    uint8_t* out = dst + from * C * Op::Out;
    size_t i = from;
    if constexpr (Op::Out == 3) {
        // Two channels at a time as one 8-byte store (6 bytes and 2 the next
        // store overwrites), an odd last channel as a 4-byte one.
        for (; i + 1 < to; ++i) {
            for (unsigned c = 0; c + 1 < C; c += 2) {
                uint32_t a, b;
                std::memcpy(&a, s[c] + i * Op::In, 4);
                std::memcpy(&b, s[c + 1] + i * Op::In, 4);
                if constexpr (Op::In == 4) {
                    a >>= 8;
                    b >>= 8;
                } else {
                    a &= 0xFFFFFF;
                }
                const uint64_t w = uint64_t{a} | uint64_t{b} << 24;
                std::memcpy(out, &w, 8);
                out += 6;
            }
            if constexpr (C % 2 == 1) {
                uint32_t w;
                std::memcpy(&w, s[C - 1] + i * Op::In + Op::source(0), 4);
                std::memcpy(out, &w, 4);
                out += 3;
            }
        }
    }
    for (; i < to; ++i)
        for (unsigned c = 0; c < C; ++c) {
            sampleExact<Op>(out, s[c] + i * Op::In);
            out += Op::Out;
        }
}

// Copies n bytes with fixed-size moves (some overlapping), without a call:
// the copies of a kernel's last frames are short.
inline void copySmall(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16)
            std::memcpy(dst + i, src + i, 16);
        if (i < n) std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            dst[i] = src[i];
    }
}

// A vector kernel's main loop: packs frames [0, n) in steps of kStep frames
// for the largest n it can without reading or writing outside the buffers,
// where a step needs kSlack frames behind it in the buffers; returns n.
using Bulk = size_t (*)(uint8_t* dst, const uint8_t* const* src, size_t frames);

// A whole kernel from its main loop: the frames the loop leaves are copied to
// buffers on the stack with room for the slack behind the last step, packed
// there by the same loop, and the result copied back.
template <class Op, unsigned C, Bulk bulk, size_t kStep, size_t kSlack>
void packWithTail(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    const size_t done = bulk(dst, src, frames);
    const size_t n = frames - done;
    if (n == 0) return;
    constexpr size_t kMax = 2 * kStep + kSlack;
    const size_t staged = (n + kStep - 1) / kStep * kStep + kSlack;
    if (staged > kMax) {
        packRange<Op, C>(dst, src, done, frames);
        return;
    }
    alignas(32) uint8_t in[C][kMax * Op::In];
    alignas(32) uint8_t out[kMax * C * Op::Out];
    const uint8_t* s[C];
    for (unsigned c = 0; c < C; ++c) {
        // What lies behind the frames is packed too but never copied back.
        copySmall(in[c], src[c] + done * Op::In, n * Op::In);
        s[c] = in[c];
    }
    const size_t covered = bulk(out, s, staged);
    if (covered < n) packRange<Op, C>(out, s, covered, n);
    copySmall(dst + done * C * Op::Out, out, n * C * Op::Out);
}

} // namespace

// The kernel for a row: pick.template operator()<Op>() with the row's sample rule.
template <class Pick> Kernel byRow(Row row, Pick&& pick) {
    switch (row) {
    case Row::Copy8:
        return pick.template operator()<CopyOp<8>>();
    case Row::Copy4:
    case Row::DsdWords:
        return pick.template operator()<CopyOp<4>>();
    case Row::Copy3:
        return pick.template operator()<CopyOp<3>>();
    case Row::Copy2:
        return pick.template operator()<CopyOp<2>>();
    case Row::DsdBytes:
        return pick.template operator()<CopyOp<1>>();
    case Row::Int32In64:
        return pick.template operator()<Int32In64Op>();
    case Row::Int32To24:
        return pick.template operator()<Int32To24Op>();
    case Row::Int32To16:
        return pick.template operator()<Int32To16Op>();
    case Row::None:
        break;
    }
    return nullptr;
}

// The kernel for 1 to 8 channels: pick.template operator()<C>(); null for other counts.
template <class Pick> Kernel byCount(uint32_t channels, Pick&& pick) {
    switch (channels) {
    case 1:
        return pick.template operator()<1>();
    case 2:
        return pick.template operator()<2>();
    case 3:
        return pick.template operator()<3>();
    case 4:
        return pick.template operator()<4>();
    case 5:
        return pick.template operator()<5>();
    case 6:
        return pick.template operator()<6>();
    case 7:
        return pick.template operator()<7>();
    case 8:
        return pick.template operator()<8>();
    default:
        return nullptr;
    }
}

// The kernel of a row and channel count (2 to 8) of one vector set; null when
// the build has none. The callers check the processor.
Kernel sse2Kernel(Row row, uint32_t channels);
Kernel avx2Kernel(Row row, uint32_t channels);

} // namespace packing
