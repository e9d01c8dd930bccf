// Waiting on what a test checks: poll a condition until it holds, with a bound
// that only a hang reaches (a slow or busy machine never does), and a failure
// that says what was awaited. A test never sleeps and hopes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace qvtest {

// How long a wait may take before the test calls it a hang: far beyond what
// any healthy run needs, well within the runner's time-out of a test.
inline constexpr std::chrono::seconds kHangBound{60};

// Polls done() until it holds (success) or the bound has passed (a failure
// naming what). between() runs between two polls: an event loop's turn, or
// nothing (then the thread yields for a millisecond).
inline ::testing::AssertionResult waitUntil(const std::function<bool()>& done, const std::string& what,
                                            std::chrono::milliseconds bound = kHangBound,
                                            const std::function<void()>& between = {}) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (done()) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() - start > bound) {
            if (done()) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure()
                   << "still waiting for " << what << " after "
                   << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s";
        }
        if (between)
            between();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace qvtest
