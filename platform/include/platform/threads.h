// Thread placement: priority levels, processor affinity by thread id, the
// threads of this process, the processor count and the process's priority;
// and the threads a module starts that may outlive the call of its host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <thread>
#endif

namespace platform {

// The system's id of a thread (the kernel task id).
using ThreadId = int32_t;

enum class PriorityLevel : uint32_t { TimeCritical = 0, Highest = 1, Normal = 2, Idle = 3 };

enum class PriorityResult {
    Set,      // the level asked for is in force
    FellBack, // the system refused it for lack of privileges; the best allowed level is in force
    Failed,   // no such thread, or nothing could be set
};

ThreadId currentThreadId();

// Sets a thread's priority: TimeCritical = real-time first-in-first-out,
// Highest = the same policy at a lower priority (both run ahead of every
// ordinary thread, as on Windows), Normal = the ordinary policy at nice 0,
// Idle = the idle policy. When the system refuses for lack of privileges the
// nearest level it allows is set instead and `applied` says what is in force.
PriorityResult setThreadPriority(ThreadId thread, PriorityLevel level, std::string* applied = nullptr);

// For a thread that never sleeps (it spins to its deadlines): the ordinary
// policy at the best nice value allowed. The real-time policy would have the
// system's real-time throttling stop such a thread for a part of every
// second (50 ms of each by default), late by that much. Reads back as Highest.
PriorityResult setThreadSpinPriority(ThreadId thread, std::string* applied = nullptr);

// The level a thread runs at now (read back from its policy and nice value).
bool threadPriority(ThreadId thread, PriorityLevel& level);

// The affinity of a thread as a mask of processor numbers (bit c = processor c).
bool setThreadAffinityMask(ThreadId thread, uint64_t mask);
bool threadAffinityMask(ThreadId thread, uint64_t& mask);

// The ids of this process's threads, from the system's task list.
std::vector<ThreadId> processThreadIds();

// The processor time a thread of this process has used so far, in
// nanoseconds (the scheduler's own account).
bool threadCpuTime(ThreadId thread, uint64_t& nanoseconds);

// The calling thread's timer slack: how much later than asked the system may
// end its timed sleeps and waits, to group wake-ups (50 us unless changed; a
// real-time thread gets none whatever is set).
bool setCurrentThreadTimerSlack(uint64_t nanoseconds);
uint64_t currentThreadTimerSlack();

// The number of logical processors online.
uint32_t processorCount();

// The process's own priority read as a level: real-time policy at the
// time-critical priority -> TimeCritical, lower real-time or raised nice -> Highest, lowered or idle -> Idle,
// else Normal.
PriorityLevel processPriorityLevel();

// A thread of this module that may still run when the host's call that ended
// its owner has returned (a host may release a driver from inside a call the
// driver made on this thread, and then unload the module). It keeps the
// module's code in the process for as long as it runs: on Windows it takes a
// reference on the module that holds this code before it starts and drops it
// with its very last act (FreeLibraryAndExitThread), so the loader cannot
// unmap the code under it; elsewhere a module is never closed and there is
// nothing to hold. It is counted (moduleThreadsRunning) from before it starts
// until its body and everything the body held are gone.
class ModuleThread {
  public:
    ModuleThread() = default;
    // Ends the process when the thread is still joinable, as std::thread does.
    ~ModuleThread();
    ModuleThread(const ModuleThread&) = delete;
    ModuleThread& operator=(const ModuleThread&) = delete;

    // Runs body on a new thread; false when none could be started, or when
    // this object still holds one.
    bool start(std::function<void()> body);
    bool joinable() const;
    // Whether the caller runs on this thread (true from the body's first
    // instruction on).
    bool isCurrent() const;
    // Waits for the thread to end (never from the thread itself).
    void join();
    // Lets the thread run on and end by itself.
    void detach();

  private:
#ifdef _WIN32
    void* handle_ = nullptr;
    unsigned long id_ = 0;
#else
    std::thread thread_;
#endif
};

// The module's threads started through ModuleThread that have not yet ended;
// while it is not 0 the module must not be unloaded.
int32_t moduleThreadsRunning();

} // namespace platform
