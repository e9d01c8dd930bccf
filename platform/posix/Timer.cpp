#include "platform/timer.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

std::atomic<uint64_t> beginCalls{0};
std::atomic<uint64_t> endCalls{0};

// Outstanding raises per period, so that a release must match a raise.
std::mutex periodsLock;
std::unordered_map<uint32_t, uint64_t>& outstanding() {
    static std::unordered_map<uint32_t, uint64_t> periods;
    return periods;
}

} // namespace

uint32_t timeBeginPeriod(uint32_t periodMs) {
    if (periodMs == 0) return TIMERR_NOCANDO;
    {
        std::lock_guard<std::mutex> guard(periodsLock);
        ++outstanding()[periodMs];
    }
    beginCalls.fetch_add(1);
    return TIMERR_NOERROR;
}

uint32_t timeEndPeriod(uint32_t periodMs) {
    {
        std::lock_guard<std::mutex> guard(periodsLock);
        auto it = outstanding().find(periodMs);
        if (it == outstanding().end() || it->second == 0) return TIMERR_NOCANDO;
        --it->second;
    }
    endCalls.fetch_add(1);
    return TIMERR_NOERROR;
}

uint32_t timeGetTime() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint64_t timerBeginCount() {
    return beginCalls.load();
}
uint64_t timerEndCount() {
    return endCalls.load();
}

} // namespace platform
