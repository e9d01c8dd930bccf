#include "platform/threads.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// Windows runs a thread of the highest or time-critical level ahead of every
// ordinary thread, whatever the machine's load; Linux does that only for its
// real-time policy. Both levels are real-time here, the highest one below the
// time-critical one (an audio callback thread below the thread that sends),
// both above ordinary real-time work and well below the kernel's own threads.
constexpr int kTimeCriticalPriority = 40;
constexpr int kHighestPriority = 30;
constexpr int kHighestNice = -10;

bool setPolicy(ThreadId thread, int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(thread, policy, &param) == 0;
}

// Ordinary policy at the given nice value. errno tells why it failed.
bool setNormal(ThreadId thread, int nice) {
    if (sched_getscheduler(thread) != SCHED_OTHER && !setPolicy(thread, SCHED_OTHER, 0)) return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0;
}

// The lowest nice value this thread may take without privileges.
int lowestAllowedNice() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -20;
    int lowest = 20 - static_cast<int>(limit.rlim_cur > 40 ? 40 : limit.rlim_cur);
    return lowest;
}

int currentNice(ThreadId thread) {
    errno = 0;
    int value = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    return errno == 0 ? value : 0;
}

// Ordinary policy at the nice value wanted, or the nearest one allowed.
PriorityResult setNice(ThreadId thread, int nice, std::string* applied) {
    if (setNormal(thread, nice)) return PriorityResult::Set;
    if (errno != EPERM && errno != EACCES) return PriorityResult::Failed;
    int allowed = lowestAllowedNice();
    if (allowed > nice && allowed < 20 && setNormal(thread, allowed)) {
        if (applied) *applied = "nice " + std::to_string(allowed);
        return PriorityResult::FellBack;
    }
    // Nothing better than what the thread has now.
    if (applied) *applied = "unchanged (nice " + std::to_string(currentNice(thread)) + ")";
    return PriorityResult::FellBack;
}

// Real-time at the given priority, else the highest real-time priority the
// limits allow, else a raised nice value.
PriorityResult setRealTime(ThreadId thread, int priority, std::string* applied) {
    int most = sched_get_priority_max(SCHED_FIFO);
    if (most > 0 && priority > most) priority = most;
    if (setPolicy(thread, SCHED_FIFO, priority)) return PriorityResult::Set;
    if (errno == ESRCH) return PriorityResult::Failed;
    // A real-time limit may still allow a lower real-time priority.
    rlimit limit{};
    if (errno == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur != RLIM_INFINITY && static_cast<int>(limit.rlim_cur) < priority &&
        setPolicy(thread, SCHED_FIFO, static_cast<int>(limit.rlim_cur))) {
        if (applied) *applied = "real-time priority " + std::to_string(limit.rlim_cur);
        return PriorityResult::FellBack;
    }
    PriorityResult r = setNice(thread, kHighestNice, applied);
    if (r == PriorityResult::Set) {
        if (applied) *applied = "nice " + std::to_string(kHighestNice);
        return PriorityResult::FellBack;
    }
    return r;
}

} // namespace

ThreadId currentThreadId() {
    return static_cast<ThreadId>(syscall(SYS_gettid));
}

PriorityResult setThreadPriority(ThreadId thread, PriorityLevel level, std::string* applied) {
    if (thread <= 0) return PriorityResult::Failed;
    switch (level) {
    case PriorityLevel::TimeCritical:
        return setRealTime(thread, kTimeCriticalPriority, applied);
    case PriorityLevel::Highest:
        return setRealTime(thread, kHighestPriority, applied);
    case PriorityLevel::Idle:
        if (setPolicy(thread, SCHED_IDLE, 0)) return PriorityResult::Set;
        if (errno == ESRCH) return PriorityResult::Failed;
        return setNice(thread, 19, applied) == PriorityResult::Failed ? PriorityResult::Failed
                                                                      : PriorityResult::FellBack;
    case PriorityLevel::Normal:
    default:
        return setNice(thread, 0, applied);
    }
}

PriorityResult setThreadSpinPriority(ThreadId thread, std::string* applied) {
    if (thread <= 0) return PriorityResult::Failed;
    return setNice(thread, -20, applied);
}

bool threadPriority(ThreadId thread, PriorityLevel& level) {
    int policy = sched_getscheduler(thread);
    if (policy < 0) return false;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param param{};
        if (sched_getparam(thread, &param) != 0) return false;
        level = param.sched_priority >= kTimeCriticalPriority ? PriorityLevel::TimeCritical
                                                              : PriorityLevel::Highest;
        return true;
    }
    if (policy == SCHED_IDLE) {
        level = PriorityLevel::Idle;
        return true;
    }
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (errno != 0) return false;
    level = nice < 0 ? PriorityLevel::Highest : nice > 0 ? PriorityLevel::Idle : PriorityLevel::Normal;
    return true;
}

bool setThreadAffinityMask(ThreadId thread, uint64_t mask) {
    if (thread <= 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = 0; c < 64 && c < CPU_SETSIZE; ++c)
        if (mask & (uint64_t{1} << c)) CPU_SET(c, &set);
    return sched_setaffinity(thread, sizeof(set), &set) == 0;
}

bool threadAffinityMask(ThreadId thread, uint64_t& mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (thread <= 0 || sched_getaffinity(thread, sizeof(set), &set) != 0) return false;
    mask = 0;
    for (unsigned c = 0; c < 64 && c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) mask |= uint64_t{1} << c;
    return true;
}

std::vector<ThreadId> processThreadIds() {
    std::vector<ThreadId> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<ThreadId>(id));
    }
    closedir(dir);
    return ids;
}

bool threadCpuTime(ThreadId thread, uint64_t& nanoseconds) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(thread));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    unsigned long long run = 0;
    const bool ok = std::fscanf(f, "%llu", &run) == 1;
    std::fclose(f);
    if (ok) nanoseconds = run;
    return ok;
}

bool setCurrentThreadTimerSlack(uint64_t nanoseconds) {
    // 0 would mean "back to the default"; 1 ns is the least slack there is.
    const unsigned long slack = nanoseconds != 0 ? static_cast<unsigned long>(nanoseconds) : 1ul;
    return prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) == 0;
}

uint64_t currentThreadTimerSlack() {
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return slack > 0 ? static_cast<uint64_t>(slack) : 0;
}

uint32_t processorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

PriorityLevel processPriorityLevel() {
    PriorityLevel level = PriorityLevel::Normal;
    if (!threadPriority(static_cast<ThreadId>(getpid()), level)) return PriorityLevel::Normal;
    return level;
}

} // namespace platform
