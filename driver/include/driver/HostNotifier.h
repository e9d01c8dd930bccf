// A thread of the driver object's own that runs one task each time it is
// asked to: the way to call the host back about the stream from a thread that
// is neither the host's, nor the buffer thread, nor the session worker. A host
// answers such a call by stopping and disposing of the stream, from inside the
// call or right after it, and those calls join the stream's threads; here they
// join nothing they could be running on, and no lock of the driver is held
// while the task runs.
//
// The task may end the driver object itself (a host that releases the driver
// from inside the call): shutdown, called from the task's own thread, lets the
// thread go instead of waiting for itself, and the thread touches nothing of
// its owner once the task has returned. The thread is a module thread
// (platform::ModuleThread): it holds the module until its last instruction.
#pragma once

#include "platform/threads.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class HostNotifier {
  private:
    struct Shared;

  public:
    // What a run of the task can ask while it runs, also once its owner is
    // gone: whether the run was called off (cancelRun or shutdown) since it
    // began. Valid for the run only.
    class Run {
      public:
        bool cancelled() const;

      private:
        friend class HostNotifier;
        explicit Run(Shared& shared) : shared_(shared) {}
        Shared& shared_;
    };
    using Task = std::function<void(const Run&)>;

    explicit HostNotifier(Task task);
    // shutdown.
    ~HostNotifier();
    HostNotifier(const HostNotifier&) = delete;
    HostNotifier& operator=(const HostNotifier&) = delete;

    // Starts the thread unless it runs; false when it could not be started.
    bool start();
    // Asks for one run of the task; asks made while the task waits to run
    // make one run. Never waits. Nothing after shutdown. Touches nothing of
    // this object once the run it starts may have begun.
    void post();
    // No task from now on; waits for a running task to return, unless called
    // from inside it. May be called more than once.
    void shutdown();
    // Calls off a run under way and one asked for, and returns once no task
    // runs (at once when none does, or when called from inside the task);
    // beforeWait, when given, runs first if it has to wait. A run that
    // begins later sees whatever the caller stored before this call.
    void cancelRun(const std::function<void()>& beforeWait = {});

  private:
    struct Shared {
        explicit Shared(Task t) : task(std::move(t)) {}
        Task task;
        std::mutex lock;
        std::condition_variable signal;
        std::condition_variable idle;
        bool pending = false;
        bool quit = false;
        bool running = false;   // the task runs, on the thread below
        bool cancelled = false; // the run under way was called off
        std::thread::id runner;
    };
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::mutex threadLock_; // guards start and shutdown of thread_
    platform::ModuleThread thread_;
};
