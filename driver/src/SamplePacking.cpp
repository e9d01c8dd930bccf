// Packing kernels: plain C++ ones here (one instance per row and channel
// count, so every sample move has a fixed size), the vector ones in the SSE2
// and AVX2 sources; the best set the processor offers is looked up once.

#include "driver/SamplePacking.h"

#include "SamplePackingKernels.h"

#include "platform/cpu.h"

#include <cstring>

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
