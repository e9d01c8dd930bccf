// SSE2 packing kernels (the x86-64 baseline; on 32-bit x86 called only where
// the processor has SSE2). Every row runs an unpack network over one register
// per channel: log2(channels) rounds of unpacks of block-width elements.
// Counts that are no power of two run the network of the next power with
// zero streams in the spare places and store each frame whole at its place,
// in ascending order, so the spare bytes behind a frame are written again by
// the next frame. 32-bit samples cut to 3 bytes run the network on the 32-bit
// words and pack each word's upper 3 bytes on the way out. Packed 3-byte
// samples have no unpack of their width: they take the plain code, which
// moves them as overlapping 4-byte words (SSE2 has no byte shuffle; spreading
// each four samples into 32-bit words by byte shifts and masks and running
// the network on those packed 0.59 to 0.90 times as fast as the plain code,
// 2 and 8 channels, 16 to 16,384 frames). The last frames of a buffer (less
// than one register, or where a spare store would leave the block) go
// through the plain code.

#include "SamplePackingKernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define QV_PACKING_X86 1
#else
#define QV_PACKING_X86 0
#endif

namespace packing {

#if QV_PACKING_X86
#pragma GCC push_options
#pragma GCC target("sse2")

namespace {

#include "SamplePackingNetwork.h"

inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline void storeLow8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
// The high half moved down and stored as an unaligned 8-byte value (a store
// through double* would ask for 8-byte alignment the output does not have).
inline void storeHigh8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_unpackhi_epi64(v, v));
}
inline void storeHigh6(uint8_t* p, __m128i v) {
    const int32_t w = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    const uint16_t h = static_cast<uint16_t>(_mm_extract_epi16(v, 6));
    std::memcpy(p, &w, 4);
    std::memcpy(p + 4, &h, 2);
}
// Frame k of four 4-byte frames in a register (the shift as a template
// argument, so that it is a constant in every build).
template <int kFrame> inline void storeFrame4(uint8_t* p, __m128i v) {
    const int32_t w = _mm_cvtsi128_si32(_mm_srli_si128(v, 4 * kFrame));
    std::memcpy(p, &w, 4);
}

constexpr unsigned powerOfTwoAbove(unsigned c) {
    unsigned p = 1;
    while (p < c)
        p *= 2;
    return p;
}

// The element unpacks of the network.
struct Sse2Unpack {
    using Reg = __m128i;
    template <unsigned W> static inline Reg low(Reg a, Reg b) {
        if constexpr (W == 1)
            return _mm_unpacklo_epi8(a, b);
        else if constexpr (W == 2)
            return _mm_unpacklo_epi16(a, b);
        else if constexpr (W == 4)
            return _mm_unpacklo_epi32(a, b);
        else
            return _mm_unpacklo_epi64(a, b);
    }
    template <unsigned W> static inline Reg high(Reg a, Reg b) {
        if constexpr (W == 1)
            return _mm_unpackhi_epi8(a, b);
        else if constexpr (W == 2)
            return _mm_unpackhi_epi16(a, b);
        else if constexpr (W == 4)
            return _mm_unpackhi_epi32(a, b);
        else
            return _mm_unpackhi_epi64(a, b);
    }
};

// How a row's samples become registers of W-byte network elements: per block
// of kFrames frames, kPasses registers per channel of kPerReg elements, those
// of pass q being frames frameOf(q, 0 ...).
template <class Op> struct Loader;

template <unsigned N> struct Loader<CopyOp<N>> {
    static constexpr unsigned W = N, kPerReg = 16 / N, kFrames = kPerReg, kPasses = 1;
    static constexpr unsigned frameOf(unsigned, unsigned i) { return i; }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m128i* out) {
        out[0] = load16(s[c] + frame * N);
    }
};

template <> struct Loader<Int32To16Op> {
    static constexpr unsigned W = 2, kPerReg = 8, kFrames = 8, kPasses = 1;
    static constexpr unsigned frameOf(unsigned, unsigned i) { return i; }
    // The upper halves, sign-extended, pack without saturating.
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m128i* out) {
        const uint8_t* p = s[c] + frame * 4;
        out[0] = _mm_packs_epi32(_mm_srai_epi32(load16(p), 16), _mm_srai_epi32(load16(p + 16), 16));
    }
};

template <> struct Loader<Int32In64Op> {
    static constexpr unsigned W = 8, kPerReg = 2, kFrames = 4, kPasses = 2;
    static constexpr unsigned frameOf(unsigned q, unsigned i) { return 2 * q + i; }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m128i* out) {
        const __m128i x = load16(s[c] + frame * 4), zero = _mm_setzero_si128();
        out[0] = _mm_unpacklo_epi32(zero, x);
        out[1] = _mm_unpackhi_epi32(zero, x);
    }
};

// The 32-bit words are interleaved; their upper 3 bytes are taken on the way out.
template <> struct Loader<Int32To24Op> {
    static constexpr unsigned W = 4, kPerReg = 4, kFrames = 4, kPasses = 1;
    static constexpr unsigned frameOf(unsigned, unsigned i) { return i; }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m128i* out) {
        out[0] = load16(s[c] + frame * 4);
    }
};

// Pair c of channels 2c and 2c + 1: the upper halves of both 32-bit samples
// as one word per frame.
template <> struct Loader<Int32To16PairOp> {
    static constexpr unsigned kSources = 2;
    static constexpr unsigned W = 4, kPerReg = 4, kFrames = 4, kPasses = 1;
    static constexpr unsigned frameOf(unsigned, unsigned i) { return i; }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m128i* out) {
        const __m128i first = load16(s[2 * c] + frame * 4), second = load16(s[2 * c + 1] + frame * 4);
        out[0] = _mm_or_si128(_mm_srli_epi32(first, 16),
                              _mm_and_si128(second, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
    }
};

// Four 32-bit words to the upper 3 bytes of each: 6 bytes at the bottom of
// each 64-bit half.
inline __m128i packWords24(__m128i x) {
    const __m128i low = _mm_set1_epi64x(0xFFFFFF), high = _mm_set1_epi64x(0xFFFFFF000000);
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi64(x, 8), low), _mm_and_si128(_mm_srli_epi64(x, 16), high));
}

// Where the stores of one register go, block-relative: `count` stores of
// `size` bytes (16, 8 or 4; 8-byte stores of packed 3-byte words take the low
// or high half), and how far the last one reaches past the block's frames.
struct Store {
    unsigned offset = 0;
    unsigned size = 0;
    bool high = false; // the register's high 8 bytes
};
struct StorePlan {
    Store stores[8][8][4] = {}; // [pass][register][store]
    unsigned count[8][8] = {};
    unsigned overflow = 0;
};

template <class Op, unsigned C> constexpr StorePlan makeStorePlan() {
    using L = Loader<Op>;
    constexpr unsigned P2 = powerOfTwoAbove(C), W = L::W, K = L::kPerReg;
    constexpr bool words24 = Op::Out == 3;
    constexpr unsigned frameBytes = C * Op::Out, blockBytes = L::kFrames * frameBytes;
    StorePlan plan;
    auto add = [&](unsigned q, unsigned r, unsigned offset, unsigned size, bool high) {
        plan.stores[q][r][plan.count[q][r]++] = Store{offset, size, high};
        // The packed 3-byte words' last high half is stored exactly (6 bytes).
        const unsigned end =
            (words24 && P2 == C && high && offset + size == blockBytes + 2) ? blockBytes : offset + size;
        if (end > blockBytes && end - blockBytes > plan.overflow) plan.overflow = end - blockBytes;
    };
    for (unsigned q = 0; q < L::kPasses; ++q)
        for (unsigned r = 0; r < P2; ++r) {
            // Element e of the padded stream: frame e / P2, channel e % P2.
            const unsigned e = r * K;
            if (P2 == C) {
                // No spare streams: the register is a run of the block.
                const unsigned at = L::frameOf(q, e / C) * frameBytes + (e % C) * Op::Out;
                if (words24) {
                    add(q, r, at, 8, false);
                    add(q, r, at + 6, 8, true);
                } else {
                    add(q, r, at, 16, false);
                }
            } else if (P2 * W >= 16) {
                // A padded frame spans P2 * W / 16 registers; this is part t of frame i.
                const unsigned perFrame = P2 * W / 16, i = r / perFrame, t = r % perFrame;
                const unsigned at = L::frameOf(q, i) * frameBytes;
                if (words24) {
                    if (12 * t < frameBytes) add(q, r, at + 12 * t, 8, false);
                    if (12 * t + 6 < frameBytes) add(q, r, at + 12 * t + 6, 8, true);
                } else if (16 * t < frameBytes) {
                    add(q, r, at + 16 * t, 16, false);
                }
            } else {
                // Several padded frames per register: one store each.
                const unsigned perReg = 16 / (P2 * W);
                for (unsigned k = 0; k < perReg; ++k)
                    add(q, r, L::frameOf(q, r * perReg + k) * frameBytes, P2 * W, k == 1);
            }
        }
    return plan;
}

template <class Op, unsigned C> inline constexpr StorePlan kStorePlan = makeStorePlan<Op, C>();

template <class Op, unsigned C> size_t networkBulk(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    using L = Loader<Op>;
    constexpr unsigned P2 = powerOfTwoAbove(C);
    constexpr unsigned frameBytes = C * Op::Out, blockBytes = L::kFrames * frameBytes;
    static_assert((P2 == C || P2 * L::W >= 4) && P2 <= 8);
    constexpr unsigned kChannels = C * sourcesOf<L>();
    const uint8_t* s[kChannels];
    for (unsigned c = 0; c < kChannels; ++c)
        s[c] = src[c];
    // A block goes only where its spare bytes still fall on later frames of the block.
    const size_t limit = frames * frameBytes;
    size_t blocks = frames / L::kFrames;
    if (kStorePlan<Op, C>.overflow != 0)
        blocks = limit >= kStorePlan<Op, C>.overflow
                     ? std::min(blocks, (limit - kStorePlan<Op, C>.overflow) / blockBytes)
                     : 0;
    // Small blocks go several to a pass of the loop, so the loop itself costs little.
    constexpr size_t kUnroll = blockBytes >= 128 ? 1 : (128 / blockBytes > 4 ? 4 : 128 / blockBytes);
    forEachBlock<kUnroll>(
        blocks, [&](size_t b) __attribute__((always_inline)) {
            __m128i v[L::kPasses][P2];
            forEach<P2>([&](auto cc) {
                constexpr size_t c = decltype(cc)::value;
                __m128i loaded[L::kPasses];
                if constexpr (c < C) {
                    L::load(s, c, b * L::kFrames, loaded);
                } else {
                    for (unsigned q = 0; q < L::kPasses; ++q)
                        loaded[q] = _mm_setzero_si128();
                }
                for (unsigned q = 0; q < L::kPasses; ++q)
                    v[q][c] = loaded[q];
            });
            uint8_t* o = dst + b * blockBytes;
            forEach<L::kPasses>([&](auto qc) {
                constexpr size_t q = decltype(qc)::value;
                interleave<Sse2Unpack, L::W, P2>(v[q]);
                forEach<P2>([&](auto rc) {
                    constexpr size_t r = decltype(rc)::value;
                    __m128i x = v[q][r];
                    if constexpr (Op::Out == 3) x = packWords24(x);
                    forEach<kStorePlan<Op, C>.count[q][r]>([&](auto kc) {
                        constexpr size_t k = decltype(kc)::value;
                        constexpr Store st = kStorePlan<Op, C>.stores[q][r][k];
                        if constexpr (st.size == 16)
                            store16(o + st.offset, x);
                        else if constexpr (st.size == 8 && st.high && st.offset + 8 == blockBytes + 2)
                            storeHigh6(o + st.offset, x); // the block's last 6 bytes exactly
                        else if constexpr (st.size == 8 && st.high)
                            storeHigh8(o + st.offset, x);
                        else if constexpr (st.size == 8)
                            storeLow8(o + st.offset, x);
                        else
                            storeFrame4<static_cast<int>(k)>(o + st.offset, x);
                    });
                });
            });
        });
    return blocks * L::kFrames;
}

template <class Op, unsigned C>
inline constexpr Kernel networkPack =
    packWithTail<Op, C, networkBulk<Op, C>, Loader<Op>::kFrames,
                 (kStorePlan<Op, C>.overflow + C * Op::Out - 1) / (C * Op::Out)>;

// Packed 3-byte samples have no vector form here; one channel of a copying
// row is a plain memcpy.
template <class Op, unsigned C> constexpr Kernel choose() {
    if constexpr (Op::In == 3 || (C == 1 && Op::In == Op::Out))
        return nullptr;
    else if constexpr (Op::Out == 2 && Op::In == 4 && (C == 2 || C == 4 || C == 8))
        // 32-bit samples to 16 bits: channel pairs make one word per frame.
        return packWithTail<Op, C, networkBulk<Int32To16PairOp, C / 2>, Loader<Int32To16PairOp>::kFrames, 0>;
    else
        return networkPack<Op, C>;
}

template <class Op, unsigned C> inline constexpr Kernel kChoice = choose<Op, C>();

} // namespace

#pragma GCC pop_options
#endif

Kernel sse2Kernel(Row row, uint32_t channels) {
#if QV_PACKING_X86
    return byRow(row,
                 [&]<class Op>() { return byCount(channels, [&]<unsigned C>() { return kChoice<Op, C>; }); });
#else
    (void)row;
    (void)channels;
    return nullptr;
#endif
}

} // namespace packing
