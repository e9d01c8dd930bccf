#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <time.h>

namespace platform {
namespace {

std::atomic<uint64_t> gOffset{0};
std::atomic<bool> gFrozen{false};
std::atomic<uint64_t> gFrozenValue{0};

uint64_t rawCounter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

LocalTime fromTm(const std::tm& tm) {
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

} // namespace

uint64_t performanceCounter() {
    if (gFrozen.load(std::memory_order_acquire)) return gFrozenValue.load(std::memory_order_relaxed);
    return rawCounter() + gOffset.load(std::memory_order_relaxed);
}

void sleepUntilCounter(uint64_t counter) {
    if (gFrozen.load(std::memory_order_acquire)) return;
    // The deadline on the system's clock: the counter without the test offset.
    const uint64_t raw = counter - gOffset.load(std::memory_order_relaxed);
    const int64_t ahead = static_cast<int64_t>(raw - rawCounter());
    if (ahead <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(raw / 1000000000ull);
    ts.tv_nsec = static_cast<long>(raw % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

uint64_t performanceFrequency() {
    return 1000000000ull;
}

void setCounterOffsetForTest(uint64_t offset) {
    gOffset.store(offset, std::memory_order_relaxed);
}

uint64_t counterOffsetForTest() {
    return gOffset.load(std::memory_order_relaxed);
}

void setCounterForTest(uint64_t value) {
    gFrozen.store(false, std::memory_order_release);
    gOffset.store(value - rawCounter(), std::memory_order_relaxed);
}

void freezeCounterForTest(uint64_t value) {
    gFrozenValue.store(value, std::memory_order_relaxed);
    gFrozen.store(true, std::memory_order_release);
}

void resetCounterForTest() {
    gFrozen.store(false, std::memory_order_release);
    gOffset.store(0, std::memory_order_relaxed);
}

LocalTime localTimeFromEpochSeconds(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return LocalTime{};
    return fromTm(tm);
}

LocalTime localTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return localTimeFromEpochSeconds(static_cast<int64_t>(ts.tv_sec));
}

} // namespace platform
