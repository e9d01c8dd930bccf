#include "quorvel/sync/CopyKernel.h"

#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QV_KERNEL_X86 1
#include <immintrin.h>
#define QV_AVX2 __attribute__((target("avx2")))
#else
#define QV_KERNEL_X86 0
#endif

namespace QUORVEL {

namespace {

// Loads and stores through memcpy: no alignment or aliasing assumptions, and the compiler
// turns them into plain moves.
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

inline uint64_t byteSwap64(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_bswap64(x);
#else
    x = ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
    x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
    return (x << 32) | (x >> 32);
#endif
}
inline uint32_t byteSwap32(uint32_t x) {
#if defined(__GNUC__)
    return __builtin_bswap32(x);
#else
    x = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
    return (x << 16) | (x >> 16);
#endif
}

// Reverses the bytes inside each of the two 32-bit words held in memory order in x. A full
// 64-bit byte swap reverses all eight bytes; exchanging the halves then puts each word back
// in its place. Both steps are independent of the host's byte order.
inline uint64_t swapWords(uint64_t x) {
    x = byteSwap64(x);
    return (x << 32) | (x >> 32);
}

// Reverses the bit order of every byte, positions kept.
inline uint64_t reverseBytes(uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    return ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
}
inline uint32_t reverseBytes(uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    return ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
}

template <bool Swap, bool Reverse, bool Invert> inline uint64_t convert(uint64_t x) {
    if constexpr (Reverse) x = reverseBytes(x);
    if constexpr (Swap) x = swapWords(x);
    if constexpr (Invert) x = ~x;
    return x;
}
template <bool Swap, bool Reverse, bool Invert> inline uint32_t convert(uint32_t x) {
    if constexpr (Reverse) x = reverseBytes(x);
    if constexpr (Swap) x = byteSwap32(x);
    if constexpr (Invert) x = ~x;
    return x;
}

// Whole 32-bit words from offset i up to n (a multiple of 4), two words at a time.
template <bool Swap, bool Reverse, bool Invert>
inline void wordTail(uint8_t* dst, const uint8_t* src, size_t i, size_t n) {
    for (; i + 8 <= n; i += 8)
        store64(dst + i, convert<Swap, Reverse, Invert>(load64(src + i)));
    if (i < n) store32(dst + i, convert<Swap, Reverse, Invert>(load32(src + i)));
}

template <bool Swap, bool Reverse, bool Invert>
void wordKernelPortable(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordTail<Swap, Reverse, Invert>(dst, src, 0, bytes & ~size_t(3));
}

void invertPortable(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8)
        store64(dst + i, ~load64(src + i));
    for (; i < bytes; ++i)
        dst[i] = static_cast<uint8_t>(~src[i]);
}

#if QV_KERNEL_X86

// 256-bit path. The byte shuffle works inside each 128-bit lane, which is all the word
// kernels need: the swap pattern repeats every 4 bytes and the nibble tables every 16.
struct Avx2Consts {
    __m256i nibble, swap, revLow, revHigh, ones;
};

template <bool Invert> QV_AVX2 inline Avx2Consts avx2Consts() {
    // revLow[n] is the reversed low nibble moved to the high half, revHigh[n] the reversed high
    // nibble in the low half; XOR joins them, and complementing revLow complements the whole
    // byte at no extra cost.
    const char f = Invert ? char(0xFF) : char(0);
    return Avx2Consts{
        _mm256_set1_epi8(0x0F),
        _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10,
                         9, 8, 15, 14, 13, 12),
        _mm256_setr_epi8(char(0x00 ^ f), char(0x80 ^ f), char(0x40 ^ f), char(0xC0 ^ f), char(0x20 ^ f),
                         char(0xA0 ^ f), char(0x60 ^ f), char(0xE0 ^ f), char(0x10 ^ f), char(0x90 ^ f),
                         char(0x50 ^ f), char(0xD0 ^ f), char(0x30 ^ f), char(0xB0 ^ f), char(0x70 ^ f),
                         char(0xF0 ^ f), char(0x00 ^ f), char(0x80 ^ f), char(0x40 ^ f), char(0xC0 ^ f),
                         char(0x20 ^ f), char(0xA0 ^ f), char(0x60 ^ f), char(0xE0 ^ f), char(0x10 ^ f),
                         char(0x90 ^ f), char(0x50 ^ f), char(0xD0 ^ f), char(0x30 ^ f), char(0xB0 ^ f),
                         char(0x70 ^ f), char(0xF0 ^ f)),
        _mm256_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF, 0x0,
                         0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF),
        _mm256_set1_epi8(char(0xFF)),
    };
}

template <bool Swap, bool Reverse, bool Invert>
QV_AVX2 inline __m256i convert256(__m256i v, const Avx2Consts& c) {
    if constexpr (Reverse) {
        const __m256i lo = _mm256_and_si256(v, c.nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), c.nibble);
        v = _mm256_xor_si256(_mm256_shuffle_epi8(c.revLow, lo), _mm256_shuffle_epi8(c.revHigh, hi));
    } else if constexpr (Invert) {
        v = _mm256_xor_si256(v, c.ones);
    }
    if constexpr (Swap) v = _mm256_shuffle_epi8(v, c.swap);
    return v;
}

template <bool Swap, bool Reverse, bool Invert> QV_AVX2 __m128i convert128(__m128i v, const Avx2Consts& c) {
    if constexpr (Reverse) {
        const __m128i nibble = _mm256_castsi256_si128(c.nibble);
        const __m128i lo = _mm_and_si128(v, nibble);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        v = _mm_xor_si128(_mm_shuffle_epi8(_mm256_castsi256_si128(c.revLow), lo),
                          _mm_shuffle_epi8(_mm256_castsi256_si128(c.revHigh), hi));
    } else if constexpr (Invert) {
        v = _mm_xor_si128(v, _mm256_castsi256_si128(c.ones));
    }
    if constexpr (Swap) v = _mm_shuffle_epi8(v, _mm256_castsi256_si128(c.swap));
    return v;
}

// Main loop of 64 bytes (two independent vectors), then at most one 32- and one 16-byte
// step, then the last 1-3 whole words in general-purpose registers. Nothing past n.
template <bool Swap, bool Reverse, bool Invert>
QV_AVX2 void wordKernelAvx2(uint8_t* dst, const uint8_t* src, size_t n) {
    const Avx2Consts c = avx2Consts<Invert>();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        a = convert256<Swap, Reverse, Invert>(a, c);
        b = convert256<Swap, Reverse, Invert>(b, c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    }
    if (i + 32 <= n) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), convert256<Swap, Reverse, Invert>(a, c));
        i += 32;
    }
    if (i + 16 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), convert128<Swap, Reverse, Invert>(a, c));
        i += 16;
    }
    wordTail<Swap, Reverse, Invert>(dst, src, i, n);
}

template <bool Swap, bool Reverse, bool Invert>
QV_AVX2 void wordKernelAvx2Words(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordKernelAvx2<Swap, Reverse, Invert>(dst, src, bytes & ~size_t(3));
}

// The plain complement takes any byte count: vector steps over whole blocks, then the
// general-purpose tail byte by byte.
QV_AVX2 void invertAvx2(uint8_t* dst, const uint8_t* src, size_t bytes) {
    const size_t n = bytes & ~size_t(3);
    wordKernelAvx2<false, false, true>(dst, src, n);
    for (size_t i = n; i < bytes; ++i)
        dst[i] = static_cast<uint8_t>(~src[i]);
}

bool detectAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

#else

bool detectAvx2() {
    return false;
}

#endif

// Decided once before main; a kernel called earlier (during another file's static set-up)
// sees false and takes the portable path, which gives the same bytes.
const bool gVector = detectAvx2();

} // namespace

namespace PortableKernel {
void copyInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    invertPortable(dst, src, bytes);
}
void copySwap(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordKernelPortable<true, false, false>(dst, src, bytes);
}
void copySwapInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordKernelPortable<true, false, true>(dst, src, bytes);
}
void copySwapReverse(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordKernelPortable<true, true, false>(dst, src, bytes);
}
void copySwapReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordKernelPortable<true, true, true>(dst, src, bytes);
}
void copyReverse(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordKernelPortable<false, true, false>(dst, src, bytes);
}
void copyReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    wordKernelPortable<false, true, true>(dst, src, bytes);
}
} // namespace PortableKernel

#if QV_KERNEL_X86
#define QV_DISPATCH(portable, vector)                                                                        \
    if (gVector)                                                                                             \
        vector(dst, src, bytes);                                                                             \
    else                                                                                                     \
        portable(dst, src, bytes)
#else
#define QV_DISPATCH(portable, vector) portable(dst, src, bytes)
#endif

void copyPlain(uint8_t* dst, const uint8_t* src, size_t bytes) {
    if (bytes != 0) std::memcpy(dst, src, bytes);
}
void copyInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    QV_DISPATCH(PortableKernel::copyInverted, invertAvx2);
}
void copySwap(uint8_t* dst, const uint8_t* src, size_t bytes) {
    QV_DISPATCH(PortableKernel::copySwap, (wordKernelAvx2Words<true, false, false>));
}
void copySwapInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    QV_DISPATCH(PortableKernel::copySwapInverted, (wordKernelAvx2Words<true, false, true>));
}
void copySwapReverse(uint8_t* dst, const uint8_t* src, size_t bytes) {
    QV_DISPATCH(PortableKernel::copySwapReverse, (wordKernelAvx2Words<true, true, false>));
}
void copySwapReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    QV_DISPATCH(PortableKernel::copySwapReverseInverted, (wordKernelAvx2Words<true, true, true>));
}
void copyReverse(uint8_t* dst, const uint8_t* src, size_t bytes) {
    QV_DISPATCH(PortableKernel::copyReverse, (wordKernelAvx2Words<false, true, false>));
}
void copyReverseInverted(uint8_t* dst, const uint8_t* src, size_t bytes) {
    QV_DISPATCH(PortableKernel::copyReverseInverted, (wordKernelAvx2Words<false, true, true>));
}

#undef QV_DISPATCH

CopyKernel kernelForPolarity(CopyKernel kernel, bool inverted) {
    if (kernel == copySwap || kernel == copySwapInverted) return inverted ? copySwapInverted : copySwap;
    if (kernel == copySwapReverse || kernel == copySwapReverseInverted)
        return inverted ? copySwapReverseInverted : copySwapReverse;
    if (kernel == copyReverse || kernel == copyReverseInverted)
        return inverted ? copyReverseInverted : copyReverse;
    return inverted ? copyInverted : copyPlain;
}

bool isInvertingKernel(CopyKernel kernel) {
    return kernel == copyInverted || kernel == copySwapInverted || kernel == copySwapReverseInverted ||
           kernel == copyReverseInverted;
}

bool copyKernelsVectorised() {
    return gVector;
}

} // namespace QUORVEL
