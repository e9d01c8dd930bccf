#include "driver/HostNotifier.h"

#include "vorpa/ThreadGuard.h"

#include <utility>

bool HostNotifier::Run::cancelled() const {
    std::lock_guard<std::mutex> lock(shared_.lock);
    return shared_.cancelled || shared_.quit;
}

HostNotifier::HostNotifier(Task task) : shared_(std::make_shared<Shared>(std::move(task))) {}

HostNotifier::~HostNotifier() {
    shutdown();
}

bool HostNotifier::start() {
    std::lock_guard<std::mutex> guard(threadLock_);
    if (thread_.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(shared_->lock);
        if (shared_->quit) return false;
    }
    return thread_.start([shared = shared_] { run(shared); });
}

void HostNotifier::post() {
    // Notified under the lock: the run it starts may end this notifier (its
    // owner released from inside the task) the moment the lock is free.
    std::lock_guard<std::mutex> lock(shared_->lock);
    if (shared_->quit) return;
    shared_->pending = true;
    shared_->signal.notify_one();
}

void HostNotifier::shutdown() {
    {
        std::lock_guard<std::mutex> lock(shared_->lock);
        shared_->quit = true;
    }
    shared_->signal.notify_one();
    std::lock_guard<std::mutex> guard(threadLock_);
    if (!thread_.joinable()) return;
    if (thread_.isCurrent())
        thread_.detach(); // from inside the task: the thread ends when the task returns
    else
        thread_.join();
}

void HostNotifier::cancelRun(const std::function<void()>& beforeWait) {
    std::unique_lock<std::mutex> lock(shared_->lock);
    shared_->pending = false;
    if (!shared_->running) return;
    shared_->cancelled = true;
    if (shared_->runner == std::this_thread::get_id()) return;
    if (beforeWait) beforeWait();
    shared_->idle.wait(lock, [&] { return !shared_->running; });
}

void HostNotifier::run(std::shared_ptr<Shared> shared) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared->lock);
            shared->signal.wait(lock, [&] { return shared->pending || shared->quit; });
            if (shared->quit) break;
            shared->pending = false;
            shared->running = true;
            shared->cancelled = false;
            shared->runner = std::this_thread::get_id();
        }
        // Without the lock: the task may post, call off or shut down itself.
        // Its owner may be gone when it returns; the shared part is not. A
        // task that throws has ended its run: it is logged, and the thread
        // serves the next one.
        VORPA::runGuarded("Host message thread", [&] { shared->task(Run(*shared)); });
        {
            std::lock_guard<std::mutex> lock(shared->lock);
            shared->running = false;
        }
        shared->idle.notify_all();
    }
}
