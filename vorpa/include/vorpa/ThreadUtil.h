// Placing threads: priorities on a four-step scale, affinity from lists of
// core ranges, the processor count and the process's own priority.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VORPA {

// 0 time-critical / real-time, 1 highest / high, 2 normal, 3 idle; any other
// value is treated as normal.
using ThreadLevel = uint32_t;
using ThreadId = int32_t;

// A first core number and a count of cores.
struct CoreRange {
    uint16_t first = 0;
    uint16_t count = 0;
};

ThreadId currentThreadId();

// Sets a thread's priority by the scale. Where the system refuses a level for
// lack of privileges the best allowed one is set and a warning is logged: the
// result is still true. False only when the thread cannot be changed at all.
bool setCurrentThreadPriority(ThreadLevel level);
bool setThreadPriority(ThreadId thread, ThreadLevel level);
// The same for a caller that says itself what the thread got, in one line:
// on a fall-back nothing is logged and fellBackTo holds what was set instead
// ("nice 0", ...); it is left empty when the level was set as asked.
bool setCurrentThreadPriority(ThreadLevel level, std::string& fellBackTo);
// The priority of a thread that spins to its deadlines and never sleeps: as
// high as the system lets such a thread run without being stopped by its
// real-time throttling (the ordinary policy at the best nice value). A
// refusal falls back as above.
bool setCurrentThreadSpinPriority();

// The affinity mask of a list: an empty list gives every bit, otherwise bit c
// for every core c of every range; cores at or beyond the mask width (the
// width of a pointer) set nothing.
uint64_t affinityMask(const std::vector<CoreRange>& ranges);

// Sets the thread's affinity to affinityMask(ranges); false when the system
// refuses (a mask of no cores, no such thread).
bool setThreadAffinity(ThreadId thread, const std::vector<CoreRange>& ranges);

// The calling thread's timer slack (how much later than asked its timed
// waits may end): the stream worker takes the least there is.
bool setCurrentThreadTimerSlack(uint64_t nanoseconds);

// The number of logical processors, as a 16-bit count.
uint16_t processorCount();

// The process's priority as a level of the scale.
ThreadLevel processPriorityLevel();

} // namespace VORPA
