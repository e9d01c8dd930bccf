/*
 * Sets each run's stop flag, drops runs whose thread is gone, and in waitAll quits and joins each
 * live thread before emptying the list.
 */
#include "common/WorkerThreads.h"

#include <algorithm>

void WorkerThreads::stop() {
    for (Run& run : runs_)
        run.stop->store(true);
    forgetEnded();
}

void WorkerThreads::waitAll() {
    for (Run& run : runs_)
        run.stop->store(true);
    for (Run& run : runs_) {
        if (!run.thread) continue;
        run.thread->quit();
        run.thread->wait();
    }
    runs_.clear();
}

bool WorkerThreads::running() const {
    return std::any_of(runs_.begin(), runs_.end(),
                       [](const Run& run) { return run.thread && !run.thread->isFinished(); });
}

void WorkerThreads::forgetEnded() {
    // A thread deletes itself once finished, which nulls its QPointer; those runs are dropped
    // here.
    std::erase_if(runs_, [](const Run& run) { return run.thread.isNull(); });
}
