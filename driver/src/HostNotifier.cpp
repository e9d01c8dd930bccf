#include "driver/HostNotifier.h"

#include <system_error>
#include <utility>

HostNotifier::HostNotifier(std::function<void()> task) : shared_(std::make_shared<Shared>(std::move(task))) {}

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
    try {
        thread_ = std::thread(run, shared_);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void HostNotifier::post() {
    {
        std::lock_guard<std::mutex> lock(shared_->lock);
        if (shared_->quit) return;
        shared_->pending = true;
    }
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
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // from inside the task: the thread ends when the task returns
    else
        thread_.join();
}

void HostNotifier::run(std::shared_ptr<Shared> shared) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared->lock);
            shared->signal.wait(lock, [&] { return shared->pending || shared->quit; });
            if (shared->quit) return;
            shared->pending = false;
        }
        // Without the lock: the task may post or shut down itself.
        shared->task();
    }
}
