// The packing of the host's channel buffers into one ring block: the samples of
// every channel interleaved frame by frame (sample i of channel c at position
// i x channels + c), in the target's sample width.
//
// A row says how one host sample becomes one block sample: copied (8, 4, 3 or
// 2 bytes, or a DSD byte or 32-bit word of bits), or converted from a 32-bit
// integer (into the upper half of a 64-bit word, or cut to its upper 24 or 16
// bits). The row and the channel count are fixed when a stream starts, and the
// kernel for both is chosen then: the buffer switch only calls it.
//
// Each row has kernels for three instruction sets: plain C++ (any processor),
// SSE2 and AVX2 (x86). kernel(row, channels) gives the one of the best set the
// processor offers, looked up once per process; fastest() the one measured
// fastest for a row, count and size, which the driver packs with; every set
// writes the same bytes.
//
// Kernels are hot-path code: no allocation, no lock, no log; they read
// frames x host bytes from each channel and write exactly
// frames x channels x block bytes. Source and destination must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>

class SamplePacking {
  public:
    static constexpr uint32_t kMaxChannels = 8;

    enum class Row : uint8_t {
        None,      // nothing packs (an unknown width)
        Copy8,     // 8 bytes copied (64-bit float)
        Copy4,     // 4 bytes copied (32-bit integer or float)
        Int32In64, // 32-bit integer in the upper half of a little-endian 64-bit word, lower half 0
        Int32To24, // bytes 1, 2, 3 of the 32-bit integer (the lowest byte dropped)
        Int32To16, // bytes 2, 3 of the 32-bit integer
        Copy3,     // packed 24-bit copied
        Copy2,     // 16-bit copied
        DsdWords,  // DSD interleaved as 32-bit words
        DsdBytes,  // DSD interleaved byte by byte
    };

    // (block, the selected half of each channel, frames)
    using Kernel = void (*)(uint8_t* dst, const uint8_t* const* src, size_t frames);

    enum class Isa : uint8_t { Scalar, Sse2, Avx2 };

    // The row for a stream. PCM: by the host's bytes per sample, the 32-bit
    // convert flag and the sink's sample format (0x200 16-bit, 0x400 24-bit,
    // 0x800 32-bit, 0x1000 64-bit container); DSD: 32-bit words when the host
    // format's bytes per sample is 4, else bytes.
    static Row rowFor(bool dsd, uint32_t hostBytes, bool convert, uint32_t sinkFormat, uint32_t dsdHostBytes);
    // Bytes one host sample takes in its channel buffer.
    static uint32_t hostBytes(Row row);
    // Bytes one sample takes in the block.
    static uint32_t blockBytes(Row row);
    // The kernel for a row and 1 to 8 channels, of the best instruction set the
    // processor offers; null for any other count or Row::None.
    static Kernel kernel(Row row, uint32_t channels);
    // The kernel of one instruction set; null also when the processor (or the
    // build) lacks that set.
    static Kernel kernel(Row row, uint32_t channels, Isa isa);
    // The kernel a stream packs with: of every set the processor offers, the
    // one that packed this row, channel count and size (frames rounded up to a
    // power of two) fastest when timed against the others, once per process
    // and size class (a few milliseconds at most, at the first stream of that
    // shape). A vector set is not faster everywhere: SSE2 has no 3-byte
    // unpack, and its 24-bit cut can lose to the plain code. Null where
    // kernel(row, channels) is null.
    struct Choice {
        Kernel kernel = nullptr;
        Isa isa = Isa::Scalar;
    };
    static Choice fastest(Row row, uint32_t channels, size_t frames);
    // The best instruction set the processor offers (looked up once).
    static Isa bestIsa();
    static bool available(Isa isa);
    // The row's name, for logs and benchmarks.
    static const char* name(Row row);
    static const char* name(Isa isa);
};
