#pragma once
// The tests' own hold on the protocol's times. Every test executable links the
// set-up in TestTimes.cpp: in a sanitizer tree, where every thread runs
// several times slower, it gives the product's test-only time factor (4 under
// the address sanitizer, 8 under the thread sanitizer) to the test's process
// and, through QV_TEST_TIME_SCALE, to every program the test starts. The
// shipped builds have no such factor: there the times are the protocol's own
// unless a test sets one through the setters. A test reads the factor in
// force with QUORVEL::ProtocolTimes::scale().

#include "quorvel/message/ProtocolTimes.h"

#include <cstdint>

namespace TestTimes {

#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kBuildFactor = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr uint64_t kBuildFactor = 4;
#else
inline constexpr uint64_t kBuildFactor = 1;
#endif

} // namespace TestTimes
