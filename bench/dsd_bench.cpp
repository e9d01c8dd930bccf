// plain
// The DSD copy kernels against memcpy of the same bytes, 64 B to 64 KiB,
// source and destination in cache. Per kernel and size: the best time per
// call of the kernel and of memcpy, taken in alternate rounds so that both see
// the same machine, and their ratio "vs memcpy" = memcpy's time / the
// kernel's time (1.00: as fast as a plain copy of the bytes; 0.25: four times
// as long). Goals: 0.5 for the plain copy, the inversion and the byte swap,
// 0.2 for the kernels that reverse the bits of every byte; each row says
// whether its ratio meets the goal, and a summary gives each kernel's worst
// size. A missed goal is a verdict, not a failure: the exit status is 0 once
// every row was measured.
//
//   dsd_bench [--help]
#include "BenchArgs.h"
#include "quorvel/sync/CopyKernel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace QUORVEL;

namespace {

using Clock = std::chrono::steady_clock;

struct Buffers {
    std::vector<uint8_t> src, dst;
    explicit Buffers(size_t n) : src(n), dst(n) {
        for (size_t i = 0; i < n; ++i)
            src[i] = static_cast<uint8_t>(i * 37 + 11);
    }
};

void memcpyKernel(uint8_t* dst, const uint8_t* src, size_t bytes) {
    std::memcpy(dst, src, bytes);
}

volatile uint8_t g_sink;

// Every kernel, memcpy included, is called through the same opaque pointer in
// the same loop, so call overhead is alike on both sides of the ratio.
double nanosecondsPerCall(CopyKernel kernel, Buffers& b, size_t calls) {
    CopyKernel volatile opaque = kernel;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) {
        opaque(b.dst.data(), b.src.data(), b.src.size());
        g_sink = b.dst[b.dst.size() / 2];
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls);
}

struct Kernel {
    const char* name;
    CopyKernel fn;
    double goal;
};

} // namespace

int main(int argc, char** argv) {
    const int parsed = benchargs::parse(argc, argv, "usage: dsd_bench", {});
    if (parsed >= 0) return parsed;
    const Kernel kernels[] = {
        {"copyPlain", QUORVEL::copyPlain, 0.5},
        {"copyInverted", QUORVEL::copyInverted, 0.5},
        {"copySwap", QUORVEL::copySwap, 0.5},
        {"copySwapInverted", QUORVEL::copySwapInverted, 0.5},
        {"copySwapReverse", QUORVEL::copySwapReverse, 0.2},
        {"copySwapReverseInverted", QUORVEL::copySwapReverseInverted, 0.2},
        {"copyReverse", QUORVEL::copyReverse, 0.2},
        {"copyReverseInverted", QUORVEL::copyReverseInverted, 0.2},
        // The portable forms, taken on processors without the 256-bit vector path.
        {"portable copyInverted", PortableKernel::copyInverted, 0.5},
        {"portable copySwap", PortableKernel::copySwap, 0.5},
        {"portable copySwapReverse", PortableKernel::copySwapReverse, 0.2},
        {"portable copyReverse", PortableKernel::copyReverse, 0.2},
    };
    const size_t sizes[] = {64, 256, 1024, 4096, 16384, 65536};
    const size_t kernelCount = sizeof kernels / sizeof kernels[0];
    benchargs::announce("dsd_bench", std::to_string(kernelCount) + " kernels x " +
                                         std::to_string(sizeof sizes / sizeof sizes[0]) +
                                         " sizes, each against memcpy in 7 alternate rounds");
    std::printf("vector path: %s\n", copyKernelsVectorised() ? "avx2" : "portable");
    std::printf("vs memcpy = memcpy ns / kernel ns (1.00: as fast as copying the bytes)\n");
    std::printf("%-26s %6s %11s %11s %9s %5s %s\n", "kernel", "bytes", "kernel ns", "memcpy ns", "vs memcpy",
                "goal", "verdict");
    int missed = 0;
    std::vector<std::string> summary;
    for (const Kernel& k : kernels) {
        double worst = 1e300;
        size_t worstAt = 0;
        for (size_t n : sizes) {
            Buffers b(n);
            // About 1 MB per round, at least 8 calls.
            const size_t calls = std::max<size_t>(8, (size_t{1} << 20) / n);
            double bestKernel = 1e300, bestCopy = 1e300;
            for (int round = 0; round < 7; ++round) {
                bestKernel = std::min(bestKernel, nanosecondsPerCall(k.fn, b, calls));
                bestCopy = std::min(bestCopy, nanosecondsPerCall(memcpyKernel, b, calls));
            }
            const double ratio = bestKernel > 0 ? bestCopy / bestKernel : 0;
            if (ratio < worst) {
                worst = ratio;
                worstAt = n;
            }
            std::printf("%-26s %6zu %11.1f %11.1f %9.2f %5.1f %s\n", k.name, n, bestKernel, bestCopy, ratio,
                        k.goal, benchargs::verdict(ratio >= k.goal));
            std::fflush(stdout);
        }
        missed += worst < k.goal;
        char line[160];
        std::snprintf(line, sizeof line, "%-26s worst %.2f at %zu bytes (goal >= %.1f: %s)", k.name, worst,
                      worstAt, k.goal, benchargs::verdict(worst >= k.goal));
        summary.push_back(line);
    }
    std::printf("summary (each kernel's worst size):\n");
    for (const std::string& s : summary)
        std::printf("  %s\n", s.c_str());
    std::printf("%d of %zu kernels miss their goal at some size\n", missed, kernelCount);
    return 0;
}
