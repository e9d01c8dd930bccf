// labels: net root threaded
#include "net_namespace.h"

#include "platform/testing/faults.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using VORPA::BufferCS_const;
using VORPA::BufferList;
using VORPA::ByteBuffer;
using VORPA::EthernetBuffer;
using VORPA::IPAddress;
using VORPA::UDPV6;

namespace {

// Raw PicoTime units in one microsecond; every clock reading, sleep and wait time-out below is
// kept in these raw units.
constexpr uint64_t kUs = PicoTime::kPerMicrosecond;
// Scripted time starts one second above zero, so the late send times 0 and kStart - 1 in the tests
// are real past times, and subtracting from the start cannot wrap.
constexpr uint64_t kStart = 1000000 * kUs;

// A clock that moves only when asked: every reading advances it by a fixed
// step (a spin pass), a sleep by its length, a wait by its time-out unless a
// datagram is already there (then by 1 us). It records each step in order.
class ScriptClock : public VORPA::TransferClock {
  public:
    // step is added after every reading, so with step 0 time moves only through sleeps and waits,
    // which lets a test predict each wait's time-out exactly.
    explicit ScriptClock(uint64_t step) : step_(step) {}
    // Returns the time before advancing, so the first reading in a transfer sees exactly kStart;
    // reads counts every call, including the first one.
    PicoTime now() override {
        const uint64_t t = t_;
        t_ += step_;
        ++reads;
        return PicoTime::fromRaw(t);
    }
    // Advances by exactly the requested length, so a sleep for the whole remainder lands the clock
    // on the send time.
    void sleepMicroseconds(uint64_t us) override {
        log.push_back("sleep " + std::to_string(us));
        t_ += us * kUs;
    }
    void yield() override { log.push_back("yield"); }
    // With failWaits set it returns 0 without looking at the socket; otherwise it takes one real
    // zero-time-out look. A readable result (2) costs 1 us, and any other result uses up the full
    // time-out, just as a wait that ran out would.
    int waitReadable(const VORPA::Socket& socket, PicoTime timeout) override {
        log.push_back("wait " + std::to_string(timeout.value()));
        if (failWaits) return 0;
        const int r = socket.waitReadable(PicoTime()); // look, do not wait
        t_ += r == 2 ? kUs : timeout.value();
        return r;
    }
    uint64_t t() const { return t_; }

    std::vector<std::string> log;
    int reads = 0;
    bool failWaits = false;

  private:
    uint64_t t_ = kStart;
    uint64_t step_;
};

// Builds the log entry that ScriptClock::waitReadable writes, with the time-out in raw units, not
// microseconds.
std::string waitText(uint64_t ps) {
    return "wait " + std::to_string(ps);
}

// Two loopback sockets bound to port 0. Later sends address sockAddr and peerAddr directly, so the
// tests rely on bind storing the port it was given.
struct Pair : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(sock.open());
        ASSERT_TRUE(peer.open());
        sockAddr = IPAddress::loopback(0);
        peerAddr = IPAddress::loopback(0);
        ASSERT_TRUE(sock.bind(sockAddr));
        ASSERT_TRUE(peer.bind(peerAddr));
    }
    // A send buffer addressed to the peer holding text.
    std::unique_ptr<EthernetBuffer> sendBuffer(const std::string& text, const IPAddress& to) {
        std::unique_ptr<EthernetBuffer> b(sock.createBuffer(nullptr, 0, false));
        b->reserve(static_cast<uint32_t>(text.size()), 4);
        std::memcpy(b->bytes(), text.data(), text.size());
        b->setPeer(to);
        return b;
    }
    std::unique_ptr<EthernetBuffer> receiveBuffer() {
        std::unique_ptr<EthernetBuffer> b(sock.createBuffer(nullptr, 0, false));
        // Length 0 marks a receive buffer as empty; the transfer tests expect transfer to skip
        // buffers that already hold data and to fill only these.
        b->length = 0;
        return b;
    }
    void peerSends(const std::string& text) {
        ASSERT_TRUE(peer.sendTo(BufferCS_const(text.data(), text.size()), sockAddr));
    }
    // Everything waiting at the peer, in order.
    std::vector<std::string> peerReceived() {
        std::vector<std::string> got;
        // Each look waits up to 50 ms and the loop stops at the first result other than readable
        // (2), so it drains the peer; the next case then starts with nothing queued.
        while (peer.waitReadable(PicoTime::fromMilliseconds(50)) == 2) {
            ByteBuffer b;
            EXPECT_TRUE(peer.Socket::receive(b));
            got.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
        }
        return got;
    }
    static std::string text(const EthernetBuffer& b) {
        // Uses length, not the reserved size, so an empty buffer reads as "".
        return std::string(reinterpret_cast<const char*>(b.bytes()), b.length);
    }

    UDPV6 sock, peer;
    IPAddress sockAddr, peerAddr;
};

} // namespace

// No receive list: which steps each mode takes before a send 150 us or 80 us away.
TEST_F(Pair, WaitModeSequencesWithoutReceiveBuffers) {
    struct Case {
        uint32_t mode;
        uint64_t aheadUs;
        std::vector<std::string> log;
        // One reading at entry plus one per pass. With a 10 us step, mode 1 at 80 us reads at 0,
        // 10, …, 80 us, which is nine readings, and the ninth sees the send time.
        int reads; // clock readings: 1 + one per pass
    };
    // Each reading costs 10 us of scripted time, which stands in for the length of one spin pass.
    const uint64_t step = 10 * kUs;
    // Modes 0 and 1 sleep the whole 150 us, but at 80 us mode 0 still sleeps while mode 1 spins.
    // Mode 4 at 150 us reads once at 0, sleeps 75 us to 85 us, then reads at 85, 95, …, 155 us:
    // nine readings in all.
    const std::vector<Case> cases = {
        {0, 150, {"sleep 150"}, 2},
        {0, 80, {"sleep 80"}, 2},
        {1, 150, {"sleep 150"}, 2},
        {1, 80, {}, 9},
        {2, 80, std::vector<std::string>(8, "yield"), 9},
        {3, 80, {"yield"}, 9},
        // The spinning modes sleep through the first half of a short wait.
        {4, 150, {"sleep 75"}, 9},
        {5, 30, {"sleep 15", "yield", "yield"}, 3},
        {6, 150, {"yield", "sleep 75"}, 9},
        {2, 150, {"sleep 150", "yield"}, 2},
    };
    for (const Case& c : cases) {
        ScriptClock clock(step);
        // The socket reads this clock for the whole transfer, so the clock must outlive the call;
        // a new one is installed for each case.
        sock.setTransferClock(&clock);
        sock.waitMode = c.mode;
        auto b = sendBuffer("m" + std::to_string(c.mode), peerAddr);
        EthernetBuffer* list[1] = {b.get()};
        const PicoTime at = PicoTime::fromRaw(kStart + c.aheadUs * kUs);
        // An empty receive list and null sender and extra outputs, so only the send side and its
        // waiting are exercised.
        ASSERT_TRUE(sock.transfer(BufferList(list, 1), &at, BufferList(), nullptr, nullptr));
        EXPECT_EQ(clock.log, c.log) << "mode " << c.mode << " ahead " << c.aheadUs;
        EXPECT_EQ(clock.reads, c.reads) << "mode " << c.mode << " ahead " << c.aheadUs;
        // The clock must be at or past the send time when transfer returns, meaning nothing went
        // out early in scripted time.
        EXPECT_GE(clock.t(), at.value());
        EXPECT_EQ(peerReceived(), std::vector<std::string>{"m" + std::to_string(c.mode)});
    }
    // The last clock dies with the loop, so the socket must not keep pointing to it.
    sock.setTransferClock(nullptr);
}

// A pending buffer: modes 0-3 wait on the socket until the send time, 4-6
// until 500 us before it and spin the rest; every mode but 0 looks once more
// after sending.
TEST_F(Pair, WaitModeSequencesWithAPendingBuffer) {
    // Far enough ahead that modes 4 to 6 still have a wait before their 500 us spin window.
    const uint64_t ahead = 1000 * kUs;
    for (uint32_t mode = 0; mode <= 6; ++mode) {
        // Spinning modes need a nonzero step or their spin would never reach the send time. The
        // waiting modes use 0, so the only thing that moves time is the single wait, which runs
        // out its full time-out and carries the clock just past the send time.
        ScriptClock clock(mode >= 4 ? 100 * kUs : 0);
        sock.setTransferClock(&clock);
        sock.waitMode = mode;
        auto s = sendBuffer("x", peerAddr);
        auto r = receiveBuffer();
        EthernetBuffer* sends[1] = {s.get()};
        EthernetBuffer* recvs[1] = {r.get()};
        const PicoTime at = PicoTime::fromRaw(kStart + ahead);
        ASSERT_TRUE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 1), nullptr, nullptr));
        std::vector<std::string> expect;
        if (mode == 3 || mode == 6) expect.push_back("yield");
        // The time-outs expected from the socket have their lowest raw bit set, so the test sets
        // it too.
        if (mode <= 3) expect.push_back(waitText(ahead | 1));
        if (mode >= 4) expect.push_back(waitText((ahead - UDPV6::kLongSpinWindow) | 1));
        if (mode == 2) expect.push_back("yield");
        if (mode == 5)
            for (int i = 0; i < 5; ++i)
                expect.push_back("yield");
        // This look with time-out 0 comes after the datagram is sent.
        if (mode != 0) expect.push_back(waitText(0));
        EXPECT_EQ(clock.log, expect) << "mode " << mode;
        // Nothing was sent to sock, so the pending buffer must stay empty.
        EXPECT_EQ(r->length, 0u);
        EXPECT_EQ(peerReceived(), std::vector<std::string>{"x"});
    }
    sock.setTransferClock(nullptr);
}

TEST_F(Pair, SendTimeZeroOrPassedSendsAtOnceAndTakesWhatArrived) {
    // A late send never waits, but still takes one datagram that is already
    // there (time-out 0), in every mode; with nothing there the buffer stays empty.
    for (uint32_t mode = 0; mode <= 6; ++mode) {
        // Zero, exactly the clock's time, and one unit before it: all three count as due, since
        // the clock never advances on a reading here (step 0).
        for (uint64_t atValue : {uint64_t{0}, kStart, kStart - 1}) {
            for (bool waiting : {true, false}) {
                ScriptClock clock(0);
                sock.setTransferClock(&clock);
                sock.waitMode = mode;
                if (waiting) peerSends("arrived");
                auto s = sendBuffer("now", peerAddr);
                auto r = receiveBuffer();
                EthernetBuffer* sends[1] = {s.get()};
                EthernetBuffer* recvs[1] = {r.get()};
                const PicoTime at = PicoTime::fromRaw(atValue);
                ASSERT_TRUE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 1), nullptr, nullptr));
                for (const std::string& step : clock.log)
                    EXPECT_EQ(step, waitText(0)) << "mode " << mode << ": nothing but a look";
                // The one zero-time-out look costs 1 us only when it finds the datagram; a look
                // that finds nothing adds its time-out of 0.
                EXPECT_EQ(clock.t() - kStart, waiting ? kUs : 0u)
                    << "mode " << mode << ": no time spent waiting";
                EXPECT_EQ(peerReceived(), std::vector<std::string>{"now"});
                if (waiting)
                    EXPECT_EQ(text(*r), "arrived") << "mode " << mode;
                else
                    EXPECT_EQ(r->length, 0u) << "mode " << mode;
            }
        }
    }
    sock.setTransferClock(nullptr);
}

// Both datagrams are queued before transfer starts, so the first two waits each come back readable
// at once.
TEST_F(Pair, TwoArrivalsFillTwoBuffersAndTheThirdStaysPending) {
    ScriptClock clock(0);
    sock.setTransferClock(&clock);
    sock.waitMode = 1;
    peerSends("one");
    peerSends("two");
    auto s = sendBuffer("go", peerAddr);
    auto r0 = receiveBuffer(), r1 = receiveBuffer(), r2 = receiveBuffer();
    EthernetBuffer* sends[1] = {s.get()};
    EthernetBuffer* recvs[3] = {r0.get(), r1.get(), r2.get()};
    const PicoTime at = PicoTime::fromRaw(kStart + 1000 * kUs);
    IPAddress sender;
    ASSERT_TRUE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 3), &sender, nullptr));
    EXPECT_EQ(text(*r0), "one");
    EXPECT_EQ(text(*r1), "two");
    EXPECT_EQ(r2->length, 0u);
    // Both datagrams came from the peer, so whichever sender is reported must be peerAddr.
    EXPECT_EQ(sender, peerAddr);
    // Three waits while waiting, no poll after sending.
    const std::vector<std::string> expect = {waitText((1000 * kUs) | 1), waitText((999 * kUs) | 1),
                                             waitText((998 * kUs) | 1)};
    EXPECT_EQ(clock.log, expect);
    EXPECT_EQ(peerReceived(), std::vector<std::string>{"go"});
    sock.setTransferClock(nullptr);
}

// The pending pointer skips filled buffers and stops at the end of the list.
TEST_F(Pair, PendingPointerMovesOnlyToEmptyBuffers) {
    ScriptClock clock(0);
    sock.setTransferClock(&clock);
    sock.waitMode = 0;
    auto r0 = receiveBuffer(), r1 = receiveBuffer(), r2 = receiveBuffer();
    // Giving r1 a nonzero length marks it as filled, so the receive step must skip it.
    r1->reserve(5, 0);
    std::memcpy(r1->bytes(), "keep!", 5);
    peerSends("a");
    peerSends("b");
    peerSends("c");
    auto s = sendBuffer("go", peerAddr);
    EthernetBuffer* sends[1] = {s.get()};
    EthernetBuffer* recvs[3] = {r0.get(), r1.get(), r2.get()};
    const PicoTime at = PicoTime::fromRaw(kStart + 500 * kUs);
    ASSERT_TRUE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 3), nullptr, nullptr));
    EXPECT_EQ(text(*r0), "a");
    EXPECT_EQ(text(*r1), "keep!");
    EXPECT_EQ(text(*r2), "b");
    // The list is full: the rest of the wait sleeps and "c" stays queued.
    ASSERT_EQ(clock.log.size(), 3u);
    EXPECT_EQ(clock.log[2], "sleep 498");
    // "c" was never taken by the transfer, so a plain receive afterwards still finds it.
    ASSERT_TRUE(sock.receive(r0.get(), nullptr));
    EXPECT_EQ(text(*r0), "c");
    sock.setTransferClock(nullptr);
}

TEST_F(Pair, FirstBufferFilledAtEntryIsNeverPolled) {
    ScriptClock clock(100 * kUs);
    sock.setTransferClock(&clock);
    sock.waitMode = 4;
    auto r0 = receiveBuffer();
    r0->reserve(3, 0);
    std::memcpy(r0->bytes(), "old", 3);
    auto r1 = receiveBuffer();
    peerSends("new");
    auto s = sendBuffer("go", peerAddr);
    EthernetBuffer* sends[1] = {s.get()};
    EthernetBuffer* recvs[2] = {r0.get(), r1.get()};
    const PicoTime at = PicoTime::fromRaw(kStart + 300 * kUs);
    ASSERT_TRUE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 2), nullptr, nullptr));
    // The wait (the first half, before the spin) receives into the second
    // buffer, then, the list full, sleeps up to the spin; the first buffer
    // keeps what it held.
    EXPECT_EQ(clock.log, (std::vector<std::string>{waitText((150 * kUs) | 1), "sleep 49"}));
    EXPECT_EQ(text(*r0), "old");
    EXPECT_EQ(text(*r1), "new");
    sock.setTransferClock(nullptr);
}

TEST_F(Pair, EmptyDatagramWhileWaitingKeepsTheBufferPending) {
    ScriptClock clock(0);
    sock.setTransferClock(&clock);
    sock.waitMode = 0;
    // An empty datagram ahead of a real one: the same buffer must still be free when "real"
    // arrives.
    peerSends("");
    peerSends("real");
    auto r = receiveBuffer();
    auto s = sendBuffer("go", peerAddr);
    EthernetBuffer* sends[1] = {s.get()};
    EthernetBuffer* recvs[1] = {r.get()};
    const PicoTime at = PicoTime::fromRaw(kStart + 500 * kUs);
    ASSERT_TRUE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 1), nullptr, nullptr));
    EXPECT_EQ(text(*r), "real");
    EXPECT_EQ(peerReceived(), std::vector<std::string>{"go"});
    // receiveOne and receive (no sender) of an empty datagram: nothing arrived, no failure.
    sock.setTransferClock(nullptr);
    peerSends("");
    const PicoTime second = PicoTime::fromSeconds(1);
    // With no transfer clock set, both calls use real time with a one-second limit. An empty
    // datagram must count as success with nothing stored.
    ASSERT_TRUE(sock.receiveOne(r.get(), nullptr, second));
    EXPECT_EQ(r->length, 0u);
    peerSends("");
    EXPECT_TRUE(sock.receive(r.get(), &second));
    EXPECT_EQ(r->length, 0u);
}

TEST_F(Pair, FailedWaitEndsTheTransferBeforeSending) {
    ScriptClock clock(0);
    // Every wait reports 0 without touching the socket, standing in for a failing wait.
    clock.failWaits = true;
    sock.setTransferClock(&clock);
    sock.waitMode = 1;
    auto r = receiveBuffer();
    auto s = sendBuffer("never", peerAddr);
    EthernetBuffer* sends[1] = {s.get()};
    EthernetBuffer* recvs[1] = {r.get()};
    const PicoTime at = PicoTime::fromRaw(kStart + 500 * kUs);
    // The failure comes while waiting for the send time, so the send buffer must never leave.
    EXPECT_FALSE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 1), nullptr, nullptr));
    EXPECT_TRUE(peerReceived().empty());
    sock.setTransferClock(nullptr);
}

TEST_F(Pair, ListGoesToTheFirstBuffersDestination) {
    UDPV6 other;
    ASSERT_TRUE(other.open());
    IPAddress otherAddr = IPAddress::loopback(0);
    ASSERT_TRUE(other.bind(otherAddr));
    // b and c name another destination, yet all three are expected at the peer, since the whole
    // list uses the first buffer's address.
    auto a = sendBuffer("1", peerAddr), b = sendBuffer("2", otherAddr), c = sendBuffer("3", otherAddr);
    EthernetBuffer* sends[3] = {a.get(), b.get(), c.get()};
    ASSERT_TRUE(sock.sendList(BufferList(sends, 3)));
    EXPECT_EQ(peerReceived(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(other.poll(), 1);
    EXPECT_EQ(sock.leadCycles(), 1u);
}

// A list goes out in one batch; a datagram that meets a full send buffer
// takes the one-datagram retry and the rest of the list follows in order; any
// other error ends the list with that error.
TEST_F(Pair, ListAfterAFullBufferGoesOnInOrder) {
    // Both errors are expected to count as a full send buffer.
    for (uint32_t err : {platform::sockerr::WouldBlock, platform::sockerr::NoBuffers}) {
        std::vector<std::unique_ptr<EthernetBuffer>> owned;
        std::vector<EthernetBuffer*> sends;
        for (int i = 0; i < 5; ++i) {
            // Each datagram is i + 1 copies of its own letter, so order and any cut-short datagram
            // show in what the peer gets.
            const std::string text(static_cast<size_t>(i + 1), static_cast<char>('a' + i));
            owned.push_back(sendBuffer(text, peerAddr));
            sends.push_back(owned.back().get());
        }
        // The next two sends fail with err; both are expected to be covered by the one-datagram
        // retry.
        platform::testing::injectSendErrors(err, 2);
        EXPECT_TRUE(sock.sendList(BufferList(sends.data(), sends.size())));
        // Clears the injection so the sends that follow, including the peer's reads, run normally.
        platform::testing::injectSendErrors(0, 0);
        // The retry must leave the socket non-blocking as it was.
        EXPECT_FALSE(sock.isBlocking());
        EXPECT_EQ(peerReceived(), (std::vector<std::string>{"a", "bb", "ccc", "dddd", "eeeee"})) << err;
    }
    auto a = sendBuffer("x", peerAddr), b = sendBuffer("y", peerAddr);
    EthernetBuffer* two[2] = {a.get(), b.get()};
    // One unreachable error on the first datagram must end the list, so "y" is not sent either.
    platform::testing::injectSendErrors(platform::sockerr::HostUnreachable, 1);
    EXPECT_FALSE(sock.sendList(BufferList(two, 2)));
    platform::testing::injectSendErrors(0, 0);
    EXPECT_EQ(sock.lastError(), platform::sockerr::HostUnreachable);
    EXPECT_TRUE(peerReceived().empty());
}

// Each buffer filled while waiting keeps the address it came from.
TEST_F(Pair, EveryReceivedBufferKeepsItsSender) {
    UDPV6 other;
    ASSERT_TRUE(other.open());
    IPAddress otherAddr = IPAddress::loopback(0);
    ASSERT_TRUE(other.bind(otherAddr));
    peerSends("from peer");
    ASSERT_TRUE(other.sendTo(BufferCS_const("from other", 10), sockAddr));
    auto r0 = receiveBuffer(), r1 = receiveBuffer(), r2 = receiveBuffer();
    EthernetBuffer* recvs[3] = {r0.get(), r1.get(), r2.get()};
    auto s = sendBuffer("go", peerAddr);
    EthernetBuffer* sends[1] = {s.get()};
    sock.waitMode = 0;
    // Real clock; 20 ms gives the two already-queued datagrams time to be taken before the send.
    const PicoTime at = PicoTime::add(PicoTime::now(), PicoTime::fromMilliseconds(20));
    IPAddress last;
    ASSERT_TRUE(sock.transfer(BufferList(sends, 1), &at, BufferList(recvs, 3), &last, nullptr));
    IPAddress from0, from1, none;
    ASSERT_TRUE(r0->source(from0));
    ASSERT_TRUE(r1->source(from1));
    // A buffer that received nothing reports no source.
    EXPECT_FALSE(r2->source(none));
    EXPECT_EQ(text(*r0), "from peer");
    EXPECT_EQ(from0, peerAddr);
    EXPECT_EQ(text(*r1), "from other");
    EXPECT_EQ(from1, otherAddr);
    // The sender output holds the address of the last datagram received.
    EXPECT_EQ(last, otherAddr);
}

TEST_F(Pair, ReceiveWithTimeoutZeroOnAnEmptySocket) {
    auto r = receiveBuffer();
    // A default PicoTime is a zero time-out: one look, no waiting.
    const PicoTime zero;
    EXPECT_TRUE(sock.receive(r.get(), &zero));
    // Nothing was queued, so success comes with an empty buffer.
    EXPECT_EQ(r->length, 0u);
}

// Real time: packets leave in order and none before its send time.
TEST_F(Pair, RealSendsLeaveInOrderAndNotEarly) {
    for (uint32_t mode : {0u, 1u, 4u}) {
        sock.waitMode = mode;
        std::vector<std::unique_ptr<EthernetBuffer>> owned;
        std::vector<EthernetBuffer*> sends;
        for (int i = 0; i < 4; ++i) {
            owned.push_back(sendBuffer("p" + std::to_string(i), peerAddr));
            sends.push_back(owned.back().get());
        }
        // Written by the receiver thread, read after the join.
        std::atomic<uint64_t> firstArrival{0};
        std::vector<std::string> got;
        // The receiver starts before transfer so it is already waiting when the first datagram
        // leaves. It stops after four datagrams or after 2 s with nothing.
        std::thread receiver([&] {
            while (got.size() < 4 && peer.waitReadable(PicoTime::fromSeconds(2)) == 2) {
                ByteBuffer b;
                ASSERT_TRUE(peer.Socket::receive(b));
                if (got.empty()) firstArrival = PicoTime::now().value();
                got.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
            }
        });
        // 5 ms ahead on the real clock.
        const PicoTime at = PicoTime::add(PicoTime::now(), PicoTime::fromMilliseconds(5));
        ASSERT_TRUE(
            sock.transfer(BufferList(sends.data(), sends.size()), &at, BufferList(), nullptr, nullptr));
        receiver.join();
        EXPECT_EQ(got, (std::vector<std::string>{"p0", "p1", "p2", "p3"})) << "mode " << mode;
        // Arrival is measured after the receiver wakes, so it can only be later than the send; a
        // result at or after the send time is what the test requires.
        EXPECT_GE(PicoTime::compare(PicoTime::fromRaw(firstArrival.load()), at), 0) << "mode " << mode;
    }
}

TEST(Multicast, JoinIsSeenByAPeerAndOnlyJoinedSocketsGetTheGroup) {
    // Both receivers bind this same port, and the sender sends to it through the group address.
    const uint16_t port = 19642;
    // An ff02 prefix is link-local multicast scope in IPv6, so the group also needs an interface
    // scope.
    const uint16_t g[8] = {0xff02, 0, 0, 0, 0, 0, 0x1, 0x77};
    IPAddress group = IPAddress::fromGroups(g, port);
    // The group is joined on qa, the end that receives.
    group.setScope(nettest::interfaceIndex("qa"));

    UDPV6 joined, notJoined, sender;
    ASSERT_TRUE(joined.open());
    ASSERT_TRUE(notJoined.open());
    ASSERT_TRUE(sender.open());
    // The all-zero address with the fixed port; any2 is a separate copy for the second bind.
    IPAddress any = IPAddress::fromGroups(std::array<uint16_t, 8>{}.data(), port);
    IPAddress any2 = any;
    ASSERT_TRUE(joined.bind(any));
    ASSERT_TRUE(notJoined.bind(any2));
    ASSERT_TRUE(joined.joinMulticast(group));
    IPAddress from = nettest::linkLocal(0xb, "qb");
    ASSERT_TRUE(sender.bind(from));

    IPAddress to = group;
    // Same group, but sent out of qb so it crosses the veth pair to qa.
    to.setScope(nettest::interfaceIndex("qb")); // out of the peer end
    ASSERT_TRUE(sender.sendTo(BufferCS_const("disc", 4), to));
    std::unique_ptr<EthernetBuffer> r(joined.createBuffer(nullptr, 0, false));
    IPAddress who;
    const PicoTime wait = PicoTime::fromSeconds(2);
    ASSERT_TRUE(joined.receiveFrom(r.get(), &who, &wait));
    ASSERT_EQ(r->length, 4u);
    EXPECT_EQ(std::memcmp(r->bytes(), "disc", 4), 0);
    // The sender was bound to linkLocal(0xb, "qb"), so the last group of the reported source must
    // be that value.
    EXPECT_EQ(who.group(7), 0xb);
    // The source's scope is the receiving interface (qa), not the sender's qb.
    EXPECT_EQ(who.scope(), group.scope());
    // The socket that did not join must not see the datagram: 1, not the readable 2, within 100
    // ms.
    EXPECT_EQ(notJoined.waitReadable(PicoTime::fromMilliseconds(100)), 1);
}
