// The multimedia-timer services of winmm: the timer-resolution raise and
// release pass through to the system (each release only after a matching
// raise, as the contract asks, and counted so tests can see the pairing), and
// the millisecond clock is the system's own.

#include <windows.h>

#include <mmsystem.h>

// The system header's macros carry the same names as the contract's constants.
#undef TIMERR_NOERROR
#undef TIMERR_NOCANDO

#include "platform/timer.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

std::atomic<uint64_t> beginCalls{0};
std::atomic<uint64_t> endCalls{0};

std::mutex periodsLock;
std::unordered_map<uint32_t, uint64_t>& outstanding() {
    static std::unordered_map<uint32_t, uint64_t> periods;
    return periods;
}

} // namespace

uint32_t timeBeginPeriod(uint32_t periodMs) {
    if (periodMs == 0) return TIMERR_NOCANDO;
    std::lock_guard<std::mutex> guard(periodsLock);
    const uint32_t result = ::timeBeginPeriod(periodMs);
    if (result != TIMERR_NOERROR) return result;
    ++outstanding()[periodMs];
    beginCalls.fetch_add(1);
    return TIMERR_NOERROR;
}

uint32_t timeEndPeriod(uint32_t periodMs) {
    std::lock_guard<std::mutex> guard(periodsLock);
    auto it = outstanding().find(periodMs);
    if (it == outstanding().end() || it->second == 0) return TIMERR_NOCANDO;
    const uint32_t result = ::timeEndPeriod(periodMs);
    if (result != TIMERR_NOERROR) return result;
    --it->second;
    endCalls.fetch_add(1);
    return TIMERR_NOERROR;
}

uint32_t timeGetTime() {
    return ::timeGetTime();
}

// On Windows the raise itself is the system's request for timely wake-ups:
// it is held while any raise is outstanding, and there is no device to open.
void setWakeLatencyDevice(const std::string&) {}

bool wakeLatencyHeld() {
    std::lock_guard<std::mutex> guard(periodsLock);
    for (const auto& [period, count] : outstanding())
        if (count > 0) return true;
    return false;
}

std::string wakeLatencyNote() {
    return std::string();
}

uint64_t timerBeginCount() {
    return beginCalls.load();
}
uint64_t timerEndCount() {
    return endCalls.load();
}

} // namespace platform
