// Timer services: period calls are counted in pairs; the millisecond clock
// runs forward.

#include "platform/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(Timer, PeriodCallsAreCountedAndAReleaseNeedsItsRaise) {
    const uint64_t begins = platform::timerBeginCount();
    const uint64_t ends = platform::timerEndCount();

    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOCANDO); // nothing raised yet
    EXPECT_EQ(platform::timeBeginPeriod(0), platform::TIMERR_NOCANDO);
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeEndPeriod(2), platform::TIMERR_NOCANDO); // another period
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timerBeginCount() - begins, 2u);
    EXPECT_EQ(platform::timerEndCount() - ends, 1u);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOCANDO);
    EXPECT_EQ(platform::timerBeginCount() - begins, platform::timerEndCount() - ends);
}

TEST(Timer, MillisecondsRunForward) {
    const uint32_t first = platform::timeGetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t elapsed = platform::timeGetTime() - first; // wrap-aware
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 10000u);
}

} // namespace
