// The performance counter and the calendar clock of this machine.
//
// The counter is CLOCK_MONOTONIC read in nanoseconds, so its frequency is 10^9 ticks
// per second. Tests can shift the counter by an offset (modulo 2^64) to start it near
// the wrap, or freeze it at a fixed value to make time-dependent code exact.
#pragma once

#include <cstdint>

namespace platform {

// Current value of the performance counter (ticks since an arbitrary origin, plus the
// test offset, modulo 2^64). Never fails.
uint64_t performanceCounter();

// Ticks per second of performanceCounter(): always 1,000,000,000 here.
uint64_t performanceFrequency();

// Sleeps until the performance counter reads `counter` or later (an absolute
// deadline, so the time spent before the call does not add up). A frozen
// counter returns at once.
void sleepUntilCounter(uint64_t counter);

// Test seams. The offset is added to every raw counter reading (modulo 2^64).
void setCounterOffsetForTest(uint64_t offset);
uint64_t counterOffsetForTest();
// Sets the offset so that the counter reads `value` now and keeps running from there.
void setCounterForTest(uint64_t value);
// Makes every reading return `value` until resetCounterForTest() is called.
void freezeCounterForTest(uint64_t value);
// Removes the offset and any frozen value.
void resetCounterForTest();

// Broken-down local time, whole seconds.
struct LocalTime {
    int32_t year = 1970; // e.g. 2024
    int32_t month = 1;   // 1-12
    int32_t day = 1;     // 1-31
    int32_t hour = 0;    // 0-23
    int32_t minute = 0;  // 0-59
    int32_t second = 0;  // 0-60
};

// The system's calendar time, truncated to whole seconds, in local time.
LocalTime localTimeNow();
// Seconds since 1970-01-01 00:00:00 UTC converted to local time.
LocalTime localTimeFromEpochSeconds(int64_t seconds);

} // namespace platform
