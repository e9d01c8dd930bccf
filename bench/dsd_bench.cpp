// Copy kernels against memcpy of the same bytes, 64 B to 64 KiB, source and destination in
// cache. The counter "vs_memcpy" is memcpy's time divided by the kernel's time (1.0 = as fast
// as memcpy); goals: 0.5 for the plain copy and the byte swap, 0.2 for bit reversal, shown
// beside it as the counter "goal" (0: none). Takes Google Benchmark's own options
// (--benchmark_filter=..., --help); anything else is refused.

#include "quorvel/sync/CopyKernel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

using namespace QUORVEL;

namespace {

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

using Clock = std::chrono::steady_clock;

// Every kernel, memcpy included, is called through the same opaque pointer in the same loop,
// so call overhead is alike on both sides of the ratio.
double secondsPerCall(CopyKernel kernel, Buffers& b, size_t n, size_t calls) {
    CopyKernel volatile opaque = kernel;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) {
        opaque(b.dst.data(), b.src.data(), n);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / double(calls);
}

// memcpy's seconds per call for n bytes: best of several timed runs of about 5 ms each.
double memcpySeconds(size_t n) {
    static std::map<size_t, double> cache;
    auto found = cache.find(n);
    if (found != cache.end()) return found->second;
    Buffers b(n);
    size_t calls = 1;
    while (secondsPerCall(memcpyKernel, b, n, calls) * double(calls) < 0.005)
        calls *= 2;
    double best = 1e9;
    for (int run = 0; run < 7; ++run)
        best = std::min(best, secondsPerCall(memcpyKernel, b, n, calls));
    cache[n] = best;
    return best;
}

void runKernel(benchmark::State& state, CopyKernel kernel, double goal) {
    const size_t n = static_cast<size_t>(state.range(0));
    const double reference = memcpySeconds(n);
    Buffers b(n);
    CopyKernel volatile opaque = kernel;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        opaque(b.dst.data(), b.src.data(), n);
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    state.counters["vs_memcpy"] = reference * static_cast<double>(state.iterations()) / seconds;
    state.counters["goal"] = goal;
}

#define QV_KERNEL_BENCH(name, fn, goal)                                                                      \
    void name(benchmark::State& state) {                                                                     \
        runKernel(state, fn, goal);                                                                          \
    }                                                                                                        \
    BENCHMARK(name)->RangeMultiplier(4)->Range(64, 64 << 10)

QV_KERNEL_BENCH(memcpy_reference, memcpyKernel, 0.0);
QV_KERNEL_BENCH(copyPlain, QUORVEL::copyPlain, 0.5);
QV_KERNEL_BENCH(copyInverted, QUORVEL::copyInverted, 0.5);
QV_KERNEL_BENCH(copySwap, QUORVEL::copySwap, 0.5);
QV_KERNEL_BENCH(copySwapInverted, QUORVEL::copySwapInverted, 0.5);
QV_KERNEL_BENCH(copySwapReverse, QUORVEL::copySwapReverse, 0.2);
QV_KERNEL_BENCH(copySwapReverseInverted, QUORVEL::copySwapReverseInverted, 0.2);
QV_KERNEL_BENCH(copyReverse, QUORVEL::copyReverse, 0.2);
QV_KERNEL_BENCH(copyReverseInverted, QUORVEL::copyReverseInverted, 0.2);
// The portable forms, taken on processors without the 256-bit vector path.
QV_KERNEL_BENCH(portable_copyInverted, PortableKernel::copyInverted, 0.5);
QV_KERNEL_BENCH(portable_copySwap, PortableKernel::copySwap, 0.5);
QV_KERNEL_BENCH(portable_copySwapReverse, PortableKernel::copySwapReverse, 0.2);
QV_KERNEL_BENCH(portable_copyReverse, PortableKernel::copyReverse, 0.2);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::fprintf(stderr, "usage: dsd_bench [Google Benchmark options; --help lists them]\n");
        return 2;
    }
    std::printf("dsd_bench: runs about 1 min (12 kernels and memcpy at 6 sizes each)\n");
    std::fflush(stdout);
    benchmark::AddCustomContext("vector_path", copyKernelsVectorised() ? "avx2" : "portable");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
