// Multimedia-timer services. A raise of the timer resolution asks the system
// for timely wake-ups: while any raise is outstanding the process holds the
// system's request that processors stay out of the deep idle states they wake
// slowly from (a latency request of 0 on the power-management device). Where
// the process may not open that device nothing else changes and the reason is
// kept for the caller to log. The calls are counted, so that tests can see
// every raise paired with its release. The millisecond clock runs from the
// monotonic clock.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t TIMERR_NOERROR = 0;
constexpr uint32_t TIMERR_NOCANDO = 97;

// Raise and release the timer resolution to `periodMs` milliseconds. A period of
// 0 is refused with TIMERR_NOCANDO and not counted; a release without a raise
// of the same period is refused the same way. The first outstanding raise takes
// the wake-latency request, the release of the last one gives it back; a
// request the system refuses does not make the raise fail.
uint32_t timeBeginPeriod(uint32_t periodMs);
uint32_t timeEndPeriod(uint32_t periodMs);

// Milliseconds of the monotonic clock, wrapping at 2^32.
uint32_t timeGetTime();

// The counts of accepted raise and release calls since the process started.
uint64_t timerBeginCount();
uint64_t timerEndCount();

// The device the wake-latency request is written to (the system's
// /dev/cpu_dma_latency unless changed; tests put a file of their own there).
// A change takes effect with the next first raise.
void setWakeLatencyDevice(const std::string& path);
// Whether the request is held now.
bool wakeLatencyHeld();
// Why the last first raise could not take the request ("" when it could, or
// before any raise): the device and the system's reason.
std::string wakeLatencyNote();

} // namespace platform
