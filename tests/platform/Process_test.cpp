// Whether a process runs: this process, ids that name none, a child while it
// runs, once it has ended but is not yet reaped, and once it is reaped.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

TEST(ProcessRunning, ThisProcessAndIdsThatNameNone) {
    EXPECT_TRUE(platform::processRunning(platform::currentProcessId()));
    EXPECT_FALSE(platform::processRunning(0));
    EXPECT_FALSE(platform::processRunning(0x80000000u));
    EXPECT_FALSE(platform::processRunning(0xFFFFFFFFu));
}

// An orphan that has ended is a zombie until init reaps it, which on some
// machines happens only every few seconds; a child of this test stays one
// until the test reaps it, which makes the state exact.
TEST(ProcessRunning, AChildRunsUntilItEndsNotUntilItIsReaped) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Runs until the test closes its end of the pipe.
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    const uint32_t id = static_cast<uint32_t>(child);
    EXPECT_TRUE(platform::processRunning(id));

    ::close(gate[1]);
    // Waits for the end and leaves the child unreaped.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(::kill(child, 0), 0) << "the ended child is still listed";
    EXPECT_FALSE(platform::processRunning(id));

    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(platform::processRunning(id));
}

} // namespace
