// Thread placement through the Windows thread interface: priority levels with
// SetThreadPriority, affinity with SetThreadAffinityMask, the process's
// threads from a tool-help snapshot, processor time from GetThreadTimes.

#include "platform/threads.h"

#include <windows.h>

#include <tlhelp32.h>

namespace platform {
namespace {

// An open handle of a thread by its id, closed with the object.
class ThreadHandle {
  public:
    ThreadHandle(ThreadId thread, DWORD access)
        : handle_(thread > 0 ? OpenThread(access, FALSE, static_cast<DWORD>(thread)) : nullptr) {}
    ~ThreadHandle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

int systemLevel(PriorityLevel level) {
    switch (level) {
    case PriorityLevel::TimeCritical:
        return THREAD_PRIORITY_TIME_CRITICAL;
    case PriorityLevel::Highest:
        return THREAD_PRIORITY_HIGHEST;
    case PriorityLevel::Idle:
        return THREAD_PRIORITY_IDLE;
    case PriorityLevel::Normal:
    default:
        return THREAD_PRIORITY_NORMAL;
    }
}

thread_local uint64_t t_timerSlack = 0;

} // namespace

ThreadId currentThreadId() {
    return static_cast<ThreadId>(GetCurrentThreadId());
}

// Windows never refuses a level for lack of privileges: a level is set or
// the thread is not there.
PriorityResult setThreadPriority(ThreadId thread, PriorityLevel level, std::string*) {
    ThreadHandle handle(thread, THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION);
    if (!handle) return PriorityResult::Failed;
    return SetThreadPriority(handle.get(), systemLevel(level)) ? PriorityResult::Set : PriorityResult::Failed;
}

// A thread that spins to its deadlines runs at the highest level: Windows
// throttles no level of a thread that never sleeps.
PriorityResult setThreadSpinPriority(ThreadId thread, std::string* applied) {
    return setThreadPriority(thread, PriorityLevel::Highest, applied);
}

bool threadPriority(ThreadId thread, PriorityLevel& level) {
    ThreadHandle handle(thread, THREAD_QUERY_LIMITED_INFORMATION);
    if (!handle) return false;
    const int value = GetThreadPriority(handle.get());
    if (value == THREAD_PRIORITY_ERROR_RETURN) return false;
    level = value >= THREAD_PRIORITY_TIME_CRITICAL ? PriorityLevel::TimeCritical
            : value > THREAD_PRIORITY_NORMAL       ? PriorityLevel::Highest
            : value < THREAD_PRIORITY_NORMAL       ? PriorityLevel::Idle
                                                   : PriorityLevel::Normal;
    return true;
}

bool setThreadAffinityMask(ThreadId thread, uint64_t mask) {
    ThreadHandle handle(thread, THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION);
    if (!handle) return false;
    return SetThreadAffinityMask(handle.get(), static_cast<DWORD_PTR>(mask)) != 0;
}

bool threadAffinityMask(ThreadId thread, uint64_t& mask) {
    // Windows has no reading call: setting the process's mask returns the old
    // one, which is then put back.
    ThreadHandle handle(thread, THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION);
    if (!handle) return false;
    DWORD_PTR processMask = 0, systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return false;
    const DWORD_PTR old = SetThreadAffinityMask(handle.get(), processMask);
    if (old == 0) return false;
    if (old != processMask) SetThreadAffinityMask(handle.get(), old);
    mask = static_cast<uint64_t>(old);
    return true;
}

std::vector<ThreadId> processThreadIds() {
    std::vector<ThreadId> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ids.push_back(static_cast<ThreadId>(entry.th32ThreadID));
    CloseHandle(snapshot);
    return ids;
}

bool threadCpuTime(ThreadId thread, uint64_t& nanoseconds) {
    ThreadHandle handle(thread, THREAD_QUERY_LIMITED_INFORMATION);
    if (!handle) return false;
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(handle.get(), &created, &exited, &kernel, &user)) return false;
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    nanoseconds = (ticks(kernel) + ticks(user)) * 100u;
    return true;
}

// Windows has no timer slack: its waits end on the timer tick, whose period
// timeBeginPeriod sets. The value is kept for reading back only.
bool setCurrentThreadTimerSlack(uint64_t nanoseconds) {
    t_timerSlack = nanoseconds;
    return true;
}

uint64_t currentThreadTimerSlack() {
    return t_timerSlack;
}

uint32_t processorCount() {
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

PriorityLevel processPriorityLevel() {
    switch (GetPriorityClass(GetCurrentProcess())) {
    case REALTIME_PRIORITY_CLASS:
        return PriorityLevel::TimeCritical;
    case HIGH_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS:
        return PriorityLevel::Highest;
    case IDLE_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
        return PriorityLevel::Idle;
    default:
        return PriorityLevel::Normal;
    }
}

} // namespace platform
