// AVX2 packing kernels, compiled for AVX2 and called only where the processor
// has it. Three shapes:
//   - unpack networks for 1, 2, 4 and 8 channels of 1, 2, 4 and 8-byte block
//     samples: log2(channels) rounds of unpacks inside each 128-bit lane,
//     then the lanes paired into whole 32-byte stores;
//   - byte gathers for the other counts and the 3-byte rows: each 32-byte
//     store is the OR of one byte shuffle per channel it holds, from a 16-byte
//     window of that channel (a plan made at compile time per row and count);
//   - for 3-byte samples of 5 to 8 channels, the same gather per 12-byte group
//     of four channels, two frames per register.
// The last frames (fewer than one step, or where a wide load or store would
// leave the buffers) go through the plain code.

#include "SamplePackingKernels.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_PACKING_X86 1
#else
#define QV_PACKING_X86 0
#endif

namespace packing {

#if QV_PACKING_X86
// clang knows no GCC target pragma: there the same target goes on every
// function of this part (lambdas included).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

#include "SamplePackingNetwork.h"

// Steps of few bytes go several to a pass of the loop, so the loop itself
// costs little.
constexpr size_t unrollFor(size_t stepBytes) {
    return stepBytes >= 256 ? 1 : (256 / stepBytes > 4 ? 4 : 256 / stepBytes);
}

// The lane pairing of two registers (the immediate as a template argument,
// so that it is a constant in every build).
template <int kSelect> inline __m256i permuteLanes(__m256i a, __m256i b) {
    return _mm256_permute2x128_si256(a, b, kSelect);
}

inline __m256i load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store32(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

constexpr unsigned gcdOf(unsigned a, unsigned b) {
    return b == 0 ? a : gcdOf(b, a % b);
}

// ---- Byte gathers ----

struct GatherEntry {
    unsigned channel = 0;
    unsigned off0 = 0, off1 = 0; // window of each lane, from the period's first frame in the channel
    uint8_t ctl[32] = {};
};

template <class Op, unsigned C> struct GatherPlan {
    static constexpr unsigned kFrameOut = C * Op::Out;
    static constexpr unsigned kPeriod = kFrameOut / gcdOf(kFrameOut, 32) * 32; // whole frames and registers
    static constexpr unsigned kRegs = kPeriod / 32;
    static constexpr unsigned kFrames = kPeriod / kFrameOut;
    GatherEntry entry[kRegs][C] = {};
    unsigned count[kRegs] = {};
    unsigned reach = 0; // bytes of a channel one period reads, from the period's start
    bool fits = true;   // every lane's bytes of a channel lie within 16
};

template <class Op, unsigned C> constexpr GatherPlan<Op, C> makeGatherPlan() {
    using Plan = GatherPlan<Op, C>;
    Plan p;
    for (unsigned j = 0; j < Plan::kRegs; ++j) {
        for (unsigned c = 0; c < C; ++c) {
            int lo[2] = {INT_MAX, INT_MAX}, hi[2] = {-1, -1};
            int from[32] = {};
            for (unsigned b = 0; b < 32; ++b) {
                const unsigned o = 32 * j + b, e = o / Op::Out, k = o % Op::Out;
                from[b] = -1;
                if (e % C != c || Op::source(k) < 0) continue;
                const int s = static_cast<int>(e / C * Op::In) + Op::source(k);
                from[b] = s;
                lo[b / 16] = s < lo[b / 16] ? s : lo[b / 16];
                hi[b / 16] = s > hi[b / 16] ? s : hi[b / 16];
            }
            if (hi[0] < 0 && hi[1] < 0) continue;
            for (int l = 0; l < 2; ++l)
                if (hi[l] < 0) {
                    lo[l] = lo[1 - l];
                    hi[l] = hi[1 - l];
                }
            GatherEntry g;
            g.channel = c;
            const int ulo = lo[0] < lo[1] ? lo[0] : lo[1], uhi = hi[0] > hi[1] ? hi[0] : hi[1];
            // One window for both lanes when it holds them (a broadcast load).
            if (uhi - ulo < 16) lo[0] = lo[1] = ulo;
            // Windows end inside the period where they can, so the last
            // period reads nothing behind its frames.
            const int periodIn = static_cast<int>(Plan::kFrames * Op::In);
            for (int l = 0; l < 2; ++l)
                if (lo[l] + 16 > periodIn && periodIn >= 16) lo[l] = periodIn - 16;
            g.off0 = static_cast<unsigned>(lo[0]);
            g.off1 = static_cast<unsigned>(lo[1]);
            for (int l = 0; l < 2; ++l)
                if (hi[l] - lo[l] >= 16) p.fits = false;
            for (unsigned b = 0; b < 32; ++b)
                g.ctl[b] = from[b] < 0 ? 0x80 : static_cast<uint8_t>(from[b] - lo[b / 16]);
            const unsigned reach = (g.off0 > g.off1 ? g.off0 : g.off1) + 16;
            if (reach > p.reach) p.reach = reach;
            p.entry[j][p.count[j]++] = g;
        }
    }
    return p;
}

// The plans are named wherever they are used (a local reference to one is no
// constant expression in every build).
template <class Op, unsigned C> inline constexpr GatherPlan<Op, C> kGatherPlan = makeGatherPlan<Op, C>();

template <class Op, unsigned C> size_t gatherBulk(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    using Plan = GatherPlan<Op, C>;
    static_assert(kGatherPlan<Op, C>.fits, "a lane's bytes of one channel must lie within 16");
    const uint8_t* s[C];
    for (unsigned c = 0; c < C; ++c)
        s[c] = src[c];
    const size_t inBytes = frames * Op::In;
    const size_t periods = inBytes >= kGatherPlan<Op, C>.reach
                               ? (inBytes - kGatherPlan<Op, C>.reach) / (Plan::kFrames * Op::In) + 1
                               : 0;
    constexpr size_t kUnroll = unrollFor(Plan::kPeriod);
    for (size_t p0 = 0; p0 < periods; p0 += kUnroll)
#pragma GCC unroll 4
        for (size_t u = 0; u < kUnroll; ++u) {
            const size_t p = p0 + u;
            if (p >= periods) break;
            const size_t base = p * Plan::kFrames * Op::In;
            uint8_t* out = dst + p * Plan::kPeriod;
            forEach<Plan::kRegs>([&](auto jc) {
                constexpr size_t J = decltype(jc)::value;
                __m256i acc = _mm256_setzero_si256();
                forEach<kGatherPlan<Op, C>.count[J]>([&](auto kc) {
                    constexpr size_t K = decltype(kc)::value;
                    constexpr const GatherEntry& e = kGatherPlan<Op, C>.entry[J][K];
                    const uint8_t* at = s[e.channel] + base;
                    __m256i w;
                    if constexpr (e.off0 == e.off1)
                        w = _mm256_broadcastsi128_si256(load16(at + e.off0));
                    else
                        w = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(at + e.off0)),
                                                    load16(at + e.off1), 1);
                    acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(w, load32(e.ctl)));
                });
                store32(out + 32 * J, acc);
            });
        }
    return periods * Plan::kFrames;
}

// Frames a period reads behind its own.
template <class Op, unsigned C>
inline constexpr size_t kGatherSlack =
    kGatherPlan<Op, C>.reach > GatherPlan<Op, C>::kFrames* Op::In
        ? (kGatherPlan<Op, C>.reach - GatherPlan<Op, C>::kFrames * Op::In + Op::In - 1) / Op::In
        : 0;

template <class Op, unsigned C>
inline constexpr Kernel gatherPack =
    packWithTail<Op, C, gatherBulk<Op, C>, GatherPlan<Op, C>::kFrames, kGatherSlack<Op, C>>;

// ---- Three-byte samples of 5 to 8 channels ----
// A frame is two groups: channels 0-3 (12 bytes) and 4 to C-1. One register
// holds one group of frames f (low lane) and f + 1 (high lane); each lane is
// stored whole, in ascending order, so the 4 bytes behind a group's 12 are
// written again by the next store.

struct GroupControls {
    uint8_t ctl[8][32] = {};
};

template <class Op, unsigned C> constexpr GroupControls makeGroupControls() {
    GroupControls g;
    for (unsigned c = 0; c < C; ++c)
        for (unsigned b = 0; b < 32; ++b) {
            const unsigned lane = b / 16, at = b % 16, slot = c % 4;
            g.ctl[c][b] = 0x80;
            if (at >= slot * 3 && at < slot * 3 + 3)
                g.ctl[c][b] = static_cast<uint8_t>(lane * Op::In + Op::source(at - slot * 3));
        }
    return g;
}

template <class Op, unsigned C> inline constexpr GroupControls kGroupControls = makeGroupControls<Op, C>();

template <class Op, unsigned C> size_t groupBulk(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    static_assert(Op::Out == 3 && C >= 5 && C <= 8);
    constexpr unsigned kFrame = 3 * C;
    const uint8_t* s[C];
    for (unsigned c = 0; c < C; ++c)
        s[c] = src[c];
    // Loads read 16 bytes from frame f; the last store ends 28 bytes behind frame f + 1.
    size_t f = 0;
    for (; f + 2 <= frames && f * Op::In + 16 <= frames * Op::In && (f + 1) * kFrame + 28 <= frames * kFrame;
         f += 2) {
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        forEach<C>([&](auto cc) {
            constexpr size_t c = decltype(cc)::value;
            const __m256i w = _mm256_broadcastsi128_si256(load16(s[c] + f * Op::In));
            const __m256i part = _mm256_shuffle_epi8(w, load32(kGroupControls<Op, C>.ctl[c]));
            if constexpr (c < 4)
                a = _mm256_or_si256(a, part);
            else
                b = _mm256_or_si256(b, part);
        });
        uint8_t* o = dst + f * kFrame;
        store16(o, _mm256_castsi256_si128(a));
        store16(o + 12, _mm256_castsi256_si128(b));
        store16(o + kFrame, _mm256_extracti128_si256(a, 1));
        store16(o + kFrame + 12, _mm256_extracti128_si256(b, 1));
    }
    return f;
}

// A step reads 16 bytes from its first frame and writes 28 behind its second.
template <class Op, unsigned C>
inline constexpr Kernel groupPack =
    packWithTail<Op, C, groupBulk<Op, C>, 2,
                 (16 / Op::In > 28 / (3 * C) + 1 ? 16 / Op::In : 28 / (3 * C) + 1)>;

// One channel of 32-bit samples cut to their upper 3 bytes: 8 samples, each
// lane packed to 12 bytes, the lanes joined to 24 and stored as 32 (the next
// store overwrites the 8 behind).
size_t pack24SingleBulk(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    const uint8_t* s = src[0];
    const __m256i ctl = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, //
                                         1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    size_t i = 0;
    for (; i + 8 <= frames && i * 3 + 32 <= frames * 3; i += 8) {
        const __m256i v = _mm256_shuffle_epi8(load32(s + i * 4), ctl);
        store32(dst + i * 3, _mm256_permutevar8x32_epi32(v, join));
    }
    return i;
}
// The store of 32 bytes ends 8 bytes (3 frames) behind the step's 24.
constexpr Kernel pack24Single = packWithTail<Int32To24Op, 1, pack24SingleBulk, 8, 3>;

// One channel of 32-bit samples cut to their upper 2 bytes: the pack keeps
// lanes apart, a qword permute puts the 16 results in order.
size_t pack16SingleBulk(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    const uint8_t* s = src[0];
    size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(load32(s + i * 4), 16),
                                             _mm256_srai_epi32(load32(s + i * 4 + 32), 16));
        store32(dst + i * 2, _mm256_permute4x64_epi64(v, 0xD8));
    }
    return i;
}
constexpr Kernel pack16Single = packWithTail<Int32To16Op, 1, pack16SingleBulk, 16, 0>;

// ---- Unpack networks ----

// The element unpacks of the network, inside each 128-bit lane.
struct Avx2Unpack {
    using Reg = __m256i;
    template <unsigned W> static inline Reg low(Reg a, Reg b) {
        if constexpr (W == 1)
            return _mm256_unpacklo_epi8(a, b);
        else if constexpr (W == 2)
            return _mm256_unpacklo_epi16(a, b);
        else if constexpr (W == 4)
            return _mm256_unpacklo_epi32(a, b);
        else
            return _mm256_unpacklo_epi64(a, b);
    }
    template <unsigned W> static inline Reg high(Reg a, Reg b) {
        if constexpr (W == 1)
            return _mm256_unpackhi_epi8(a, b);
        else if constexpr (W == 2)
            return _mm256_unpackhi_epi16(a, b);
        else if constexpr (W == 4)
            return _mm256_unpackhi_epi32(a, b);
        else
            return _mm256_unpackhi_epi64(a, b);
    }
};

// How a row's samples become registers of block-width elements: per block of
// kFrames frames, kPasses registers per channel, each lane holding kPerLane
// elements of the frames lane[pass][l][...].
template <class Op> struct Loader;

template <unsigned N> struct Loader<CopyOp<N>> {
    static constexpr unsigned kPerLane = 16 / N, kFrames = 2 * kPerLane, kPasses = 1;
    static constexpr unsigned frameOf(unsigned, unsigned l, unsigned i) { return l * kPerLane + i; }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m256i* out) {
        out[0] = load32(s[c] + frame * N);
    }
};

template <> struct Loader<Int32To16Op> {
    static constexpr unsigned kPerLane = 8, kFrames = 16, kPasses = 1;
    // The pack keeps lanes apart: lane 0 gets frames 0-3 and 8-11, lane 1 4-7 and 12-15.
    static constexpr unsigned frameOf(unsigned, unsigned l, unsigned i) {
        return (i / 4) * 8 + l * 4 + i % 4;
    }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m256i* out) {
        const uint8_t* p = s[c] + frame * 4;
        out[0] = _mm256_packs_epi32(_mm256_srai_epi32(load32(p), 16), _mm256_srai_epi32(load32(p + 32), 16));
    }
};

template <> struct Loader<Int32In64Op> {
    static constexpr unsigned kPerLane = 2, kFrames = 8, kPasses = 2;
    // Each sample below a zero word: pass 0 gets frames 0, 1 | 4, 5; pass 1 2, 3 | 6, 7.
    static constexpr unsigned frameOf(unsigned q, unsigned l, unsigned i) { return l * 4 + q * 2 + i; }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m256i* out) {
        const __m256i x = load32(s[c] + frame * 4), zero = _mm256_setzero_si256();
        out[0] = _mm256_unpacklo_epi32(zero, x);
        out[1] = _mm256_unpackhi_epi32(zero, x);
    }
};

// Pair c of channels 2c and 2c + 1: the upper halves of both 32-bit samples
// as one word per frame.
template <> struct Loader<Int32To16PairOp> {
    static constexpr unsigned kSources = 2;
    static constexpr unsigned kPerLane = 4, kFrames = 8, kPasses = 1;
    static constexpr unsigned frameOf(unsigned, unsigned l, unsigned i) { return l * 4 + i; }
    static inline void load(const uint8_t* const* s, unsigned c, size_t frame, __m256i* out) {
        const __m256i first = load32(s[2 * c] + frame * 4), second = load32(s[2 * c + 1] + frame * 4);
        out[0] =
            _mm256_or_si256(_mm256_srli_epi32(first, 16),
                            _mm256_and_si256(second, _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
    }
};

struct Chunk {
    unsigned pass = 0, reg = 0, lane = 0;
};
struct PairPlan {
    Chunk low[64], high[64]; // the two 16-byte halves of each 32-byte store
    bool complete = true;
};

template <class Op, unsigned C> constexpr PairPlan makePairPlan() {
    using L = Loader<Op>;
    constexpr unsigned K = L::kPerLane, bytes = L::kFrames * C * Op::Out;
    static_assert(bytes % 32 == 0 && bytes / 32 <= 64);
    PairPlan p;
    bool seen[128] = {};
    for (unsigned q = 0; q < L::kPasses; ++q)
        for (unsigned r = 0; r < C; ++r)
            for (unsigned l = 0; l < 2; ++l) {
                // The first element of the chunk, and that the chunk's frames lie in a row.
                const unsigned e = r * K;
                const unsigned offset = L::frameOf(q, l, e / C) * C * Op::Out + (e % C) * Op::Out;
                if (K >= C)
                    for (unsigned i = 1; i < K / C; ++i)
                        if (L::frameOf(q, l, e / C + i) != L::frameOf(q, l, e / C) + i) p.complete = false;
                const unsigned slot = offset / 16;
                if (offset % 16 != 0 || slot >= 128 || seen[slot]) {
                    p.complete = false;
                    continue;
                }
                seen[slot] = true;
                const Chunk ch{q, r, l};
                if (slot % 2 == 0)
                    p.low[slot / 2] = ch;
                else
                    p.high[slot / 2] = ch;
            }
    for (unsigned s = 0; s < bytes / 16; ++s)
        if (!seen[s]) p.complete = false;
    return p;
}

template <class Op, unsigned C> inline constexpr PairPlan kPairPlan = makePairPlan<Op, C>();

template <class Op, unsigned C> size_t networkBulk(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    using L = Loader<Op>;
    static_assert(kPairPlan<Op, C>.complete, "the chunks must tile the block");
    constexpr unsigned kStores = L::kFrames * C * Op::Out / 32;
    constexpr unsigned kChannels = C * sourcesOf<L>();
    const uint8_t* s[kChannels];
    for (unsigned c = 0; c < kChannels; ++c)
        s[c] = src[c];
    const size_t blocks = frames / L::kFrames;
    constexpr size_t kUnroll = unrollFor(kStores * 32);
    forEachBlock<kUnroll>(
        blocks, [&](size_t b) __attribute__((always_inline)) {
            __m256i v[L::kPasses][C];
            forEach<C>([&](auto cc) {
                constexpr size_t c = decltype(cc)::value;
                __m256i loaded[L::kPasses];
                L::load(s, c, b * L::kFrames, loaded);
                for (unsigned q = 0; q < L::kPasses; ++q)
                    v[q][c] = loaded[q];
            });
            forEach<L::kPasses>([&](auto qc) { interleave<Avx2Unpack, Op::Out, C>(v[decltype(qc)::value]); });
            uint8_t* o = dst + b * L::kFrames * C * Op::Out;
            forEach<kStores>([&](auto mc) {
                constexpr size_t m = decltype(mc)::value;
                constexpr Chunk a = kPairPlan<Op, C>.low[m], h = kPairPlan<Op, C>.high[m];
                if constexpr (a.pass == h.pass && a.reg == h.reg && a.lane == 0 && h.lane == 1)
                    store32(o + 32 * m, v[a.pass][a.reg]);
                else
                    store32(o + 32 * m, permuteLanes<static_cast<int>(a.lane | ((2 + h.lane) << 4))>(
                                            v[a.pass][a.reg], v[h.pass][h.reg]));
            });
        });
    return blocks * L::kFrames;
}

template <class Op, unsigned C>
inline constexpr Kernel networkPack = packWithTail<Op, C, networkBulk<Op, C>, Loader<Op>::kFrames, 0>;

// ---- Three-byte samples through 32-bit words ----
// Packed 3-byte samples are first spread to one per 32-bit word (32-bit
// samples are words already); the words run the unpack network of 1, 2, 4 or
// 8 channels inside each lane (lane 0 frames 0-3, lane 1 frames 4-7), each
// lane of the result is packed back to 12 bytes and stored whole, in
// ascending order, so the 4 bytes behind each 12 are written again by the
// next store; the block's last 12 bytes are stored exactly.

template <class Op> constexpr std::array<int8_t, 32> words24SpreadControl() {
    // Lane 0 holds bytes 0-15 of the block (samples 0-3), lane 1 bytes 8-23
    // (samples 4-7 from its byte 4), so no load reaches behind the block.
    std::array<int8_t, 32> ctl{};
    for (unsigned b = 0; b < 32; ++b)
        ctl[b] = (b % 4 == 3) ? -1 : static_cast<int8_t>((b % 16) / 4 * 3 + b % 4 + (b >= 16 ? 4 : 0));
    return ctl;
}

template <class Op> constexpr std::array<int8_t, 32> words24PackControl() {
    // The sample's 3 bytes of each word: bytes 0-2 of a spread word, 1-3 of a 32-bit sample.
    std::array<int8_t, 32> ctl{};
    for (unsigned b = 0; b < 32; ++b) {
        const unsigned at = b % 16;
        ctl[b] = at < 12 ? static_cast<int8_t>(at / 3 * 4 + (Op::In == 4 ? Op::source(at % 3) : at % 3)) : -1;
    }
    return ctl;
}

template <class Op> inline constexpr std::array<int8_t, 32> kWords24Spread = words24SpreadControl<Op>();
template <class Op> inline constexpr std::array<int8_t, 32> kWords24Pack = words24PackControl<Op>();

template <class Op, unsigned C> size_t words24Bulk(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    static_assert(Op::Out == 3 && (C == 1 || C == 2 || C == 4 || C == 8));
    constexpr unsigned kFrame = 3 * C;
    const uint8_t* s[C];
    for (unsigned c = 0; c < C; ++c)
        s[c] = src[c];
    const __m256i spread = load32(reinterpret_cast<const uint8_t*>(kWords24Spread<Op>.data()));
    const __m256i pack = load32(reinterpret_cast<const uint8_t*>(kWords24Pack<Op>.data()));
    const size_t blocks = frames / 8;
    constexpr size_t kUnroll = unrollFor(8 * kFrame);
    forEachBlock<kUnroll>(
        blocks, [&](size_t b) __attribute__((always_inline)) {
            __m256i v[C];
            forEach<C>([&](auto cc) {
                constexpr size_t c = decltype(cc)::value;
                const uint8_t* at = s[c] + b * 8 * Op::In;
                if constexpr (Op::In == 4)
                    v[c] = load32(at);
                else
                    v[c] = _mm256_shuffle_epi8(
                        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(at)), load16(at + 8), 1),
                        spread);
            });
            interleave<Avx2Unpack, 4, C>(v);
            uint8_t* o = dst + b * 8 * kFrame;
            // Register r lane l: words [4r, 4r + 4) of the frames of lane l.
            forEach<C>([&](auto rc) {
                constexpr size_t r = decltype(rc)::value;
                v[r] = _mm256_shuffle_epi8(v[r], pack);
                store16(o + (4 * r / C) * kFrame + (4 * r % C) * 3, _mm256_castsi256_si128(v[r]));
            });
            forEach<C>([&](auto rc) {
                constexpr size_t r = decltype(rc)::value;
                uint8_t* at = o + (4 + 4 * r / C) * kFrame + (4 * r % C) * 3;
                const __m128i x = _mm256_extracti128_si256(v[r], 1);
                if constexpr (r + 1 < C) {
                    store16(at, x);
                } else {
                    // The block's last 12 bytes exactly: nothing is written behind it.
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), x);
                    const int32_t w = _mm_extract_epi32(x, 2);
                    std::memcpy(at + 8, &w, 4);
                }
            });
        });
    return blocks * 8;
}

template <class Op, unsigned C>
inline constexpr Kernel words24Pack = packWithTail<Op, C, words24Bulk<Op, C>, 8, 0>;

// ---- Choice ----

// Networks for 1, 2, 4 and 8 channels, gathers for the other counts; for
// 3-byte samples the word route where it is the faster one.
template <class Op, unsigned C> constexpr Kernel choose() {
    if constexpr (Op::Out == 3) {
        if constexpr (C == 1 && Op::In == 4)
            return pack24Single;
        else if constexpr (C == 1)
            return nullptr; // a plain memcpy
        else if constexpr ((C == 2 && Op::In == 3) || C == 3)
            return gatherPack<Op, C>;
        else if constexpr (C == 2 || C == 4 || C == 8)
            return words24Pack<Op, C>;
        else
            return groupPack<Op, C>;
    } else if constexpr (Op::Out == 2 && Op::In == 4 && (C == 2 || C == 4 || C == 8)) {
        // 32-bit samples to 16 bits: channel pairs make one word per frame.
        return packWithTail<Op, C, networkBulk<Int32To16PairOp, C / 2>, Loader<Int32To16PairOp>::kFrames, 0>;
    } else if constexpr (C == 1) {
        if constexpr (Op::Out == 2 && Op::In == 4)
            return pack16Single;
        else if constexpr (Op::In != Op::Out)
            return networkPack<Op, 1>;
        else
            return nullptr; // a plain memcpy
    } else if constexpr (C == 2 || C == 4 || C == 8) {
        return networkPack<Op, C>;
    } else {
        return gatherPack<Op, C>;
    }
}

template <class Op, unsigned C> inline constexpr Kernel kChoice = choose<Op, C>();

} // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

Kernel avx2Kernel(Row row, uint32_t channels) {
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
