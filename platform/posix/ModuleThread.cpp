// A module's threads on POSIX: a module is never closed here, so a thread
// needs no hold on it; it is only counted.

#include "platform/threads.h"

#include <atomic>
#include <future>
#include <system_error>
#include <utility>

namespace platform {
namespace {

std::atomic<int32_t> gRunning{0};

} // namespace

ModuleThread::~ModuleThread() = default;

bool ModuleThread::start(std::function<void()> body) {
    if (thread_.joinable() || !body) return false;
    gRunning.fetch_add(1);
    // The body begins once this object holds the thread, so that isCurrent
    // answers from its first instruction on.
    std::promise<void> held;
    try {
        thread_ = std::thread(
            [](std::future<void> placed, std::function<void()> run) {
                placed.wait();
                run();
                // What the body held goes before the count says the thread ended.
                run = nullptr;
                gRunning.fetch_sub(1);
            },
            held.get_future(), std::move(body));
    } catch (const std::system_error&) {
        gRunning.fetch_sub(1);
        return false;
    }
    held.set_value();
    return true;
}

bool ModuleThread::joinable() const {
    return thread_.joinable();
}

bool ModuleThread::isCurrent() const {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void ModuleThread::join() {
    if (thread_.joinable()) thread_.join();
}

void ModuleThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

int32_t moduleThreadsRunning() {
    return gRunning.load();
}

} // namespace platform
