// Timer services: period calls are counted in pairs, the first outstanding
// raise holds the wake-latency request until the last release, a device that
// cannot be opened changes nothing else; the millisecond clock runs forward.

#include "platform/timer.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

#ifndef _WIN32
// The request device is a file of the process's own here; on Windows the
// raise itself is the system's request, with no device to stand in for.
std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/qv-timer.XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Points the request at a device of the test's own for one test; the
// system's device again afterwards.
class WakeLatency : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = tempFolder();
        ASSERT_FALSE(folder_.empty());
    }
    void TearDown() override {
        platform::setWakeLatencyDevice("");
        if (reader_ >= 0) ::close(reader_);
        if (!folder_.empty()) {
            const std::string command = "rm -rf '" + folder_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    // A FIFO in place of the device, with its reading end open, so that the
    // test sees each byte written and the end of file when the writer closes.
    std::string fifo() {
        const std::string path = folder_ + "/latency";
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader_, 0);
        return path;
    }
    // What the reader gets now: the bytes written, "eof" when no writer holds
    // the FIFO, "" when a writer holds it and wrote nothing more.
    std::string readNow() {
        char buffer[16];
        const ssize_t n = ::read(reader_, buffer, sizeof buffer);
        if (n == 0) return "eof";
        if (n < 0) return errno == EAGAIN ? "" : "error";
        return std::string(buffer, static_cast<size_t>(n));
    }

    std::string folder_;
    int reader_ = -1;
};

#endif

TEST(Timer, PeriodCallsAreCountedAndAReleaseNeedsItsRaise) {
    const uint64_t begins = platform::timerBeginCount();
    const uint64_t ends = platform::timerEndCount();

    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOCANDO); // nothing raised yet
    EXPECT_EQ(platform::timeBeginPeriod(0), platform::TIMERR_NOCANDO);
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeEndPeriod(2), platform::TIMERR_NOCANDO); // another period
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timerBeginCount() - begins, 2u);
    EXPECT_EQ(platform::timerEndCount() - ends, 1u);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOCANDO);
    EXPECT_EQ(platform::timerBeginCount() - begins, platform::timerEndCount() - ends);
}

#ifndef _WIN32
TEST_F(WakeLatency, HeldFromTheFirstRaiseToTheLastMatchingRelease) {
    platform::setWakeLatencyDevice(fifo());
    EXPECT_EQ(readNow(), "eof"); // nobody holds it yet
    EXPECT_FALSE(platform::wakeLatencyHeld());

    ASSERT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_TRUE(platform::wakeLatencyHeld());
    EXPECT_EQ(platform::wakeLatencyNote(), "");
    EXPECT_EQ(readNow(), std::string(4, '\0')); // a 32-bit latency of 0
    ASSERT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    ASSERT_EQ(platform::timeBeginPeriod(5), platform::TIMERR_NOERROR);
    EXPECT_EQ(readNow(), ""); // one request for every raise, still open

    // A release that matches no raise gives nothing back.
    EXPECT_EQ(platform::timeEndPeriod(2), platform::TIMERR_NOCANDO);
    ASSERT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    ASSERT_EQ(platform::timeEndPeriod(5), platform::TIMERR_NOERROR);
    EXPECT_TRUE(platform::wakeLatencyHeld());
    EXPECT_EQ(readNow(), "");

    ASSERT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_FALSE(platform::wakeLatencyHeld());
    EXPECT_EQ(readNow(), "eof"); // the descriptor is closed

    // A new first raise takes it again.
    ASSERT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(readNow(), std::string(4, '\0'));
    ASSERT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(readNow(), "eof");
}

TEST_F(WakeLatency, ADeviceThatCannotBeOpenedChangesNothingElse) {
    const std::string noReader = folder_ + "/no-reader";
    ASSERT_EQ(::mkfifo(noReader.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"missing", folder_ + "/missing/latency"},
        {"a folder", folder_},
        {"a FIFO nobody reads", noReader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::setWakeLatencyDevice(c.path);
        const uint64_t begins = platform::timerBeginCount();
        const uint64_t ends = platform::timerEndCount();
        EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
        EXPECT_FALSE(platform::wakeLatencyHeld());
        EXPECT_EQ(platform::wakeLatencyNote().rfind(c.path + ": ", 0), 0u) << platform::wakeLatencyNote();
        EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
        EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOCANDO);
        EXPECT_EQ(platform::timerBeginCount() - begins, 1u);
        EXPECT_EQ(platform::timerEndCount() - ends, 1u);
    }
    // Once the device can be opened the next first raise holds the request.
    platform::setWakeLatencyDevice(fifo());
    ASSERT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_TRUE(platform::wakeLatencyHeld());
    EXPECT_EQ(platform::wakeLatencyNote(), "");
    ASSERT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
}

#endif

TEST(Timer, MillisecondsRunForward) {
    const uint32_t first = platform::timeGetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t elapsed = platform::timeGetTime() - first; // wrap-aware
    EXPECT_GE(elapsed, 19u);
    EXPECT_LT(elapsed, 10000u);
}

} // namespace
