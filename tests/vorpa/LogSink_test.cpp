// labels: net root threaded
// program: own (it enters a network namespace of its own before main)
// The log sender's datagrams, received byte for byte on [::1]:19640.

#include "vorpa/DebugOut.h"
#include "vorpa/LogLine.h"
#include "vorpa/LogSink.h"
#include "vorpa/Socket.h"

#include "platform/clock.h"
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The monitor port is fixed and every driver test in the runner's namespace logs
// to it, so this process takes a network namespace of its own before any test runs.
const bool gOwnNamespace = platform::socketEnterNewNetworkNamespaceForTest();

class Receiver {
  public:
    explicit Receiver(uint16_t port) {
        EXPECT_TRUE(socket_.open(VORPA::Socket::UdpV6));
        VORPA::IPAddress address = VORPA::IPAddress::loopback(port);
        EXPECT_TRUE(socket_.bind(address));
    }
    // One datagram, or an empty text after two seconds.
    std::string next(VORPA::IPAddress* from = nullptr, uint64_t waitMs = 2000) {
        if (socket_.waitReadable(PicoTime::fromMilliseconds(waitMs)) != 2) return std::string();
        uint8_t data[4096];
        size_t count = 0;
        VORPA::IPAddress sender;
        EXPECT_TRUE(socket_.receiveFromInto(data, sizeof data, count, sender));
        if (from != nullptr) *from = sender;
        return std::string(reinterpret_cast<char*>(data), count);
    }

  private:
    VORPA::Socket socket_;
};

// The stamp of a line sent at the given local time.
std::string stampFor(int priority, const platform::LocalTime& t) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "<%d>%s %02d %02d:%02d:%02d localhost ", priority, months[t.month - 1],
                  t.day, t.hour, t.minute, t.second);
    return text;
}

// The datagram is the stamp of the second before or after the send, then the message.
void expectStamped(const std::string& got, int priority, const platform::LocalTime& before,
                   const platform::LocalTime& after, const std::string& message) {
    const std::string early = stampFor(priority, before) + message;
    const std::string late = stampFor(priority, after) + message;
    EXPECT_TRUE(got == early || got == late) << got << "\nexpected " << early;
}

// Sends a line and checks the datagram byte for byte against the stamp of the
// second before or after the send.
void expectLine(Receiver& receiver, int severity, const std::string& message, int priority) {
    platform::LocalTime before = platform::localTimeNow();
    LogLine(severity) << message;
    platform::LocalTime after = platform::localTimeNow();
    expectStamped(receiver.next(), priority, before, after, message);
}

std::vector<std::string> gCallbackLines;
void recordCallback(const char* stamped) {
    gCallbackLines.emplace_back(stamped);
}

std::atomic<uint64_t> gCounted{0};
void countCallback(const char*) {
    gCounted.fetch_add(1);
}

} // namespace

// Runs first in a fresh process: nothing has made a sender yet.
TEST(LogSink, LevelWithoutSenderIsStoredAndGivesFalse) {
    ASSERT_EQ(LogSink::instance(), nullptr);
    EXPECT_FALSE(setLogLevelAndPort(6, 19640));
    EXPECT_EQ(logLevel(), 6);
    EXPECT_EQ(LogSink::facility(), 0u);
    EXPECT_EQ(LogSink::callback(), nullptr);
    setLogLevel(-1);
}

TEST(LogSink, DriverFormSendsEachLineAsOneDatagram) {
    Receiver receiver(19640);
    ASSERT_TRUE(LogSink::openDefault());
    LogSink* sink = LogSink::instance();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(currentLogTarget(), sink);
    EXPECT_EQ(LogSink::facility(), 16u);

    // Level -1: nothing is sent.
    setLogLevel(-1);
    LogLine(3) << "not sent";
    EXPECT_EQ(receiver.next(nullptr, 100), "");

    ASSERT_TRUE(setLogLevelAndPort(6, 19640));
    VORPA::IPAddress from;
    expectLine(receiver, 4, "Quorvel Find Library ReleaseNo : 148", 132);
    LogLine(7) << "debug is above the level";
    expectLine(receiver, 6, "info", 134);
    setLogLevel(7);
    expectLine(receiver, 7, "debug now", 135);
    expectLine(receiver, 3, std::string(2000, 'e'), 131);

    // From the loopback address, from a port of the system's choice.
    LogLine(6) << "source";
    ASSERT_FALSE(receiver.next(&from).empty());
    EXPECT_EQ(from.toText(), "::1");
    EXPECT_NE(from.hostPort(), 19640);

    // The same form again reuses the sender; another port keeps the first destination.
    ASSERT_TRUE(LogSink::openDefault());
    EXPECT_EQ(LogSink::instance(), sink);
    EXPECT_TRUE(setLogLevelAndPort(6, 19650));
    EXPECT_EQ(sink->destination().hostPort(), 19640);
    expectLine(receiver, 6, "still 19640", 134);
    setLogLevel(-1);
}

TEST(LogSink, SendStampsACallersBuffer) {
    Receiver receiver(19640);
    ASSERT_TRUE(LogSink::openDefault());
    char text[LogRecord::kCapacity];
    std::string message = "raw buffer";
    std::memcpy(text, LogRecord::kPrefix, LogRecord::kPrefixLength);
    std::memcpy(text + LogRecord::kPrefixLength, message.c_str(), message.size() + 1);
    platform::LocalTime before = platform::localTimeNow();
    LogSink::send(134, text, LogRecord::kPrefixLength + message.size());
    platform::LocalTime after = platform::localTimeNow();
    expectStamped(receiver.next(), 134, before, after, message);

    // A one-digit priority starts two characters later.
    std::memcpy(text, LogRecord::kPrefix, LogRecord::kPrefixLength);
    std::memcpy(text + LogRecord::kPrefixLength, message.c_str(), message.size() + 1);
    before = platform::localTimeNow();
    LogSink::send(6, text, LogRecord::kPrefixLength + message.size());
    after = platform::localTimeNow();
    expectStamped(receiver.next(), 6, before, after, message);
}

TEST(LogSink, ForeignCallbackGetsTheLinesAndNoSocketOpens) {
    Receiver receiver(19640);
    gCallbackLines.clear();
    ASSERT_TRUE(LogSink::openWithCallback(16, &recordCallback));
    LogSink* sink = LogSink::instance();
    EXPECT_FALSE(setLogLevelAndPort(6, 19640));
    EXPECT_FALSE(sink->socketReady());
    LogLine(6) << "only to the callback";
    EXPECT_EQ(receiver.next(nullptr, 200), "");
    ASSERT_EQ(gCallbackLines.size(), 1u);
    EXPECT_EQ(gCallbackLines[0].substr(0, 5), "<134>");
    EXPECT_EQ(gCallbackLines[0].substr(31), "only to the callback");
    setLogLevel(-1);
}

TEST(LogSink, ReplacedSendersStayUsableWhileOthersLog) {
    Receiver receiver(19640);
    testing::internal::CaptureStdout(); // the console printer's copies
    ASSERT_TRUE(LogSink::openDefault());
    setLogLevel(6);
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!done.load())
                LogLine(6) << "busy";
        });
    // Each replacement in another form makes a new sender; the old ones stay
    // alive for the threads that still hold them.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(LogSink::openWithCallback(16, &countCallback));
        ASSERT_TRUE(LogSink::openDefault());
        ASSERT_TRUE(LogSink::create(16, 19640, true));
    }
    ASSERT_TRUE(LogSink::openWithCallback(16, &countCallback));
    const uint64_t counted = gCounted.load();
    LogLine(6) << "counted";
    EXPECT_GT(gCounted.load(), counted);
    LogSink::close();
    EXPECT_EQ(LogSink::instance(), nullptr);
    EXPECT_EQ(currentLogTarget(), nullptr);
    done = true;
    for (std::thread& logger : loggers)
        logger.join();
    setLogLevel(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250)); // let the printer drain
    testing::internal::GetCapturedStdout();
}

TEST(LogSink, ConfigurationFormAlsoPrintsOnTheConsole) {
    Receiver receiver(19640);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(LogSink::create(16, 19640, true));
    EXPECT_EQ(LogSink::callback(), &DebugOut::enqueue);
    ASSERT_NE(DebugOut::currentIfAny(), nullptr);
    ASSERT_TRUE(setLogLevelAndPort(6, 19640));
    LogLine(6) << "to both";
    std::string got = receiver.next();
    EXPECT_EQ(got.substr(0, 5), "<134>");
    EXPECT_EQ(got.substr(31), "to both");
    // The printer polls every 100 ms.
    std::string printed;
    for (int i = 0; i < 50 && printed.find("to both\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        printed = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("to both\n"), std::string::npos);
    setLogLevel(-1);
}
