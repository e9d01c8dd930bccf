// plain
// The packing kernels of the buffer switch, each row against plain C++ and
// memcpy of the same block bytes, measured alternately in the same rounds:
//   kernel ns   the set's kernel per call (best of 9 rounds)
//   scalar ns   the plain C++ kernel of the same row and size
//   memcpy ns   memcpy of the block's bytes into the same block
//   vs memcpy   memcpy ns / kernel ns
//   vs scalar   scalar ns / kernel ns ("-" where the set has no kernel of its
//               own for the row, so it would be set against itself)
//   chosen      "*" where this set is the one the driver packs with
//               (SamplePacking::fastest, measured once per process)
// Both comparisons run the same way: another's time over the kernel's, so
// above 1 the kernel is faster, 1.00 as fast, 0.25 four times as long.
// The channels' halves, the block and memcpy's source sit in one arena, each
// at its own offset within a page (StaggeredBuffers): two buffers at the same
// offset make a copy between them stall on every load, which made memcpy from
// about 4 KB up ten times slower than it is and every "vs memcpy" too good.
// Every instruction set the processor offers (plain C++, SSE2, AVX2), 1 to 8
// channels, 16 to 16,384 frames. The summary gives the worst "vs memcpy" per
// set over 2 and 8 channels and 64 to 16,384 frames (goals: AVX2 >= 0.5,
// SSE2 >= 0.3), over the other channel counts, and the chosen kernels' worst
// "vs scalar" where a set's own kernel was chosen (goal: >= 0.91, that is never
// slower than the plain code beyond 10 % of timing noise). Where a set's
// worst row is copy24 and misses its goal, a "why" line sets it against the
// same set's int32to24 at the same size, which does a part of copy24's work:
// when that misses the goal too, copy24 cannot reach it with the set's kernels.
//
//   packing_bench [--quick] [--isa scalar|sse2|avx2]
#include "BenchArgs.h"
#include "driver/SamplePacking.h"
#include "support/StaggeredBuffers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Row = SamplePacking::Row;

volatile uint8_t g_sink;

// The best time per call of each function, taken in alternate rounds so that
// all see the same machine. Each function is a template argument, so the
// timing loop calls it directly: no call through a type-erased wrapper adds
// its own cost to every repetition (that cost, the same for all three, had
// made a 2 KB memcpy read 1.5 to 3.6 times slower than a plain timed memcpy
// and every "vs memcpy" of the small sizes too good).
template <class F> double nanosecondsPerCall(F& f, size_t reps) {
    const auto t0 = Clock::now();
    for (size_t r = 0; r < reps; ++r)
        f();
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(reps);
}

template <class... F> std::array<double, sizeof...(F)> bestNanoseconds(size_t bytes, F&... fs) {
    // Enough repetitions for about 1 MB of output per round, best of 9.
    const size_t reps = std::max<size_t>(8, (size_t{1} << 20) / std::max<size_t>(bytes, 1));
    std::array<double, sizeof...(F)> best;
    best.fill(1e300);
    for (int round = 0; round < 9; ++round) {
        size_t i = 0;
        ((best[i] = std::min(best[i], nanosecondsPerCall(fs, reps)), ++i), ...);
    }
    return best;
}

// What each column means, printed before the table and named again in the
// summary, so the output explains itself.
void printLegend() {
    std::printf(
        "columns:\n"
        "  set        the instruction set of the kernel timed: scalar (plain C++), sse2, avx2\n"
        "  row        what the kernel packs: copyN (N-bit samples as they are), dsd32/dsd8 (DSD in 32-bit\n"
        "             words or bytes), int32to16/int32to24 (32-bit host samples cut to 16 or 24 bits),\n"
        "             int32in64 (32-bit host samples in 64-bit wire samples)\n"
        "  ch, frames the channels and the frames per channel of one host buffer\n"
        "  kernel ns  the set's kernel: best time per call over 9 rounds\n"
        "  scalar ns  the plain C++ kernel of the same row and size, timed in the same rounds\n"
        "  memcpy ns  memcpy of the block's bytes (what the kernel writes) into the same block\n"
        "  vs memcpy  memcpy ns / kernel ns: 1.00 the kernel packs as fast as memcpy copies the same\n"
        "             bytes, 0.50 it takes twice as long, above 1 faster\n"
        "  vs scalar  scalar ns / kernel ns: above 1 the set's kernel beats plain C++; \"-\" where the\n"
        "             set has no kernel of its own for the row (the plain one runs)\n"
        "  chosen     \"*\" where the driver packs with this set (it times the sets once per process)\n");
}
constexpr SamplePacking::Isa kIsas[] = {SamplePacking::Isa::Scalar, SamplePacking::Isa::Sse2,
                                        SamplePacking::Isa::Avx2};

const SamplePacking::Isa* isaNamed(const std::string& name) {
    for (const SamplePacking::Isa& isa : kIsas)
        if (name == SamplePacking::name(isa)) return &isa;
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only;
    const char* usage = "usage: packing_bench [--quick] [--isa scalar|sse2|avx2]";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s\n", usage);
            return 0;
        } else if (a == "--quick") {
            quick = true;
        } else if (a == "--isa") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "packing_bench: --isa needs a set\n%s\n", usage);
                return 2;
            }
            only = argv[++i];
            const SamplePacking::Isa* isa = isaNamed(only);
            if (isa == nullptr) {
                std::fprintf(
                    stderr,
                    "packing_bench: --isa %s: no kernels of that set are built (the sets are scalar, "
                    "sse2 and avx2)\n%s\n",
                    only.c_str(), usage);
                return 2;
            }
            if (!SamplePacking::available(*isa)) {
                std::fprintf(stderr, "packing_bench: --isa %s: this processor does not offer it\n",
                             only.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "packing_bench: \"%s\" is not an option it takes\n%s\n", a.c_str(), usage);
            return 2;
        }
    }
    benchargs::announce("packing_bench", std::string(quick ? "2 and 8 channels" : "1 to 8 channels") +
                                             " for each set, row and size");
    const Row rows[] = {Row::Copy2,    Row::Copy3,     Row::Copy4,     Row::Copy8,    Row::DsdWords,
                        Row::DsdBytes, Row::Int32To16, Row::Int32To24, Row::Int32In64};
    const size_t frameCounts[] = {16, 64, 256, 1024, 4096, 16384};
    std::printf("best set here: %s\n", SamplePacking::name(SamplePacking::bestIsa()));
    printLegend();
    std::printf("%-6s %-10s %3s %6s %10s %10s %10s %9s %9s %s\n", "set", "row", "ch", "frames", "kernel ns",
                "scalar ns", "memcpy ns", "vs memcpy", "vs scalar", "chosen");
    struct Worst {
        double goalRows = 1e300, otherCounts = 1e300;
        std::string goalAt, otherAt;
        Row goalRow = Row::None;
        uint32_t goalChannels = 0;
        size_t goalFrames = 0;
    };
    // Every row's "vs memcpy" by set, row, channels and frames.
    std::map<std::tuple<int, int, uint32_t, size_t>, double> ratios;
    Worst worst[3];
    // The chosen kernels' worst speed against the plain one's (a chosen kernel
    // that is the plain one itself is not set against itself).
    double chosenWorst = 1e300;
    std::string chosenWorstAt;
    for (SamplePacking::Isa isa : kIsas) {
        if (!SamplePacking::available(isa)) continue;
        if (!only.empty() && only != SamplePacking::name(isa)) continue;
        Worst& w = worst[static_cast<int>(isa)];
        for (Row row : rows) {
            for (uint32_t channels = 1; channels <= 8; ++channels) {
                if (quick && channels != 2 && channels != 8) continue;
                const auto kernel = SamplePacking::kernel(row, channels, isa);
                const auto scalar = SamplePacking::kernel(row, channels, SamplePacking::Isa::Scalar);
                for (size_t frames : frameCounts) {
                    const SamplePacking::Choice chosen = SamplePacking::fastest(row, channels, frames);
                    const size_t inBytes = frames * SamplePacking::hostBytes(row);
                    const size_t outBytes = frames * channels * SamplePacking::blockBytes(row);
                    // The channels' halves, then the block, then memcpy's source.
                    std::vector<size_t> sizes(channels, inBytes);
                    sizes.push_back(outBytes);
                    sizes.push_back(outBytes);
                    qvtest::StaggeredBuffers buffers(sizes);
                    std::vector<const uint8_t*> src(channels);
                    for (uint32_t c = 0; c < channels; ++c) {
                        std::memset(buffers.at(c), 0x5A, inBytes);
                        src[c] = buffers.at(c);
                    }
                    uint8_t* const block = buffers.at(channels);
                    const uint8_t* const from = buffers.at(channels + 1);
                    std::memset(buffers.at(channels + 1), 0x33, outBytes);
                    auto packKernel = [&] {
                        kernel(block, src.data(), frames);
                        g_sink = block[outBytes / 2];
                    };
                    auto packScalar = [&] {
                        scalar(block, src.data(), frames);
                        g_sink = block[outBytes / 2];
                    };
                    auto copy = [&] {
                        std::memcpy(block, from, outBytes);
                        g_sink = block[outBytes / 2];
                    };
                    const auto t = bestNanoseconds(outBytes, packKernel, packScalar, copy);
                    const double k = t[0], sc = t[1], m = t[2];
                    const double ratio = k > 0 ? m / k : 0;
                    const double vsScalar = k > 0 ? sc / k : 0;
                    // A set without its own kernel for the row runs the plain one.
                    const bool own = kernel != scalar;
                    const bool isChosen = chosen.isa == isa;
                    if (isChosen && own && vsScalar < chosenWorst) {
                        chosenWorst = vsScalar;
                        char at[80];
                        std::snprintf(at, sizeof at, "%s %s %u ch %zu", SamplePacking::name(isa),
                                      SamplePacking::name(row), channels, frames);
                        chosenWorstAt = at;
                    }
                    char at[64];
                    std::snprintf(at, sizeof at, "%s %u ch %zu", SamplePacking::name(row), channels, frames);
                    if (frames >= 64) {
                        if (channels == 2 || channels == 8) {
                            if (ratio < w.goalRows) {
                                w.goalRows = ratio;
                                w.goalAt = at;
                                w.goalRow = row;
                                w.goalChannels = channels;
                                w.goalFrames = frames;
                            }
                        } else if (ratio < w.otherCounts) {
                            w.otherCounts = ratio;
                            w.otherAt = at;
                        }
                    }
                    ratios[{static_cast<int>(isa), static_cast<int>(row), channels, frames}] = ratio;
                    char against[16] = "-";
                    if (own) std::snprintf(against, sizeof against, "%.2f", vsScalar);
                    std::printf("%-6s %-10s %3u %6zu %10.1f %10.1f %10.1f %9.2f %9s %s\n",
                                SamplePacking::name(isa), SamplePacking::name(row), channels, frames, k, sc,
                                m, ratio, against, isChosen ? "*" : "");
                }
            }
        }
    }
    std::printf("summary (vs memcpy = memcpy ns / kernel ns; vs scalar = scalar ns / kernel ns; above 1 the "
                "kernel is faster):\n");
    for (SamplePacking::Isa isa : kIsas) {
        const Worst& w = worst[static_cast<int>(isa)];
        if (w.goalAt.empty()) continue;
        const double goal = isa == SamplePacking::Isa::Avx2   ? 0.5
                            : isa == SamplePacking::Isa::Sse2 ? 0.3
                                                              : 0.0;
        std::printf("%-6s worst vs memcpy at 2 and 8 channels, 64-16384 frames: %.2f (%s)",
                    SamplePacking::name(isa), w.goalRows, w.goalAt.c_str());
        if (goal > 0) std::printf(" (goal >= %.1f: %s)", goal, benchargs::verdict(w.goalRows >= goal));
        if (!w.otherAt.empty()) std::printf("; other counts: %.2f (%s)", w.otherCounts, w.otherAt.c_str());
        std::printf("\n");
        // Packed 24-bit samples are interleaved as the 32-bit host samples cut
        // to 24 bits are (the same network and the same 3-byte packing of the
        // words into the block, the same bytes written), with the spreading
        // of the 3-byte input to words on top. Where that lighter row of the
        // same set and size misses the goal too, copy24 cannot reach it.
        const auto lighter = ratios.find(
            {static_cast<int>(isa), static_cast<int>(Row::Int32To24), w.goalChannels, w.goalFrames});
        if (goal > 0 && w.goalRows < goal && w.goalRow == Row::Copy3 && lighter != ratios.end() &&
            lighter->second < goal)
            std::printf(
                "       why: %s at %u ch %zu frames cannot reach %.1f with this set's kernels: it does all "
                "the work "
                "of int32to24 (the interleave and the packing to 3 bytes, the same bytes written) and "
                "spreads its 3-byte input to words besides, and int32to24 of the same set and size "
                "reaches %.2f of memcpy\n",
                SamplePacking::name(w.goalRow), w.goalChannels, w.goalFrames, goal, lighter->second);
    }
    if (!chosenWorstAt.empty())
        std::printf(
            "chosen kernels of a vector set: worst vs scalar %.2f (%s) (goal >= 0.91, never slower than "
            "the plain code beyond 10 %%: %s)\n",
            chosenWorst, chosenWorstAt.c_str(), benchargs::verdict(chosenWorst >= 1 / 1.10));
    else
        std::printf("chosen kernels of a vector set: none among the sets and rows timed\n");
    return 0;
}
