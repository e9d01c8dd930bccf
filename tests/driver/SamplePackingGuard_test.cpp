// Every packing kernel (each instruction set the processor offers, and the one
// the timing picks) of every row and channel count, against buffers with
// nothing readable or writable behind their end: frame counts that end on
// every remainder of the kernels' steps, and every alignment of the block and
// the channels. A kernel that reads or writes one byte behind a buffer faults
// on the guard page or changes the bytes in front of it.
#include "driver/SamplePacking.h"

#include "support/GuardedBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Row = SamplePacking::Row;
using qvtest::GuardedBuffer;

const Row kRows[] = {Row::Copy8, Row::Copy4, Row::Int32In64, Row::Int32To24, Row::Int32To16,
                     Row::Copy3, Row::Copy2, Row::DsdWords,  Row::DsdBytes};

// The block bytes of one host sample, as the row describes them.
void modelSample(Row row, const uint8_t* in, uint8_t* out) {
    switch (row) {
    case Row::Int32In64:
        std::memset(out, 0, 4);
        std::memcpy(out + 4, in, 4);
        return;
    case Row::Int32To24:
        std::memcpy(out, in + 1, 3);
        return;
    case Row::Int32To16:
        std::memcpy(out, in + 2, 2);
        return;
    default:
        std::memcpy(out, in, SamplePacking::blockBytes(row));
        return;
    }
}

// Every count up to a few times the longest step of any kernel (32 frames)
// and its staging behind the main loop, and long runs ending on a spread of
// remainders, the host's 512-frame buffer among them.
std::vector<size_t> frameCounts() {
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 100; ++n)
        counts.push_back(n);
    for (size_t n : {127, 128, 129, 511, 512, 513, 1021})
        counts.push_back(n);
    return counts;
}

constexpr size_t kMaxFrames = 1024;

struct Candidate {
    const char* name;
    SamplePacking::Kernel kernel;
};

// The kernels of a row and count: one per instruction set the processor
// offers. The one a stream of that size would pack with, whichever the
// timing picks, must be one of them.
std::vector<Candidate> candidates(Row row, uint32_t channels, size_t frames) {
    std::vector<Candidate> list;
    for (SamplePacking::Isa isa :
         {SamplePacking::Isa::Scalar, SamplePacking::Isa::Sse2, SamplePacking::Isa::Avx2})
        if (SamplePacking::available(isa))
            list.push_back({SamplePacking::name(isa), SamplePacking::kernel(row, channels, isa)});
    if (frames != 0) {
        const SamplePacking::Kernel timed = SamplePacking::fastest(row, channels, frames).kernel;
        EXPECT_TRUE(
            std::any_of(list.begin(), list.end(), [&](const Candidate& k) { return k.kernel == timed; }))
            << SamplePacking::name(row) << " x" << channels << " " << frames
            << ": the timed kernel is none of the sets'";
    }
    return list;
}

TEST(SamplePackingGuard, EveryKernelStaysInsideGuardedBuffers) {
    GuardedBuffer block(kMaxFrames * SamplePacking::kMaxChannels * 8);
    std::vector<std::unique_ptr<GuardedBuffer>> channelRoom;
    for (uint32_t c = 0; c < SamplePacking::kMaxChannels; ++c)
        channelRoom.push_back(std::make_unique<GuardedBuffer>(kMaxFrames * 8));
    for (Row row : kRows) {
        const uint32_t in = SamplePacking::hostBytes(row), out = SamplePacking::blockBytes(row);
        for (uint32_t channels = 1; channels <= SamplePacking::kMaxChannels; ++channels)
            for (size_t frames : frameCounts()) {
                std::vector<std::vector<uint8_t>> samples(channels, std::vector<uint8_t>(frames * in));
                for (uint32_t c = 0; c < channels; ++c)
                    for (size_t i = 0; i < samples[c].size(); ++i)
                        samples[c][i] = static_cast<uint8_t>(i * 7 + c * 31 + 1);
                std::vector<uint8_t> expected(frames * channels * out);
                for (size_t i = 0; i < frames; ++i)
                    for (uint32_t c = 0; c < channels; ++c)
                        modelSample(row, &samples[c][i * in], &expected[(i * channels + c) * out]);
                for (const Candidate& k : candidates(row, channels, frames)) {
                    ASSERT_NE(k.kernel, nullptr)
                        << k.name << " " << SamplePacking::name(row) << " x" << channels;
                    for (size_t align = 0; align < 64; ++align) {
                        // Each channel at its own offset, so that every buffer
                        // meets its guard exactly at one of the alignments.
                        const uint8_t* halves[SamplePacking::kMaxChannels];
                        for (uint32_t c = 0; c < channels; ++c) {
                            uint8_t* p = channelRoom[c]->place(frames * in, (align + 13 * (c + 1)) % 64);
                            if (frames != 0) std::memcpy(p, samples[c].data(), frames * in);
                            halves[c] = p;
                        }
                        uint8_t* dst = block.place(expected.size(), align);
                        std::memset(dst, 0xEE, expected.size());
                        k.kernel(dst, halves, frames);
                        const bool same =
                            expected.empty() || std::memcmp(dst, expected.data(), expected.size()) == 0;
                        ASSERT_TRUE(same && block.tailIntact())
                            << k.name << " " << SamplePacking::name(row) << " x" << channels << " " << frames
                            << " frames, block at line offset " << align
                            << (same ? ", wrote behind the block" : "");
                    }
                }
            }
    }
}

} // namespace
