// A libFuzzer target with undefined behaviour on the empty input (a non-zero
// offset applied to a null pointer, as a buffer without storage gives it).
// scripts/fuzz.sh runs it before the real targets and expects it to fail: a
// fuzz build where undefined behaviour only prints a report and carries on
// would let every target pass over it.
#include <cstddef>
#include <cstdint>

namespace {
uint8_t* volatile noStorage = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* /*data*/, size_t size) {
    uint8_t* const start = noStorage;
    uint8_t* volatile payload = start + (size == 0 ? 16 : 0);
    (void)payload;
    return 0;
}
