/*
 * Maps the library's thread controls onto the platform layer: thread id, priority level, spin
 * priority, CPU affinity, processor count and timer slack. Priority levels are translated to
 * platform levels first. When the platform applies a different level than the one asked for, that
 * counts as success and is either logged or handed back to the caller. Affinity is built as a bit
 * mask from core ranges before it is applied.
 */
#include "vorpa/ThreadUtil.h"

#include "platform/threads.h"
#include "vorpa/LogLine.h"

#include <string>

namespace VORPA {

namespace {

platform::PriorityLevel toPlatform(ThreadLevel level) {
    // Levels 0, 1 and 3 have their own platform level. Level 2 and any other value map to Normal.
    switch (level) {
    case 0:
        return platform::PriorityLevel::TimeCritical;
    case 1:
        return platform::PriorityLevel::Highest;
    case 3:
        return platform::PriorityLevel::Idle;
    default:
        return platform::PriorityLevel::Normal;
    }
}

} // namespace

ThreadId currentThreadId() {
    return platform::currentThreadId();
}

bool setThreadPriority(ThreadId thread, ThreadLevel level) {
    std::string applied;
    platform::PriorityResult result = platform::setThreadPriority(thread, toPlatform(level), &applied);
    // A fallback level is logged and still counts as success, so only a real failure returns
    // false.
    if (result == platform::PriorityResult::FellBack) {
        LogLine(4) << "thread " << thread << " priority level " << level << " not allowed, using " << applied;
        return true;
    }
    return result == platform::PriorityResult::Set;
}

bool setCurrentThreadPriority(ThreadLevel level) {
    return setThreadPriority(currentThreadId(), level);
}

// Same as the plain overload, but it hands the fallback back to the caller instead of logging it.
// The text reads "another level" when the platform names none.
bool setCurrentThreadPriority(ThreadLevel level, std::string& fellBackTo) {
    fellBackTo.clear();
    std::string applied;
    const platform::PriorityResult result =
        platform::setThreadPriority(currentThreadId(), toPlatform(level), &applied);
    if (result == platform::PriorityResult::FellBack)
        fellBackTo = applied.empty() ? "another level" : applied;
    return result != platform::PriorityResult::Failed;
}

bool setCurrentThreadSpinPriority() {
    std::string applied;
    const platform::PriorityResult result = platform::setThreadSpinPriority(currentThreadId(), &applied);
    if (result == platform::PriorityResult::FellBack) {
        LogLine(4) << "thread " << currentThreadId() << " spin priority not allowed, using " << applied;
        return true;
    }
    return result == platform::PriorityResult::Set;
}

uint64_t affinityMask(const std::vector<CoreRange>& ranges) {
    constexpr unsigned width = sizeof(void*) * 8;
    // With no ranges, every core the pointer width can hold is allowed: all 64 bits on a 64-bit
    // build, the low 32 on a 32-bit one.
    if (ranges.empty()) return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    uint64_t mask = 0;
    // Each range sets bits first to first+count-1. For example, first 2 and count 3 give 0x1c.
    // Cores at or above the pointer width are dropped without notice.
    for (const CoreRange& range : ranges)
        for (uint32_t c = range.first; c < uint32_t{range.first} + range.count; ++c)
            if (c < width) mask |= uint64_t{1} << c;
    return mask;
}

bool setThreadAffinity(ThreadId thread, const std::vector<CoreRange>& ranges) {
    uint64_t mask = affinityMask(ranges);
    // A mask of 0 means every requested core was out of range, and it is refused rather than
    // passed to the platform.
    if (mask == 0) return false;
    return platform::setThreadAffinityMask(thread, mask);
}

uint16_t processorCount() {
    uint32_t n = platform::processorCount();
    // Clamped to 0xffff so the count fits the 16-bit result.
    return static_cast<uint16_t>(n > 0xffff ? 0xffff : n);
}

ThreadLevel processPriorityLevel() {
    return static_cast<ThreadLevel>(platform::processPriorityLevel());
}

bool setCurrentThreadTimerSlack(uint64_t nanoseconds) {
    return platform::setCurrentThreadTimerSlack(nanoseconds);
}

} // namespace VORPA
