#include "vorpa/Err.h"
#include "vorpa/LogLine.h"
#include "vorpa/LogTarget.h"
#include "vorpa/ThreadUtil.h"

#include "platform/threads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using VORPA::CoreRange;

struct Lines : LogTarget {
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override { lines.emplace_back(text, length); }
    std::vector<std::string> lines;
};

TEST(AffinityMask, RangesToBits) {
    struct Case {
        std::vector<CoreRange> ranges;
        uint64_t mask;
    };
    const uint64_t all = sizeof(void*) == 8 ? ~uint64_t{0} : 0xffffffffu;
    const Case cases[] = {
        {{{0, 2}, {4, 1}}, 0x13},
        {{}, all},
        {{{1, 0}}, 0},
        {{{64, 4}}, 0},
        {{{30, 4}}, sizeof(void*) == 8 ? 0x3c0000000ull : 0xc0000000ull},
        {{{62, 4}}, sizeof(void*) == 8 ? 0xc000000000000000ull : 0},
        {{{0xfffe, 5}}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VORPA::affinityMask(c.ranges), c.mask);
}

TEST(ThreadAffinity, RoundTripAndRefusedMask) {
    const VORPA::ThreadId self = VORPA::currentThreadId();
    uint64_t before = 0;
    ASSERT_TRUE(platform::threadAffinityMask(self, before));
    ASSERT_TRUE(VORPA::setThreadAffinity(self, {{0, 1}}));
    uint64_t now = 0;
    ASSERT_TRUE(platform::threadAffinityMask(self, now));
    EXPECT_EQ(now, 1u);
    // Ranges that name no core give mask 0, which the system refuses.
    EXPECT_FALSE(VORPA::setThreadAffinity(self, {{3, 0}}));
    EXPECT_FALSE(VORPA::setThreadAffinity(self, {{static_cast<uint16_t>(sizeof(void*) * 8), 1}}));
    EXPECT_TRUE(VORPA::setThreadAffinity(self, {}));
    ASSERT_TRUE(platform::setThreadAffinityMask(self, before));
    EXPECT_FALSE(VORPA::setThreadAffinity(0, {{0, 1}}));
}

TEST(ThreadAffinity, EnumeratesOwnThreads) {
    std::vector<platform::ThreadId> ids = platform::processThreadIds();
    bool found = false;
    for (auto id : ids)
        found |= id == VORPA::currentThreadId();
    EXPECT_TRUE(found);
    EXPECT_GE(VORPA::processorCount(), 1);
}

// Runs body in a forked child; the child's exit status is the result.
int inChild(int (*body)()) {
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ThreadPriority, RoundTripOfEveryLevel) {
    // In a child: the levels change the scheduling of the thread for good.
    int r = inChild([]() -> int {
        if (geteuid() != 0) return 0; // only root may take the real-time level
        struct Case {
            VORPA::ThreadLevel level;
            platform::PriorityLevel expected;
        };
        const Case cases[] = {
            {0, platform::PriorityLevel::TimeCritical}, {1, platform::PriorityLevel::Highest},
            {2, platform::PriorityLevel::Normal},       {0, platform::PriorityLevel::TimeCritical},
            {7, platform::PriorityLevel::Normal},       {3, platform::PriorityLevel::Idle},
            {2, platform::PriorityLevel::Normal}};
        int i = 1;
        for (const Case& c : cases) {
            if (!VORPA::setCurrentThreadPriority(c.level)) return i;
            platform::PriorityLevel now;
            if (!platform::threadPriority(platform::currentThreadId(), now) || now != c.expected)
                return 10 + i;
            ++i;
        }
        // The main thread of the child is the process: it reads back as its level.
        if (!VORPA::setCurrentThreadPriority(1) || VORPA::processPriorityLevel() != 1) return 30;
        if (!VORPA::setCurrentThreadPriority(3) || VORPA::processPriorityLevel() != 3) return 31;
        return 0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(VORPA::setThreadPriority(0, 2));
    EXPECT_FALSE(VORPA::setThreadPriority(0x7ffffff0, 2));
}

// In a child: no real-time priority and no raised nice value allowed, as a
// plain user has them (a root child becomes nobody).
bool dropPriorityRights() {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_NICE, &none) != 0) return false;
    return geteuid() != 0 || setresuid(65534, 65534, 65534) == 0;
}

TEST(ThreadPriority, RefusedLevelFallsBackWithWarning) {
    int r = inChild([]() -> int {
        if (!dropPriorityRights()) return 1;
        Lines lines;
        setCurrentLogTarget(&lines);
        setLogLevel(7);
        if (!VORPA::setCurrentThreadPriority(0)) return 3; // never fails a stream for it
        platform::PriorityLevel now;
        if (!platform::threadPriority(platform::currentThreadId(), now)) return 4;
        if (now == platform::PriorityLevel::TimeCritical) return 5;
        if (lines.lines.size() != 1 || lines.lines[0].find("not allowed") == std::string::npos ||
            lines.lines[0].rfind("<132>", 0) != 0)
            return 6;
        if (!VORPA::setCurrentThreadPriority(1)) return 7;
        if (lines.lines.size() != 2) return 8;
        // Lowering is always allowed: no warning.
        if (!VORPA::setCurrentThreadPriority(3) || lines.lines.size() != 2) return 9;
        setCurrentLogTarget(nullptr);
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// A caller that names the thread in its own line gets what was set instead
// and no warning of the library's: one line says what the thread got.
TEST(ThreadPriority, ARefusedLevelIsToldToTheCallerInsteadOfLogged) {
    int r = inChild([]() -> int {
        if (!dropPriorityRights()) return 1;
        Lines lines;
        setCurrentLogTarget(&lines);
        setLogLevel(7);
        std::string got = "stale";
        if (!VORPA::setCurrentThreadPriority(1, got)) return 3;
        if (got.rfind("nice ", 0) != 0 && got.rfind("unchanged (nice ", 0) != 0) return 4;
        if (!lines.lines.empty()) return 5;
        // Lowering is allowed: set as asked, nothing to tell.
        if (!VORPA::setCurrentThreadPriority(3, got) || !got.empty() || !lines.lines.empty()) return 6;
        setCurrentLogTarget(nullptr);
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// A thread that spins leaves the real-time policy (its throttling would stop
// it) for the ordinary one at the best nice value, which reads back as the
// highest level; where no raised nice value is allowed it falls back with a warning.
TEST(ThreadPriority, SpinPriorityIsTheBestUnthrottledOne) {
    int r = inChild([]() -> int {
        if (geteuid() != 0) return 0;
        if (!VORPA::setCurrentThreadPriority(0)) return 1;
        if (!VORPA::setCurrentThreadSpinPriority()) return 2;
        if (sched_getscheduler(0) != SCHED_OTHER) return 3;
        if (getpriority(PRIO_PROCESS, static_cast<id_t>(platform::currentThreadId())) != -20) return 4;
        platform::PriorityLevel now;
        if (!platform::threadPriority(platform::currentThreadId(), now) ||
            now != platform::PriorityLevel::Highest)
            return 5;
        // Without the right to raise the nice value: a warning, the stream goes on.
        rlimit none{0, 0};
        if (!VORPA::setCurrentThreadPriority(2)) return 6;
        if (setrlimit(RLIMIT_NICE, &none) != 0 || setresuid(65534, 65534, 65534) != 0) return 7;
        Lines lines;
        setCurrentLogTarget(&lines);
        setLogLevel(7);
        if (!VORPA::setCurrentThreadSpinPriority()) return 8;
        setCurrentLogTarget(nullptr);
        if (lines.lines.size() != 1 || lines.lines[0].find("spin priority not allowed") == std::string::npos)
            return 9;
        if (sched_getscheduler(0) != SCHED_OTHER) return 10;
        return 0;
    });
    EXPECT_EQ(r, 0);
}

TEST(Err, PrintsTheAssertLine) {
    testing::internal::CaptureStdout();
    VORPA::Err err("vorpa/src/Socket.cpp", 87, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\nVORPA ASSERT[vorpa/src/Socket.cpp]Line:87[code:0 Data:0]\n");
    EXPECT_EQ(err.line, 87u);
    EXPECT_EQ(err.code, 0u);
    testing::internal::CaptureStdout();
    try {
        throw VORPA::Err("driver.cpp", 242, 4000000000u);
    } catch (const VORPA::Err& e) {
        EXPECT_EQ(e.data, 4000000000u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nVORPA ASSERT[driver.cpp]Line:242[code:0 Data:4000000000]\n");
}

} // namespace
