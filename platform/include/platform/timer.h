// Multimedia-timer services. The system timer resolution that a driver raises
// while it lives has no counterpart here: the period calls only count, so that
// tests can see every raise paired with its release. The millisecond clock runs
// from the monotonic clock.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint32_t TIMERR_NOERROR = 0;
constexpr uint32_t TIMERR_NOCANDO = 97;

// Raise and release the timer resolution to `periodMs` milliseconds. A period of
// 0 is refused with TIMERR_NOCANDO and not counted; a release without a raise
// of the same period is refused the same way.
uint32_t timeBeginPeriod(uint32_t periodMs);
uint32_t timeEndPeriod(uint32_t periodMs);

// Milliseconds of the monotonic clock, wrapping at 2^32.
uint32_t timeGetTime();

// The counts of accepted raise and release calls since the process started.
uint64_t timerBeginCount();
uint64_t timerEndCount();

} // namespace platform
