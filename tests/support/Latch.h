// A one-use count-down latch on a mutex and a condition variable, for tests
// that hand a moment from one thread to another (std::latch's interface).
//
// Why not std::latch: the Windows build's libstdc++ (GCC 12, mingw-w64, no
// futex) builds std::latch, std::barrier, the semaphores and atomic wait on a
// shared pool of condition variables whose waiter reads the value outside the
// pool's mutex and whose notifier signals without taking it, so a count_down
// that lands between the waiter's read and its wait is lost and the waiter
// sleeps for good. Under Wine that window is a server round trip wide: tests
// that waited on a std::latch hung in about one run in three under load.
// tests/platform/HandoffLatch_test.cpp hands one to and fro many times.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qvtest {

class Latch {
  public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down(std::ptrdiff_t n = 1) {
        std::lock_guard<std::mutex> guard(lock_);
        count_ -= n;
        if (count_ <= 0) zero_.notify_all();
    }
    bool try_wait() const {
        std::lock_guard<std::mutex> guard(lock_);
        return count_ <= 0;
    }
    void wait() const {
        std::unique_lock<std::mutex> guard(lock_);
        zero_.wait(guard, [&] { return count_ <= 0; });
    }
    void arrive_and_wait(std::ptrdiff_t n = 1) {
        std::unique_lock<std::mutex> guard(lock_);
        count_ -= n;
        if (count_ <= 0) zero_.notify_all();
        zero_.wait(guard, [&] { return count_ <= 0; });
    }

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable zero_;
    std::ptrdiff_t count_;
};

} // namespace qvtest
