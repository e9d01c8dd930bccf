// labels: unit threaded
// A module's threads are counted for its unload check from before they start
// until their body, and everything the body held, are gone: a thread that
// runs on after its owner let it go (detached) keeps the count up until then.

#include "platform/threads.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// What a thread's body holds: records the count as it goes, with the body.
struct Held {
    explicit Held(std::atomic<int32_t>& at) : countAtEnd(at) {}
    ~Held() { countAtEnd = platform::moduleThreadsRunning(); }
    std::atomic<int32_t>& countAtEnd;
};

TEST(ModuleThread, CountedUntilItsBodyAndWhatItHeldAreGone) {
    const struct Case {
        const char* name;
        bool detached; // let go while it runs (else joined)
    } cases[] = {{"joined", false}, {"detached while it runs", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t before = platform::moduleThreadsRunning();
        std::atomic<bool> go{false};
        std::atomic<bool> onItself{false};
        std::atomic<bool> asked{false};
        std::atomic<int32_t> countAtEnd{-1};
        platform::ModuleThread thread;
        {
            auto held = std::make_shared<Held>(countAtEnd);
            ASSERT_TRUE(thread.start([&, held] {
                onItself = thread.isCurrent();
                asked = true;
                while (!go.load())
                    std::this_thread::yield();
            }));
        }
        ASSERT_TRUE(qvtest::waitUntil([&] { return asked.load(); }, "the thread to run"));
        EXPECT_TRUE(onItself.load());
        EXPECT_TRUE(thread.joinable());
        EXPECT_FALSE(thread.isCurrent());
        EXPECT_FALSE(thread.start([] {})) << "a second thread on an object that holds one";
        EXPECT_EQ(platform::moduleThreadsRunning(), before + 1);
        if (c.detached) {
            thread.detach();
            EXPECT_FALSE(thread.joinable());
            go = true;
            EXPECT_TRUE(qvtest::waitUntil([&] { return platform::moduleThreadsRunning() == before; },
                                          "the detached thread to end"));
        } else {
            go = true;
            thread.join();
            EXPECT_FALSE(thread.joinable());
            EXPECT_EQ(platform::moduleThreadsRunning(), before) << "a joined thread still counted";
        }
        EXPECT_EQ(countAtEnd.load(), before + 1) << "the count dropped before what the body held was gone";
    }
}

} // namespace
