// The threads a piece of code started and the levels they run at, read from
// the system's task list: for tests of who runs at which priority.
#pragma once

#include "platform/threads.h"

#include <algorithm>
#include <vector>

namespace qvtest {

// The threads of this process that are not in before.
inline std::vector<platform::ThreadId> threadsSince(const std::vector<platform::ThreadId>& before) {
    std::vector<platform::ThreadId> started;
    for (platform::ThreadId id : platform::processThreadIds())
        if (std::find(before.begin(), before.end(), id) == before.end()) started.push_back(id);
    return started;
}

// How many of the threads run at the idle level (a thread that has ended counts as none).
inline int idleThreads(const std::vector<platform::ThreadId>& threads) {
    int idle = 0;
    for (platform::ThreadId id : threads) {
        platform::PriorityLevel level{};
        if (platform::threadPriority(id, level) && level == platform::PriorityLevel::Idle) ++idle;
    }
    return idle;
}

} // namespace qvtest
