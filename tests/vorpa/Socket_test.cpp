// labels: net root threaded
#include "net_namespace.h"

#include "platform/testing/faults.h"
#include "vorpa/Socket.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using VORPA::BufferCS_const;
using VORPA::ByteBuffer;
using VORPA::IPAddress;
using VORPA::Socket;

namespace {

// An open, bound datagram socket on [::1] with the chosen port in addr.
void openLoopback(Socket& s, IPAddress& addr, uint32_t kind = Socket::UdpV6) {
    // A fatal assertion here only returns from this helper, and the calling test goes on to its
    // own checks.
    ASSERT_TRUE(s.open(kind));
    // Port 0 lets the system pick the port; bind writes the chosen port back, which is why addr is
    // passed by reference.
    addr = IPAddress::loopback(0);
    ASSERT_TRUE(s.bind(addr));
    ASSERT_NE(addr.port(), 0);
}

} // namespace

TEST(SocketBind, LoopbackPortIsWrittenBackAndNoScopeRecorded) {
    Socket s;
    IPAddress a;
    openLoopback(s, a);
    // A plain loopback bind records no scope, and a new socket starts out blocking.
    EXPECT_EQ(s.scope(), 0u);
    EXPECT_TRUE(s.isOpen());
    EXPECT_TRUE(s.isBlocking());

    Socket scoped;
    ASSERT_TRUE(scoped.open(Socket::UdpV6));
    IPAddress l = IPAddress::loopback(0);
    l.setScope(1); // lo is interface 1 in a fresh namespace
    ASSERT_TRUE(scoped.bind(l));
    // The scope set on the address is recorded by the socket.
    EXPECT_EQ(scoped.scope(), 1u);
}

TEST(SocketBind, LinkLocalRecordsScopeAndReachesThePeerInterface) {
    const IPAddress qa = nettest::linkLocal(0xa, "qa");
    ASSERT_NE(qa.scope(), 0u);
    Socket rx;
    ASSERT_TRUE(rx.open(Socket::UdpV6));
    IPAddress bound = qa;
    // bound is a copy, so the bind can write its port back without changing qa.
    ASSERT_TRUE(rx.bind(bound));
    EXPECT_EQ(rx.scope(), qa.scope());
    EXPECT_NE(bound.port(), 0);

    // Sent from the other end of the veth pair.
    Socket tx;
    ASSERT_TRUE(tx.open(Socket::UdpV6));
    IPAddress from = nettest::linkLocal(0xb, "qb");
    ASSERT_TRUE(tx.bind(from));
    IPAddress to = bound;
    // The destination's scope is set to the sender's own interface, qb, because a link-local
    // address is only reachable through a named interface.
    to.setScope(nettest::interfaceIndex("qb"));
    const char msg[] = "hello";
    ASSERT_TRUE(tx.sendTo(BufferCS_const(msg, 5), to, true));
    // A result of 2 means readable; 1 means nothing arrived within the time, as the set and poll
    // checks elsewhere show.
    ASSERT_EQ(rx.waitReadable(PicoTime::fromSeconds(2)), 2);
    ByteBuffer buf;
    IPAddress sender;
    ASSERT_TRUE(rx.receiveFrom(buf, sender));
    ASSERT_EQ(buf.size(), 5u);
    EXPECT_EQ(std::memcmp(buf.data(), msg, 5), 0);
    // The last 16-bit group carries the host part given to linkLocal for qb.
    EXPECT_EQ(sender.group(7), 0xb);
    EXPECT_EQ(sender.port(), from.port());
    // The sender's address comes back with the scope of the receiving interface, qa, not the
    // sender's own.
    EXPECT_EQ(sender.scope(), qa.scope());
}

TEST(SocketBind, Fe81IsNotLinkLocal) {
    Socket s;
    ASSERT_TRUE(s.open(Socket::UdpV6));
    const uint16_t g[8] = {0xfe81, 0, 0, 0, 0, 0, 0, 1};
    IPAddress a = IPAddress::fromGroups(g);
    a.setScope(5);
    // The scope is not passed on: the system, which sees fe80::/10 as
    // link-local, refuses the bind for want of an interface.
    EXPECT_FALSE(s.bind(a));
    // A failed bind leaves the recorded scope at 0.
    EXPECT_EQ(s.scope(), 0u);
    EXPECT_EQ(s.lastError(), platform::sockerr::Invalid);
}

TEST(SocketReceive, EmptyDatagramIsNothingArrivedOnEveryDatagramReceive) {
    Socket rx, tx;
    IPAddress a, b;
    openLoopback(rx, a);
    openLoopback(tx, b);
    for (int variant = 0; variant < 3; ++variant) {
        ASSERT_TRUE(tx.sendTo(BufferCS_const(nullptr, 0), a, true));
        ASSERT_EQ(rx.waitReadable(PicoTime::fromSeconds(1)), 2);
        ByteBuffer buf;
        // The buffer is given a size of 10 first so the test can show receive resets it to 0.
        buf.setSize(10);
        IPAddress sender;
        // count starts at 99 so that writing 0 into it can be seen.
        size_t count = 99;
        uint8_t room[64];
        switch (variant) {
        case 0:
            EXPECT_TRUE(rx.receive(buf)) << "an empty datagram is no socket failure";
            EXPECT_EQ(buf.size(), 0u);
            break;
        case 1:
            EXPECT_TRUE(rx.receiveFrom(buf, sender));
            EXPECT_EQ(buf.size(), 0u);
            break;
        default:
            EXPECT_TRUE(rx.receiveInto(room, sizeof room, count));
            EXPECT_EQ(count, 0u);
        }
        // poll returns 1 when nothing is waiting, so the empty datagram was taken off the queue,
        // not left behind.
        EXPECT_EQ(rx.poll(), 1) << "the datagram was consumed";
    }
}

TEST(SocketReceive, StreamZeroBytesMeansPeerClosed) {
    Socket listener, client, server;
    IPAddress a;
    ASSERT_TRUE(listener.open(Socket::TcpV6));
    a = IPAddress::loopback(0);
    ASSERT_TRUE(listener.bind(a));
    ASSERT_TRUE(client.open(Socket::TcpV6));
    ASSERT_TRUE(client.connect(a));
    IPAddress peer;
    // 2 means a connection was accepted within the time; the peer address is filled in.
    ASSERT_EQ(listener.acceptWithin(server, peer, PicoTime::fromSeconds(2)), 2);
    EXPECT_TRUE(peer.isLoopback());
    const char msg[] = "abc";
    ASSERT_TRUE(client.sendAll(BufferCS_const(msg, 3)));
    ByteBuffer buf;
    ASSERT_EQ(server.waitReadable(PicoTime::fromSeconds(2)), 2);
    ASSERT_TRUE(server.receive(buf));
    EXPECT_EQ(buf.size(), 3u);
    client.close();
    ASSERT_EQ(server.waitReadable(PicoTime::fromSeconds(2)), 2);
    // Once the peer has closed, the socket reads as readable with zero bytes, and receive reports
    // that as false.
    EXPECT_FALSE(server.receive(buf));
    uint8_t room[8];
    size_t count = 1;
    EXPECT_FALSE(server.receiveInto(room, sizeof room, count));
}

TEST(SocketReceive, OversizeDatagramIsDroppedAsMessageTooLong) {
    Socket rx, tx;
    IPAddress a, b;
    openLoopback(rx, a);
    openLoopback(tx, b);
    // Datagrams longer than 100 bytes are cut short on receipt.
    rx.setPacketSize(100);
    std::vector<uint8_t> big(300, 0x5a);
    // Plain receive and receive with sender: the truncated datagram is not delivered.
    for (int withSender = 0; withSender < 2; ++withSender) {
        ASSERT_TRUE(tx.sendTo(BufferCS_const(big.data(), big.size()), a, true));
        ASSERT_EQ(rx.waitReadable(PicoTime::fromSeconds(1)), 2);
        ByteBuffer buf;
        IPAddress sender;
        // The call still returns true, but the cut-short datagram comes back as an empty buffer
        // with a MessageSize error.
        EXPECT_TRUE(withSender ? rx.receiveFrom(buf, sender) : rx.receive(buf));
        EXPECT_EQ(buf.size(), 0u);
        EXPECT_EQ(platform::socketLastError(), platform::sockerr::MessageSize);
    }
    // A datagram that fits still arrives whole.
    ASSERT_TRUE(tx.sendTo(BufferCS_const(big.data(), 100), a, true));
    ASSERT_EQ(rx.waitReadable(PicoTime::fromSeconds(1)), 2);
    ByteBuffer buf;
    ASSERT_TRUE(rx.receive(buf));
    EXPECT_EQ(buf.size(), 100u);
}

TEST(SocketWait, ShutdownWakesABlockedWait) {
    Socket s;
    IPAddress a;
    openLoopback(s, a);
    std::atomic<int> result{-1};
    // The wait is allowed 20 seconds; returning 2 well before then shows that shutdown woke it.
    std::thread waiter([&] { result = s.waitReadable(PicoTime::fromSeconds(20)); });
    // The pause gives the thread time to enter the wait before shutdown runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.shutdown();
    waiter.join();
    EXPECT_EQ(result.load(), 2);
}

TEST(SocketSet, WaitsOnMoreThan64Sockets) {
    // Seventy sockets, more than 64, in one set.
    constexpr int kCount = 70;
    std::vector<std::unique_ptr<Socket>> sockets;
    std::vector<IPAddress> addrs(kCount);
    VORPA::SocketSet set;
    for (int i = 0; i < kCount; ++i) {
        sockets.push_back(std::make_unique<Socket>());
        openLoopback(*sockets.back(), addrs[i]);
        set.add(*sockets.back());
    }
    EXPECT_EQ(set.size(), static_cast<size_t>(kCount));
    // A zero time polls, and 1 means no socket is ready.
    EXPECT_EQ(set.wait(PicoTime()), 1);
    // Only the last socket in handle order gets a datagram.
    Socket tx;
    IPAddress b;
    openLoopback(tx, b);
    ASSERT_TRUE(tx.sendTo(BufferCS_const("x", 1), addrs[kCount - 1], true));
    ASSERT_EQ(set.wait(PicoTime::fromSeconds(2)), 2);
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(set.isReady(*sockets[i]), i == kCount - 1) << i;

    Socket raw;
    ASSERT_TRUE(raw.open(Socket::RawEthernet));
    // The raw kind has no waitable handle, so the set's size does not change.
    set.add(raw); // no waitable handle: ignored
    EXPECT_EQ(set.size(), static_cast<size_t>(kCount));
}

TEST(SocketWait, HandleAbove1024) {
    // The descriptor limit is raised first so that a handle number of 2000 or more can exist.
    ASSERT_TRUE(platform::raiseDescriptorLimit(4096));
    Socket s;
    IPAddress a;
    openLoopback(s, a);
    const platform::SocketHandle moved =
        platform::socketMoveAbove(static_cast<platform::SocketHandle>(s.handle()), 2000);
    ASSERT_GE(moved, 2000);
    // The socket now uses the moved descriptor, so poll, waitReadable and the set all work on a
    // handle above 1024.
    s.setHandle(static_cast<uintptr_t>(moved));
    VORPA::SocketSet set;
    set.add(s);
    EXPECT_EQ(s.poll(), 1);
    EXPECT_EQ(set.wait(PicoTime()), 1);
    Socket tx;
    IPAddress b;
    openLoopback(tx, b);
    ASSERT_TRUE(tx.sendTo(BufferCS_const("y", 1), a, true));
    EXPECT_EQ(s.waitReadable(PicoTime::fromSeconds(2)), 2);
    EXPECT_EQ(set.wait(PicoTime::fromSeconds(2)), 2);
    EXPECT_TRUE(set.isReady(s));
}

TEST(SocketSend, FullBufferRetryCompletesInBlockingModeAndSwitchesBack) {
    VORPA::UDPV6 rx, tx;
    ASSERT_TRUE(rx.open());
    ASSERT_TRUE(tx.open());
    IPAddress a = IPAddress::loopback(0), b = IPAddress::loopback(0);
    ASSERT_TRUE(rx.bind(a));
    ASSERT_TRUE(tx.bind(b));
    // A UDPV6 socket starts out non-blocking, unlike a plain Socket.
    ASSERT_FALSE(tx.isBlocking());
    for (uint32_t err : {platform::sockerr::NoBuffers, platform::sockerr::WouldBlock}) {
        // Each round makes sends fail with one of the full-buffer errors; sendTo must still
        // succeed and leave the socket non-blocking.
        platform::testing::injectSendErrors(err, 3);
        EXPECT_TRUE(tx.sendTo(BufferCS_const("z", 1), a));
        EXPECT_FALSE(tx.isBlocking()) << "non-blocking again afterwards";
        EXPECT_EQ(rx.waitReadable(PicoTime::fromSeconds(1)), 2);
        ByteBuffer buf;
        ASSERT_TRUE(rx.Socket::receive(buf));
        EXPECT_EQ(buf.size(), 1u);
    }
    // Without the retry flag the first full buffer is a failure.
    platform::testing::injectSendErrors(platform::sockerr::WouldBlock, 1);
    // Calling Socket::sendTo directly with the retry flag false means the first WouldBlock is
    // returned as a failure.
    EXPECT_FALSE(tx.Socket::sendTo(BufferCS_const("z", 1), a, false));
    EXPECT_EQ(tx.lastError(), platform::sockerr::WouldBlock);
    // Turns off error injection so it cannot affect later sends.
    platform::testing::injectSendErrors(0, 0);
}

TEST(SocketSend, PersistentNoBuffersFailsWithinTheBounds) {
    VORPA::SendRetryLimits limits;
    limits.maxTries = 20;
    limits.maxMicroseconds = 200000;
    limits.noBuffersPauseMicroseconds = 10;
    VORPA::UDPV6 tx;
    // Tight bounds: at most 20 tries, 0.2 seconds in total and a 10-microsecond pause after each
    // NoBuffers.
    tx.setSendRetryLimits(limits);
    ASSERT_TRUE(tx.open());
    // The bounds are the socket's own: another keeps the defaults.
    const VORPA::UDPV6 other;
    EXPECT_EQ(other.sendRetryLimits().maxTries, VORPA::SendRetryLimits{}.maxTries);
    // A count of ~0u keeps NoBuffers failing for every send, so only the retry bounds can end the
    // loop.
    platform::testing::injectSendErrors(platform::sockerr::NoBuffers, ~0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tx.sendTo(BufferCS_const("z", 1), IPAddress::loopback(9)));
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(tx.lastError(), platform::sockerr::NoBuffers);
    // Even after a failed retry loop, the socket is back in non-blocking mode.
    EXPECT_FALSE(tx.isBlocking());
    EXPECT_LT(spent, std::chrono::seconds(5)); // bounded, not a timing figure
    // An error other than a full buffer fails at once.
    platform::testing::injectSendErrors(platform::sockerr::HostUnreachable, 1);
    // HostUnreachable is not a full-buffer error, so the send fails without retrying.
    EXPECT_FALSE(tx.sendTo(BufferCS_const("z", 1), IPAddress::loopback(9)));
    EXPECT_EQ(tx.lastError(), platform::sockerr::HostUnreachable);
    platform::testing::injectSendErrors(0, 0);
}

TEST(SocketRaw, KindSixCreatesNoSocket) {
    Socket s;
    ASSERT_TRUE(s.open(Socket::RawEthernet));
    EXPECT_TRUE(s.isOpen());
    // The raw kind opens without creating a system socket, so it has no raw port.
    EXPECT_EQ(s.rawPort(), nullptr);
    s.close(); // nothing to close
    // Kind 7 is refused.
    EXPECT_FALSE(s.open(7));
}
