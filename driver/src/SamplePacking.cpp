// Packing kernels: plain C++ ones here (one instance per row and channel
// count, so every sample move has a fixed size), the vector ones in the SSE2
// and AVX2 sources; the best set the processor offers is looked up once.

#include "driver/SamplePacking.h"

#include "SamplePackingKernels.h"

#include "platform/cpu.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

template <class Op, unsigned C> void pack(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    packing::packRange<Op, C>(dst, src, 0, frames);
}

// Whole-sample copies of one channel are a plain memcpy (none for 0 frames,
// where the buffers may be empty).
template <unsigned N> void packSingle(uint8_t* dst, const uint8_t* const* src, size_t frames) {
    if (frames != 0) std::memcpy(dst, src[0], frames * N);
}

SamplePacking::Kernel scalarKernel(SamplePacking::Row row, uint32_t channels) {
    return packing::byRow(row, [&]<class Op>() {
        return packing::byCount(channels, [&]<unsigned C>() -> SamplePacking::Kernel {
            if constexpr (C == 1 && Op::In == Op::Out)
                return packSingle<Op::In>;
            else
                return pack<Op, C>;
        });
    });
}

// The fastest set per row, channel count and size class (frames up to 2^k),
// timed by the first stream of that shape. Streams set up on other threads
// meanwhile wait for that one timing and take its result: were each to time
// the kernels itself, threads would pack with different sets, and the last to
// finish would overwrite what the others had chosen.
constexpr size_t kRows = static_cast<size_t>(SamplePacking::Row::DsdBytes) + 1;
constexpr size_t kSizeClasses = 16;
struct Fastest {
    std::once_flag timed;
    SamplePacking::Isa isa = SamplePacking::Isa::Scalar;
};
Fastest gFastest[kRows][SamplePacking::kMaxChannels + 1][kSizeClasses];

size_t sizeClass(size_t frames) {
    size_t k = 0;
    while (k + 1 < kSizeClasses && (size_t{1} << k) < frames)
        ++k;
    return k;
}

// The best time of each kernel over alternate rounds of the same work, so
// that every kernel sees the same machine; the index of the fastest.
size_t timeKernels(const std::vector<SamplePacking::Kernel>& kernels, SamplePacking::Row row,
                   uint32_t channels, size_t frames) {
    const size_t inBytes = frames * SamplePacking::hostBytes(row);
    const size_t outBytes = frames * channels * SamplePacking::blockBytes(row);
    std::vector<std::vector<uint8_t>> halves(channels, std::vector<uint8_t>(inBytes));
    std::vector<const uint8_t*> src(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        for (size_t i = 0; i < inBytes; ++i)
            halves[c][i] = static_cast<uint8_t>(i * 31 + c * 7 + 1);
        src[c] = halves[c].data();
    }
    std::vector<uint8_t> block(outBytes);
    // About 64 KB of output per timed pass; 5 rounds, the best of each.
    const size_t reps = std::max<size_t>(2, (size_t{64} << 10) / std::max<size_t>(outBytes, 1));
    std::vector<double> best(kernels.size(), 1e300);
    for (size_t k = 0; k < kernels.size(); ++k)
        kernels[k](block.data(), src.data(), frames); // warm the code and the caches
    for (int round = 0; round < 5; ++round)
        for (size_t k = 0; k < kernels.size(); ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            for (size_t r = 0; r < reps; ++r)
                kernels[k](block.data(), src.data(), frames);
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            best[k] = std::min(best[k], ns);
        }
    return static_cast<size_t>(std::min_element(best.begin(), best.end()) - best.begin());
}

} // namespace

SamplePacking::Choice SamplePacking::fastest(Row row, uint32_t channels, size_t frames) {
    Choice choice;
    choice.kernel = kernel(row, channels, Isa::Scalar);
    if (choice.kernel == nullptr || frames == 0) return choice;
    Fastest& known = gFastest[static_cast<size_t>(row)][channels][sizeClass(frames)];
    std::call_once(known.timed, [&] {
        std::vector<Isa> isas;
        std::vector<Kernel> kernels;
        for (Isa isa : {Isa::Scalar, Isa::Sse2, Isa::Avx2}) {
            Kernel k = available(isa) ? kernel(row, channels, isa) : nullptr;
            // A set without a kernel of its own for the row falls back to the
            // plain one: nothing to time.
            if (k == nullptr || std::find(kernels.begin(), kernels.end(), k) != kernels.end()) continue;
            isas.push_back(isa);
            kernels.push_back(k);
        }
        known.isa = isas[kernels.size() > 1 ? timeKernels(kernels, row, channels, frames) : 0];
    });
    choice.isa = known.isa;
    choice.kernel = kernel(row, channels, choice.isa);
    return choice;
}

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

bool SamplePacking::available(Isa isa) {
    const platform::CpuFeatures& cpu = platform::cpuFeatures();
    switch (isa) {
    case Isa::Scalar:
        return true;
    case Isa::Sse2:
        return cpu.sse2 && packing::sse2Kernel(Row::Copy2, 2) != nullptr;
    case Isa::Avx2:
        return cpu.avx2 && packing::avx2Kernel(Row::Copy2, 2) != nullptr;
    }
    return false;
}

SamplePacking::Isa SamplePacking::bestIsa() {
    static const Isa best = available(Isa::Avx2) ? Isa::Avx2 : available(Isa::Sse2) ? Isa::Sse2 : Isa::Scalar;
    return best;
}

SamplePacking::Kernel SamplePacking::kernel(Row row, uint32_t channels, Isa isa) {
    if (channels == 0 || channels > kMaxChannels || row == Row::None || !available(isa)) return nullptr;
    Kernel k = nullptr;
    // One channel of a copying row is a memcpy in every set.
    if (isa == Isa::Avx2) k = packing::avx2Kernel(row, channels);
    if (isa == Isa::Sse2) k = packing::sse2Kernel(row, channels);
    return k != nullptr ? k : scalarKernel(row, channels);
}

SamplePacking::Kernel SamplePacking::kernel(Row row, uint32_t channels) {
    return kernel(row, channels, bestIsa());
}

const char* SamplePacking::name(Isa isa) {
    switch (isa) {
    case Isa::Scalar:
        return "scalar";
    case Isa::Sse2:
        return "sse2";
    case Isa::Avx2:
        return "avx2";
    }
    return "scalar";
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
