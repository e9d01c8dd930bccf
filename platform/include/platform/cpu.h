// What the processor offers the vector kernels, looked up once per process.
#pragma once

namespace platform {

struct CpuFeatures {
    bool sse2 = false; // the x86-64 baseline; on 32-bit x86 not a given
    bool avx2 = false; // also enabled by the operating system (the wide registers are saved)
};

// The processor's features (all false on processors other than x86).
const CpuFeatures& cpuFeatures();

} // namespace platform
