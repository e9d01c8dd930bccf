// labels: unit threaded
// The tests' latch (tests/support/Latch.h) hands a moment from one thread to
// another without losing a wake-up: two threads pass the turn to and fro
// through fresh latches many times, and every hand-off arrives. The Windows
// build's std::latch loses one now and then (a count_down between the
// waiter's read and its wait): the same 1000 turns on it hung under Wine in
// most runs, often at the first turn; here a lost turn is a failure after a
// bound only a hang reaches, not a hung test.
#include "support/Latch.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kTurns = 1000;

TEST(HandoffLatch, EveryTurnPassedToAndFroArrives) {
    // Shared, so that a partner left waiting after a failure touches nothing freed.
    struct Turns {
        std::vector<std::unique_ptr<qvtest::Latch>> there, back;
        std::atomic<int> arrived{0};
    };
    auto turns = std::make_shared<Turns>();
    for (int i = 0; i < kTurns; ++i) {
        turns->there.push_back(std::make_unique<qvtest::Latch>(1));
        turns->back.push_back(std::make_unique<qvtest::Latch>(1));
    }
    std::thread partner([turns] {
        for (int i = 0; i < kTurns; ++i) {
            turns->there[i]->wait();
            turns->back[i]->count_down();
        }
    });
    std::thread starter([turns] {
        for (int i = 0; i < kTurns; ++i) {
            turns->there[i]->count_down();
            turns->back[i]->wait();
            turns->arrived.store(i + 1);
        }
    });
    const bool done = qvtest::waitUntil([&] { return turns->arrived.load() == kTurns; }, "every turn");
    EXPECT_TRUE(done) << "turns that arrived: " << turns->arrived.load() << " of " << kTurns;
    if (done) {
        partner.join();
        starter.join();
    } else {
        // A lost wake-up: the two are left waiting for good, and the process ends them.
        partner.detach();
        starter.detach();
    }
}

TEST(HandoffLatch, ManyArriveAndAllGoOnTogether) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 25; ++round) {
        auto start = std::make_shared<qvtest::Latch>(kThreads);
        auto through = std::make_shared<std::atomic<int>>(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([start, through] {
                start->arrive_and_wait();
                through->fetch_add(1);
            });
        const bool done = qvtest::waitUntil([&] { return through->load() == kThreads; }, "every thread");
        for (std::thread& t : threads)
            done ? t.join() : t.detach();
        ASSERT_TRUE(done) << "round " << round << ": " << through->load() << " of " << kThreads << " went on";
        EXPECT_TRUE(start->try_wait());
    }
}

} // namespace
