// Packing kernels: one instance per row and channel count, so the channel loop
// is unrolled and every sample move has a fixed size the compiler turns into
// plain loads and stores.

#include "driver/SamplePacking.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One sample move: In bytes from the channel, Out bytes into the block.
template <unsigned N> struct CopyOp {
    static constexpr unsigned In = N, Out = N;
    static void apply(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, N); }
};

struct Int32In64Op {
    static constexpr unsigned In = 4, Out = 8;
    static void apply(uint8_t* dst, const uint8_t* src) {
        std::memset(dst, 0, 4);
        std::memcpy(dst + 4, src, 4);
    }
};

struct Int32To24Op {
    static constexpr unsigned In = 4, Out = 3;
    static void apply(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src + 1, 3); }
};

struct Int32To16Op {
    static constexpr unsigned In = 4, Out = 2;
    static void apply(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src + 2, 2); }
};

template <class Op, unsigned C> void pack(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    const uint8_t* s[C];
    for (unsigned c = 0; c < C; ++c)
        s[c] = src[c];
    for (size_t i = 0; i < frames; ++i) {
        const size_t at = i * Op::In;
        for (unsigned c = 0; c < C; ++c) {
            Op::apply(dst, s[c] + at);
            dst += Op::Out;
        }
    }
}

// Whole-sample copies of one channel are a plain memcpy.
template <unsigned N> void packSingle(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    std::memcpy(dst, src[0], frames * N);
}

#if defined(__SSE2__)
// 2, 4 or 8 channels of 1, 2, 4 or 8-byte samples: log2(channels) rounds of
// unpacks over one vector per channel. Round r merges stream p with stream
// p + streams/2, element by element, so after the last round the single
// stream left is the interleaved block.
template <unsigned N> __m128i unpackLow(__m128i a, __m128i b) {
    if constexpr (N == 1)
        return _mm_unpacklo_epi8(a, b);
    else if constexpr (N == 2)
        return _mm_unpacklo_epi16(a, b);
    else if constexpr (N == 4)
        return _mm_unpacklo_epi32(a, b);
    else
        return _mm_unpacklo_epi64(a, b);
}

template <unsigned N> __m128i unpackHigh(__m128i a, __m128i b) {
    if constexpr (N == 1)
        return _mm_unpackhi_epi8(a, b);
    else if constexpr (N == 2)
        return _mm_unpackhi_epi16(a, b);
    else if constexpr (N == 4)
        return _mm_unpackhi_epi32(a, b);
    else
        return _mm_unpackhi_epi64(a, b);
}

template <unsigned N, unsigned C> void packVector(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    constexpr size_t kPerVector = 16 / N;
    const uint8_t* s[C];
    for (unsigned c = 0; c < C; ++c)
        s[c] = src[c];
    size_t i = 0;
    for (; i + kPerVector <= frames; i += kPerVector) {
        __m128i v[C];
#pragma GCC unroll 8
        for (unsigned c = 0; c < C; ++c)
            v[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s[c] + i * N));
        unsigned streams = C, length = 1;
#pragma GCC unroll 3
        while (streams > 1) {
            __m128i w[C];
            const unsigned half = streams / 2;
#pragma GCC unroll 8
            for (unsigned p = 0; p < half; ++p)
#pragma GCC unroll 8
                for (unsigned k = 0; k < length; ++k) {
                    w[p * 2 * length + 2 * k] = unpackLow<N>(v[p * length + k], v[(p + half) * length + k]);
                    w[p * 2 * length + 2 * k + 1] =
                        unpackHigh<N>(v[p * length + k], v[(p + half) * length + k]);
                }
#pragma GCC unroll 8
            for (unsigned c = 0; c < C; ++c)
                v[c] = w[c];
            streams = half;
            length *= 2;
        }
#pragma GCC unroll 8
        for (unsigned c = 0; c < C; ++c)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c * 16), v[c]);
        dst += C * 16;
    }
    for (; i < frames; ++i)
        for (unsigned c = 0; c < C; ++c) {
            std::memcpy(dst, s[c] + i * N, N);
            dst += N;
        }
}
#endif

template <class Op> SamplePacking::Kernel byChannels(uint32_t channels) {
    switch (channels) {
    case 1:
        return pack<Op, 1>;
    case 2:
        return pack<Op, 2>;
    case 3:
        return pack<Op, 3>;
    case 4:
        return pack<Op, 4>;
    case 5:
        return pack<Op, 5>;
    case 6:
        return pack<Op, 6>;
    case 7:
        return pack<Op, 7>;
    case 8:
        return pack<Op, 8>;
    default:
        return nullptr;
    }
}

template <unsigned N> SamplePacking::Kernel copyKernel(uint32_t channels) {
    if (channels == 1) return packSingle<N>;
#if defined(__SSE2__)
    if constexpr (N == 1 || N == 2 || N == 4 || N == 8) {
        if (channels == 2) return packVector<N, 2>;
        if (channels == 4) return packVector<N, 4>;
        if (channels == 8) return packVector<N, 8>;
    }
#endif
    return byChannels<CopyOp<N>>(channels);
}

} // namespace

SamplePacking::Row SamplePacking::rowFor(bool dsd, uint32_t hostBytes, bool convert, uint32_t sinkFormat,
                                         uint32_t dsdHostBytes) {
    if (dsd) return dsdHostBytes == 4 ? Row::DsdWords : Row::DsdBytes;
    switch (hostBytes) {
    case 8:
        return Row::Copy8;
    case 4:
        if (!convert) return Row::Copy4;
        switch (sinkFormat) {
        case 0x800:
            return Row::Copy4;
        case 0x1000:
            return Row::Int32In64;
        case 0x400:
            return Row::Int32To24;
        case 0x200:
            return Row::Int32To16;
        default:
            return Row::None;
        }
    case 3:
        return Row::Copy3;
    case 2:
        return Row::Copy2;
    default:
        return Row::None;
    }
}

uint32_t SamplePacking::hostBytes(Row row) {
    switch (row) {
    case Row::Copy8:
        return 8;
    case Row::Copy4:
    case Row::Int32In64:
    case Row::Int32To24:
    case Row::Int32To16:
    case Row::DsdWords:
        return 4;
    case Row::Copy3:
        return 3;
    case Row::Copy2:
        return 2;
    case Row::DsdBytes:
        return 1;
    case Row::None:
        break;
    }
    return 0;
}

uint32_t SamplePacking::blockBytes(Row row) {
    switch (row) {
    case Row::Copy8:
    case Row::Int32In64:
        return 8;
    case Row::Copy4:
    case Row::DsdWords:
        return 4;
    case Row::Copy3:
    case Row::Int32To24:
        return 3;
    case Row::Copy2:
    case Row::Int32To16:
        return 2;
    case Row::DsdBytes:
        return 1;
    case Row::None:
        break;
    }
    return 0;
}

SamplePacking::Kernel SamplePacking::kernel(Row row, uint32_t channels) {
    if (channels == 0 || channels > kMaxChannels) return nullptr;
    switch (row) {
    case Row::Copy8:
        return copyKernel<8>(channels);
    case Row::Copy4:
    case Row::DsdWords:
        return copyKernel<4>(channels);
    case Row::Copy3:
        return copyKernel<3>(channels);
    case Row::Copy2:
        return copyKernel<2>(channels);
    case Row::DsdBytes:
        return copyKernel<1>(channels);
    case Row::Int32In64:
        return byChannels<Int32In64Op>(channels);
    case Row::Int32To24:
        return byChannels<Int32To24Op>(channels);
    case Row::Int32To16:
        return byChannels<Int32To16Op>(channels);
    case Row::None:
        break;
    }
    return nullptr;
}

const char* SamplePacking::name(Row row) {
    switch (row) {
    case Row::None:
        return "none";
    case Row::Copy8:
        return "copy64";
    case Row::Copy4:
        return "copy32";
    case Row::Int32In64:
        return "int32in64";
    case Row::Int32To24:
        return "int32to24";
    case Row::Int32To16:
        return "int32to16";
    case Row::Copy3:
        return "copy24";
    case Row::Copy2:
        return "copy16";
    case Row::DsdWords:
        return "dsd32";
    case Row::DsdBytes:
        return "dsd8";
    }
    return "none";
}
