// The packing kernels against a byte-by-byte model of each row, for every
// channel count and a spread of frame counts, plus the worked examples of the
// rows (interleave order, which bytes of a 32-bit sample survive).
#include "driver/SamplePacking.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Row = SamplePacking::Row;

const Row kRows[] = {Row::Copy8, Row::Copy4, Row::Int32In64, Row::Int32To24, Row::Int32To16,
                     Row::Copy3, Row::Copy2, Row::DsdWords,  Row::DsdBytes};

// The block bytes of one host sample, as the row describes them.
void modelSample(Row row, const uint8_t* in, uint8_t* out) {
    switch (row) {
    case Row::Int32In64:
        out[0] = out[1] = out[2] = out[3] = 0;
        for (int k = 0; k < 4; ++k)
            out[4 + k] = in[k];
        return;
    case Row::Int32To24:
        for (int k = 0; k < 3; ++k)
            out[k] = in[1 + k];
        return;
    case Row::Int32To16:
        out[0] = in[2];
        out[1] = in[3];
        return;
    default:
        for (uint32_t k = 0; k < SamplePacking::blockBytes(row); ++k)
            out[k] = in[k];
        return;
    }
}

const SamplePacking::Isa kIsas[] = {SamplePacking::Isa::Scalar, SamplePacking::Isa::Sse2,
                                    SamplePacking::Isa::Avx2};

// Frame counts around every step of the vector kernels (16, 32 and their
// multiples, the periods of the gathers) and a few long ones.
const size_t kFrameCounts[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15, 16,  17,  23,  24,  31,  32,
                               33, 47, 48, 49, 63, 64, 65, 95, 96, 97, 127, 128, 129, 255, 256, 1000};

// Every instruction set the processor offers, every row and channel count, a
// spread of frame counts: each kernel writes exactly the model's bytes and
// nothing behind the block. The channel buffers are exactly as long as the
// frames, so a read past them shows under the address sanitizer.
TEST(SamplePacking, EveryRowAndChannelCountMatchesTheModel) {
    for (SamplePacking::Isa isa : kIsas) {
        if (!SamplePacking::available(isa)) {
            std::printf("instruction set %s not offered here\n", SamplePacking::name(isa));
            continue;
        }
        for (Row row : kRows) {
            const uint32_t in = SamplePacking::hostBytes(row);
            const uint32_t out = SamplePacking::blockBytes(row);
            for (uint32_t channels = 1; channels <= 8; ++channels) {
                const auto kernel = SamplePacking::kernel(row, channels, isa);
                ASSERT_NE(kernel, nullptr) << SamplePacking::name(row) << " " << channels;
                for (size_t frames : kFrameCounts) {
                    std::vector<std::vector<uint8_t>> buffers(channels);
                    std::vector<const uint8_t*> halves(channels);
                    for (uint32_t c = 0; c < channels; ++c) {
                        buffers[c].resize(frames * in);
                        for (size_t i = 0; i < buffers[c].size(); ++i)
                            buffers[c][i] = static_cast<uint8_t>(i * 7 + c * 31 + 1);
                        halves[c] = buffers[c].data();
                    }
                    // Guard bytes behind the block must stay untouched.
                    std::vector<uint8_t> block(frames * channels * out + 64, 0xEE);
                    kernel(block.data(), halves.data(), frames);
                    std::vector<uint8_t> expected(block.size(), 0xEE);
                    for (size_t i = 0; i < frames; ++i)
                        for (uint32_t c = 0; c < channels; ++c)
                            modelSample(row, &buffers[c][i * in], &expected[(i * channels + c) * out]);
                    ASSERT_EQ(block, expected) << SamplePacking::name(isa) << " " << SamplePacking::name(row)
                                               << " ch " << channels << " frames " << frames;
                }
            }
        }
    }
}

TEST(SamplePacking, TheBestSetIsOneTheProcessorOffers) {
    EXPECT_TRUE(SamplePacking::available(SamplePacking::bestIsa()));
    EXPECT_TRUE(SamplePacking::available(SamplePacking::Isa::Scalar));
    EXPECT_EQ(SamplePacking::kernel(Row::Copy3, 2),
              SamplePacking::kernel(Row::Copy3, 2, SamplePacking::bestIsa()));
}

TEST(SamplePacking, TwoChannels16BitInterleaveLeftRight) {
    const uint16_t left[4] = {1, 2, 3, 4};
    const uint16_t right[4] = {5, 6, 7, 8};
    const uint8_t* halves[2] = {reinterpret_cast<const uint8_t*>(left),
                                reinterpret_cast<const uint8_t*>(right)};
    uint16_t block[8] = {};
    SamplePacking::kernel(Row::Copy2, 2)(reinterpret_cast<uint8_t*>(block), halves, 4);
    const uint16_t expected[8] = {1, 5, 2, 6, 3, 7, 4, 8};
    EXPECT_EQ(0, std::memcmp(block, expected, sizeof block));
}

TEST(SamplePacking, ConvertingRowsKeepTheUpperBytes) {
    const uint8_t sample[4] = {0xB0, 0xB1, 0xB2, 0xB3};
    const uint8_t* halves[1] = {sample};
    uint8_t out[8];
    SamplePacking::kernel(Row::Int32To24, 1)(out, halves, 1);
    EXPECT_EQ(out[0], 0xB1);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(out[2], 0xB3);
    SamplePacking::kernel(Row::Int32To16, 1)(out, halves, 1);
    EXPECT_EQ(out[0], 0xB2);
    EXPECT_EQ(out[1], 0xB3);
    std::memset(out, 0xFF, sizeof out);
    SamplePacking::kernel(Row::Int32In64, 1)(out, halves, 1);
    const uint8_t wide[8] = {0, 0, 0, 0, 0xB0, 0xB1, 0xB2, 0xB3};
    EXPECT_EQ(0, std::memcmp(out, wide, 8));
}

TEST(SamplePacking, RowChoice) {
    struct Case {
        bool dsd;
        uint32_t hostBytes;
        bool convert;
        uint32_t sink;
        uint32_t dsdBytes;
        Row row;
    };
    const Case cases[] = {
        {false, 8, false, 0x4000, 0, Row::Copy8},    {false, 4, false, 0x800, 0, Row::Copy4},
        {false, 4, false, 0x2000, 0, Row::Copy4},    {false, 4, true, 0x800, 0, Row::Copy4},
        {false, 4, true, 0x1000, 0, Row::Int32In64}, {false, 4, true, 0x400, 0, Row::Int32To24},
        {false, 4, true, 0x200, 0, Row::Int32To16},  {false, 4, true, 0x2000, 0, Row::None},
        {false, 3, false, 0x400, 0, Row::Copy3},     {false, 2, false, 0x200, 0, Row::Copy2},
        {false, 0, false, 0, 0, Row::None},          {true, 4, false, 0x800, 4, Row::DsdWords},
        {true, 2, false, 0x200, 2, Row::DsdBytes},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SamplePacking::rowFor(c.dsd, c.hostBytes, c.convert, c.sink, c.dsdBytes), c.row)
            << c.hostBytes << " " << c.convert << " " << c.sink;
}

TEST(SamplePacking, NoKernelOutsideOneToEightChannels) {
    EXPECT_EQ(SamplePacking::kernel(Row::Copy2, 0), nullptr);
    EXPECT_EQ(SamplePacking::kernel(Row::Copy2, 9), nullptr);
    EXPECT_EQ(SamplePacking::kernel(Row::None, 2), nullptr);
}

} // namespace
