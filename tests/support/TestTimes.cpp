// Compiled into every test executable (tests/CMakeLists.txt): before main,
// and so before anything reads a time, the tree's factor goes to the
// environment that the product's test-only seam reads and that the programs a
// test starts inherit. A factor already in the environment is kept.
#include "support/TestTimes.h"

#include <cstdlib>
#include <string>

namespace {

const bool kFactorGiven = [] {
#if defined(QV_TEST_TIME_SEAM)
    const std::string text = std::to_string(TestTimes::kBuildFactor);
    setenv("QV_TEST_TIME_SCALE", text.c_str(), 0);
#endif
    return true;
}();

} // namespace
