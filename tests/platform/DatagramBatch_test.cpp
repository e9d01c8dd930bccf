// labels: net
// Batched datagram sends, arrival stamps and the thread timing helpers the
// stream worker and its benchmarks stand on.
#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/testing/faults.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens a receiving and a sending IPv6 datagram socket and binds the receiver to the loopback
// address. The receiver's bound address is left in `to` as the destination for every send.
struct Loopback : ::testing::Test {
    void SetUp() override {
        rx = platform::socketCreate(platform::SocketFamily::V6, platform::SocketType::Datagram);
        tx = platform::socketCreate(platform::SocketFamily::V6, platform::SocketType::Datagram);
        ASSERT_NE(rx, platform::kInvalidSocket);
        ASSERT_NE(tx, platform::kInvalidSocket);
        to.family = platform::familyV6();
        to.address[15] = 1; // ::1
        ASSERT_TRUE(platform::socketBindV6(rx, to));
        // Reads back into `to` the port the system chose for the bind. The family is set again
        // afterwards, so `to` carries the value familyV6 gives.
        ASSERT_TRUE(platform::socketLocalNameV6(rx, to));
        to.family = platform::familyV6();
    }
    void TearDown() override {
        platform::socketClose(rx);
        platform::socketClose(tx);
    }
    std::string next(uint64_t* arrival = nullptr) {
        // socketWaitReadable gives 2 when a datagram is waiting and 1 when the wait ran out, as
        // the checks at the ends of the tests show. So a missing datagram shows as "(none)" rather
        // than blocking the test.
        if (platform::socketWaitReadable(rx, 1000000) != 2) return "(none)";
        char room[2048];
        const int64_t n = platform::socketReceiveFromV6At(rx, room, sizeof room, nullptr, arrival);
        return n < 0 ? "(error)" : std::string(room, static_cast<size_t>(n));
    }
    platform::SocketHandle rx = platform::kInvalidSocket, tx = platform::kInvalidSocket;
    platform::SockAddrV6 to;
};

TEST_F(Loopback, ABatchArrivesWholeAndInOrder) {
    std::vector<std::string> texts;
    std::vector<platform::DatagramOut> out;
    for (int i = 0; i < 100; ++i) // more than one system call's batch
        texts.push_back(std::string(static_cast<size_t>(1 + i % 7), static_cast<char>('A' + i % 26)));
    for (const std::string& t : texts)
        out.push_back(platform::DatagramOut{t.data(), t.size()});
    // socketSendManyToV6 returns how many datagrams went out. All 100 must go, and the receiver
    // must read them back one by one in sending order.
    ASSERT_EQ(platform::socketSendManyToV6(tx, out.data(), out.size(), to), 100);
    for (const std::string& t : texts)
        EXPECT_EQ(next(), t);
    // After the 100 nothing more waits, so a zero wait reports 1.
    EXPECT_EQ(platform::socketWaitReadable(rx, 0), 1);
}

TEST_F(Loopback, AFailedBatchSendsNothingAndLeavesItsError) {
    const platform::DatagramOut one[2] = {{"a", 1}, {"b", 1}};
    platform::testing::injectSendErrors(platform::sockerr::NetUnreachable, 1);
    // With an error injected on the first send, the call returns -1, keeps the injected error as
    // the last socket error, and no datagram arrives.
    EXPECT_EQ(platform::socketSendManyToV6(tx, one, 2, to), -1);
    EXPECT_EQ(platform::socketLastError(), platform::sockerr::NetUnreachable);
    // Turns injection off so the sends below reach the system.
    platform::testing::injectSendErrors(0, 0);
    EXPECT_EQ(platform::socketWaitReadable(rx, 0), 1);
    // A datagram too large for the system: the error of that one, none of the rest.
    std::vector<char> huge(70000, 'x');
    const platform::DatagramOut mixed[3] = {{"1", 1}, {huge.data(), huge.size()}, {"3", 1}};
    // The count stops at the first failure: only "1" was sent, the oversize datagram leaves
    // MessageSize as the error, and "3" is never sent.
    EXPECT_EQ(platform::socketSendManyToV6(tx, mixed, 3, to), 1);
    EXPECT_EQ(platform::socketLastError(), platform::sockerr::MessageSize);
    EXPECT_EQ(next(), "1");
    EXPECT_EQ(platform::socketWaitReadable(rx, 0), 1);
}

// The system's stamp lies between the send and the read, on the performance counter.
TEST_F(Loopback, ArrivalStampsAreOnTheCounter) {
    uint64_t arrival = 1;
    ASSERT_EQ(platform::socketSendToV6(tx, "u", 1, to), 1);
    EXPECT_EQ(next(&arrival), "u");
    EXPECT_EQ(arrival, 0u) << "no stamps unless asked for";
    // Stamps are filled only from here on, when switched on for the receiving socket.
    ASSERT_TRUE(platform::socketSetArrivalTimes(rx, true));
    const uint64_t before = platform::performanceCounter();
    ASSERT_EQ(platform::socketSendToV6(tx, "s", 1, to), 1);
    EXPECT_EQ(next(&arrival), "s");
    const uint64_t after = platform::performanceCounter();
    // The calendar clock is read at microsecond grain by some systems: a little slack either side.
    EXPECT_GE(arrival + 50000, before);
    EXPECT_LE(arrival, after + 50000);
}

TEST(ThreadTimes, CpuTimeGrowsWithWorkAndSlackIsKept) {
    uint64_t t0 = 0, t1 = 0;
    ASSERT_TRUE(platform::threadCpuTime(platform::currentThreadId(), t0));
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 50000000; ++i)
        sink = sink + i;
    ASSERT_TRUE(platform::threadCpuTime(platform::currentThreadId(), t1));
    EXPECT_GT(t1, t0);
    // An id that names no thread makes threadCpuTime return false.
    EXPECT_FALSE(platform::threadCpuTime(0x7ffffff0, t1));
    // The timer slack that is set is the slack read back, both for the smallest value and for a
    // larger one.
    ASSERT_TRUE(platform::setCurrentThreadTimerSlack(1));
    EXPECT_EQ(platform::currentThreadTimerSlack(), 1u);
    ASSERT_TRUE(platform::setCurrentThreadTimerSlack(50000));
    EXPECT_EQ(platform::currentThreadTimerSlack(), 50000u);
}

TEST(ThreadTimes, SleepUntilTheCounterNeverEndsEarly) {
    // A lead of zero is a deadline already reached. Each sleep must not return before its
    // deadline, however late it returns.
    for (uint64_t ahead : {uint64_t{0}, uint64_t{200000}, uint64_t{2000000}}) {
        const uint64_t deadline = platform::performanceCounter() + ahead;
        platform::sleepUntilCounter(deadline);
        EXPECT_GE(platform::performanceCounter(), deadline) << ahead;
    }
    // A deadline in the past returns at once; a shifted counter is followed.
    platform::setCounterOffsetForTest(uint64_t{1} << 63);
    const uint64_t deadline = platform::performanceCounter() + 1000000;
    platform::sleepUntilCounter(deadline);
    EXPECT_GE(platform::performanceCounter(), deadline);
    // Puts the counter back so later tests see it unshifted.
    platform::resetCounterForTest();
}

} // namespace
