// The performance counter (QueryPerformanceCounter at the system's own
// frequency) and the calendar clock of Windows.

#include "platform/clock.h"

#include "common/Counter.h"

#include <windows.h>

namespace platform {
namespace {

uint64_t frequency() {
    static const uint64_t f = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value.QuadPart > 0 ? static_cast<uint64_t>(value.QuadPart) : uint64_t{1};
    }();
    return f;
}

LocalTime fromSystemTime(const SYSTEMTIME& st) {
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    return t;
}

} // namespace

uint64_t counter::raw() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return static_cast<uint64_t>(value.QuadPart);
}

uint64_t performanceFrequency() {
    return frequency();
}

void sleepUntilCounter(uint64_t deadline) {
    if (counter::frozen()) return;
    const uint64_t raw = counter::rawDeadline(deadline);
    const uint64_t perMs = frequency() / 1000 != 0 ? frequency() / 1000 : 1;
    for (;;) {
        const int64_t ahead = static_cast<int64_t>(raw - counter::raw());
        if (ahead <= 0) return;
        // Sleep() ends on the system's timer tick: sleep while more than two
        // milliseconds are left, then give the processor away until the deadline.
        const uint64_t ms = static_cast<uint64_t>(ahead) / perMs;
        if (ms > 2)
            Sleep(static_cast<DWORD>(ms - 2));
        else
            Sleep(0);
    }
}

LocalTime localTimeFromEpochSeconds(int64_t seconds) {
    // File time counts 100 ns from 1601-01-01; 1970 is 11644473600 s later.
    const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    FILETIME utc;
    utc.dwLowDateTime = static_cast<DWORD>(ticks);
    utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME universal, local;
    if (!FileTimeToSystemTime(&utc, &universal) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
        return LocalTime{};
    return fromSystemTime(local);
}

LocalTime localTimeNow() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    return fromSystemTime(local);
}

} // namespace platform
