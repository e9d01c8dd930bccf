// Whether a process runs: this process, ids that name none, a child while it
// runs, once it has ended but is not yet reaped, and once it is reaped; a
// helper program run with its output kept from the terminal.

#include "platform/process.h"
#include "platform/shell.h"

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

// A helper run behind a window: what it writes on standard output and error
// comes back bounded instead of reaching the terminal, its input reads
// nothing, its exit code is kept; a helper that writes far more than is kept
// still runs to its end (the pipe is read to the end, not left full).
TEST(RunQuietly, TheHelpersOutputComesBackBoundedAndNotOnTheTerminal) {
    struct Case {
        const char* name;
        const char* script;
        size_t limit;
        int exit;
        std::string output;
    };
    const Case cases[] = {
        {"output and errors", "echo out; echo err >&2; exit 3", 4096, 3, "out\nerr\n"},
        {"input reads nothing", "cat; echo done", 4096, 0, "done\n"},
        {"kept to its bound", "printf 'abcdef'", 4, 0, "abcd"},
        {"far more than the pipe holds", "head -c 1000000 /dev/zero | tr '\\0' x; echo; exit 5", 8, 5,
         "xxxxxxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = "left over";
        const platform::RunResult run =
            platform::runAndWaitQuietly("/bin/sh", {"-c", c.script}, &output, c.limit);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.exitCode, c.exit);
        EXPECT_EQ(output, c.output);
    }
    // A program that is not there does not start; where the spawn cannot
    // tell (under qemu's user mode it starts a child that cannot run the
    // program), the child ends with the shells' code for that, 127.
    std::string output = "left over";
    const platform::RunResult missing = platform::runAndWaitQuietly("/no/such/program", {}, &output);
    EXPECT_TRUE(!missing.started || missing.exitCode == 127) << missing.exitCode;
    EXPECT_EQ(output, "");
}
