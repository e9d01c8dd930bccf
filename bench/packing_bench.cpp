// plain
// The packing kernels of the buffer switch, each row against memcpy of the
// same block bytes: ratio = memcpy time / kernel time (1.0 = as fast as a
// plain copy of the output). 1 to 8 channels, 16 to 16,384 frames.
//
//   packing_bench [--quick]
#include "driver/SamplePacking.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Row = SamplePacking::Row;

volatile uint8_t g_sink;

template <typename F> double bestNanoseconds(F&& f, size_t bytes) {
    // Enough repetitions for about 2 MB of output per sample, best of 7.
    const size_t reps = std::max<size_t>(8, (size_t{2} << 20) / std::max<size_t>(bytes, 1));
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = Clock::now();
        for (size_t r = 0; r < reps; ++r)
            f();
        const auto t1 = Clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                  static_cast<double>(reps));
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const Row rows[] = {Row::Copy2,    Row::Copy3,     Row::Copy4,     Row::Copy8,    Row::DsdWords,
                        Row::DsdBytes, Row::Int32To16, Row::Int32To24, Row::Int32In64};
    const size_t frameCounts[] = {16, 64, 256, 1024, 4096, 16384};
    std::printf("%-10s %3s %6s %10s %10s %6s\n", "row", "ch", "frames", "kernel ns", "memcpy ns", "ratio");
    double worstPlain = 1e300;
    for (Row row : rows) {
        const bool plain = row != Row::Int32To16 && row != Row::Int32To24 && row != Row::Int32In64;
        for (uint32_t channels = 1; channels <= 8; ++channels) {
            if (quick && channels != 2 && channels != 8) continue;
            const auto kernel = SamplePacking::kernel(row, channels);
            for (size_t frames : frameCounts) {
                const size_t inBytes = frames * SamplePacking::hostBytes(row);
                const size_t outBytes = frames * channels * SamplePacking::blockBytes(row);
                std::vector<std::vector<uint8_t>> halves(channels, std::vector<uint8_t>(inBytes, 0x5A));
                std::vector<const uint8_t*> src(channels);
                for (uint32_t c = 0; c < channels; ++c)
                    src[c] = halves[c].data();
                std::vector<uint8_t> from(outBytes, 0x33), block(outBytes);
                const double k = bestNanoseconds(
                    [&] {
                        kernel(block.data(), src.data(), frames);
                        g_sink = block[outBytes / 2];
                    },
                    outBytes);
                const double m = bestNanoseconds(
                    [&] {
                        std::memcpy(block.data(), from.data(), outBytes);
                        g_sink = block[outBytes / 2];
                    },
                    outBytes);
                const double ratio = k > 0 ? m / k : 0;
                if (plain) worstPlain = std::min(worstPlain, ratio);
                std::printf("%-10s %3u %6zu %10.1f %10.1f %6.2f\n", SamplePacking::name(row), channels,
                            frames, k, m, ratio);
            }
        }
    }
    std::printf("worst plain-row ratio %.2f (goal >= 0.5)\n", worstPlain);
    return 0;
}
