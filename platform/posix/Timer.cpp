/*
 * Counts raise and release calls for each timer period and, while at least one raise is
 * outstanding, holds a zero-microsecond wake-latency request by keeping a descriptor on the
 * latency device open. The first raise opens and writes the device, and the release that brings
 * the total back to zero closes it. All shared state lives in one function-local TimerState
 * guarded by periodsLock. The device path set by setWakeLatencyDevice takes effect at the next
 * first raise. Atomic counters record successful raises and releases, and timeGetTime reads the
 * monotonic clock in milliseconds.
 */
#include "platform/timer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

constexpr const char* kSystemWakeLatencyDevice = "/dev/cpu_dma_latency";

std::atomic<uint64_t> beginCalls{0};
std::atomic<uint64_t> endCalls{0};

// Outstanding raises per period, so that a release must match a raise; the
// wake-latency request and its device. All under periodsLock.
std::mutex periodsLock;
struct TimerState {
    std::unordered_map<uint32_t, uint64_t> periods;
    uint64_t outstanding = 0;
    int requestFd = -1;
    std::string device = kSystemWakeLatencyDevice;
    std::string note;
};
TimerState& state() {
    static TimerState s;
    return s;
}

// The system keeps the request while the descriptor stays open: a 32-bit
// latency of 0 microseconds. Non-blocking, so that a FIFO without a reader
// refuses instead of waiting.
void takeRequestLocked(TimerState& s) {
    const int fd = ::open(s.device.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        s.note = s.device + ": " + std::strerror(errno);
        return;
    }
    const int32_t latencyUs = 0;
    ssize_t n;
    do {
        n = ::write(fd, &latencyUs, sizeof latencyUs);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof latencyUs)) {
        s.note = s.device + ": " + (n < 0 ? std::strerror(errno) : std::string("short write"));
        ::close(fd);
        return;
    }
    s.requestFd = fd;
    s.note.clear();
}

void giveRequestBackLocked(TimerState& s) {
    if (s.requestFd < 0) return;
    ::close(s.requestFd);
    s.requestFd = -1;
}

} // namespace

uint32_t timeBeginPeriod(uint32_t periodMs) {
    if (periodMs == 0) return TIMERR_NOCANDO;
    {
        std::lock_guard<std::mutex> guard(periodsLock);
        TimerState& s = state();
        ++s.periods[periodMs];
        // Only the step from zero to one outstanding raise opens the device. A failed open still
        // counts the raise, so wakeLatencyHeld stays false and note keeps the reason until the
        // count falls to zero and rises again.
        if (s.outstanding++ == 0) takeRequestLocked(s);
    }
    beginCalls.fetch_add(1);
    return TIMERR_NOERROR;
}

uint32_t timeEndPeriod(uint32_t periodMs) {
    {
        std::lock_guard<std::mutex> guard(periodsLock);
        TimerState& s = state();
        auto it = s.periods.find(periodMs);
        // A release for a period never raised, or one already released as often as it was raised,
        // is refused and leaves the total unchanged.
        if (it == s.periods.end() || it->second == 0) return TIMERR_NOCANDO;
        --it->second;
        if (--s.outstanding == 0) giveRequestBackLocked(s);
    }
    endCalls.fetch_add(1);
    return TIMERR_NOERROR;
}

uint32_t timeGetTime() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The result is cut to 32 bits, so it wraps to zero about every 49.7 days (2^32 ms).
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint64_t timerBeginCount() {
    return beginCalls.load();
}
uint64_t timerEndCount() {
    return endCalls.load();
}

void setWakeLatencyDevice(const std::string& path) {
    std::lock_guard<std::mutex> guard(periodsLock);
    state().device = path.empty() ? kSystemWakeLatencyDevice : path;
}

bool wakeLatencyHeld() {
    std::lock_guard<std::mutex> guard(periodsLock);
    return state().requestFd >= 0;
}

std::string wakeLatencyNote() {
    std::lock_guard<std::mutex> guard(periodsLock);
    return state().note;
}

} // namespace platform
