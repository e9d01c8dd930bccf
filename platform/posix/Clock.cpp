/*
 * Gives the platform clock calls on POSIX. A nanosecond counter is read from CLOCK_MONOTONIC, so
 * its frequency is 1e9. Waiting for a counter deadline turns it back into that clock and sleeps to
 * it as an absolute time. Local calendar time comes from epoch seconds through localtime_r.
 */
#include "platform/clock.h"

#include "common/Counter.h"

#include <cerrno>
#include <ctime>
#include <time.h>

namespace platform {
namespace {

// std::tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 11 become year 2000,
// month 12.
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

uint64_t counter::raw() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUntilCounter(uint64_t deadline) {
    if (counter::frozen()) return;
    // The deadline on the system's clock: the counter without the test offset.
    const uint64_t raw = counter::rawDeadline(deadline);
    // The unsigned difference is read as signed, so a deadline already passed goes negative: raw
    // 100 against now 150 gives -50, and there is no sleep.
    const int64_t ahead = static_cast<int64_t>(raw - counter::raw());
    if (ahead <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(raw / 1000000000ull);
    ts.tv_nsec = static_cast<long>(raw % 1000000000ull);
    // With TIMER_ABSTIME a retry after a signal keeps the same deadline. clock_nanosleep returns
    // its error number rather than setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

uint64_t performanceFrequency() {
    return 1000000000ull;
}

LocalTime localTimeFromEpochSeconds(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    // If the conversion fails, the result is a default-constructed LocalTime.
    if (localtime_r(&t, &tm) == nullptr) return LocalTime{};
    return fromTm(tm);
}

LocalTime localTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The sub-second part of the wall clock is dropped.
    return localTimeFromEpochSeconds(static_cast<int64_t>(ts.tv_sec));
}

} // namespace platform
