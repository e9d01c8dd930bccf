// labels: unit threaded
// The thread that calls the host back: a run called off from another thread
// ends before the call returns and sees that it was called off; called off or
// shut down from inside, nothing waits; the owner may go inside its own task,
// and the thread is counted until it has left the task behind.
#include "driver/HostNotifier.h"
#include "platform/threads.h"

#include "support/Latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

namespace {

// Waits, for a bound only a hang reaches, until done() holds.
template <class F> bool waitFor(F&& done) {
    for (int i = 0; i < 30000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(HostNotifier, CallingOffFromAnotherThreadWaitsForTheRunUnderWay) {
    qvtest::Latch started(1), waiting(1);
    std::atomic<bool> sawCancelled{false}, returned{false};
    HostNotifier notifier([&](const HostNotifier::Run& run) {
        started.count_down();
        waiting.wait(); // until the caller below is about to wait for this run
        sawCancelled = run.cancelled();
        returned = true;
    });
    ASSERT_TRUE(notifier.start());
    notifier.post();
    started.wait();
    bool waited = false;
    notifier.cancelRun([&] {
        waited = true;
        waiting.count_down();
    });
    EXPECT_TRUE(waited);
    EXPECT_TRUE(returned.load()) << "cancelRun returned while the run was under way";
    EXPECT_TRUE(sawCancelled.load());
}

// A task that throws (a host's callback that lets an exception out) ends its
// own run only: the process goes on, a caller waiting for the run is let go,
// and the thread serves the next request.
TEST(HostNotifier, ATaskThatThrowsEndsOnlyItsRun) {
    std::atomic<int> runs{0};
    HostNotifier notifier([&](const HostNotifier::Run&) {
        if (runs.fetch_add(1) == 0) throw std::bad_alloc();
    });
    ASSERT_TRUE(notifier.start());
    notifier.post();
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    notifier.cancelRun(); // returns once the failed run has ended
    notifier.post();
    ASSERT_TRUE(waitFor([&] { return runs.load() == 2; })) << "the thread ended with the exception";
    notifier.shutdown();
}

TEST(HostNotifier, NothingWaitsWhenNoRunIsUnderWayOrFromInsideTheRun) {
    std::atomic<int> runs{0};
    std::atomic<bool> sawCancelled{false};
    HostNotifier* self = nullptr;
    HostNotifier notifier([&](const HostNotifier::Run& run) {
        // From inside: returns at once, and the run is called off.
        self->cancelRun([] { ADD_FAILURE() << "waited for itself"; });
        sawCancelled = run.cancelled();
        runs.fetch_add(1);
    });
    self = &notifier;
    notifier.cancelRun([] { ADD_FAILURE() << "waited with no run under way"; });
    ASSERT_TRUE(notifier.start());
    notifier.post();
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    EXPECT_TRUE(sawCancelled.load());
}

TEST(HostNotifier, TheOwnerMayGoInsideTheTaskAndTheThreadIsCountedUntilItEnds) {
    const int32_t before = platform::moduleThreadsRunning();
    std::atomic<bool> sawCancelled{false};
    qvtest::Latch inside(1);
    // The task ends its own notifier, as a host releasing the driver inside
    // the request ends the driver and its notifier.
    HostNotifier* owned = nullptr;
    owned = new HostNotifier([&](const HostNotifier::Run& run) {
        delete owned;
        sawCancelled = run.cancelled();
        inside.count_down();
    });
    ASSERT_TRUE(owned->start());
    EXPECT_EQ(platform::moduleThreadsRunning(), before + 1);
    owned->post();
    inside.wait();
    EXPECT_TRUE(waitFor([&] { return platform::moduleThreadsRunning() == before; }));
    EXPECT_TRUE(sawCancelled.load()) << "a run whose owner went is not called off";
}

TEST(HostNotifier, CallingOffDropsARunAskedForAndNotBegun) {
    qvtest::Latch release(1);
    std::atomic<int> runs{0};
    HostNotifier notifier([&](const HostNotifier::Run&) {
        if (runs.fetch_add(1) == 0) release.wait();
    });
    ASSERT_TRUE(notifier.start());
    notifier.post();
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    notifier.post(); // asked for while the first runs
    std::thread caller([&] { notifier.cancelRun([&] { release.count_down(); }); });
    caller.join();
    notifier.shutdown();
    EXPECT_EQ(runs.load(), 1);
}

} // namespace
