// labels: net root threaded
// The responder on real sockets: a device namespace and a host namespace
// joined by veth pairs, or a namespace with loopback only. Every socket lives
// in a namespace the test made.
#include "TargetTestClient.h"

#include "support/TestHost.h"
#include "support/TestSinkProgram.h"
#include "support/ThreadLevels.h"

#include "quorvel/target/Target.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using QUORVEL::Target;
using qvtest::message;
using qvtest::TargetTestClient;
using qvtest::TestHost;

// Builds fe80::last with the given port. The scope is the interface index that tells the kernel
// which link a link-local address belongs to. So the same fe80::2 is reached through qh0 from the
// host and is local on qd0 in the device.
VORPA::IPAddress linkLocal(uint16_t last, uint32_t scope, uint16_t port = 0) {
    const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, last};
    VORPA::IPAddress a = VORPA::IPAddress::fromGroups(g, port);
    a.setScope(scope);
    return a;
}

// The link-local all-nodes group ff02::1 at the request port, scoped to one interface, so a
// DISCOVER sent here reaches the responders on that link only.
VORPA::IPAddress allNodes(uint32_t scope) {
    const uint16_t g[8] = {0xff02, 0, 0, 0, 0, 0, 0, 1};
    VORPA::IPAddress a = VORPA::IPAddress::fromGroups(g, Target::kRequestPort);
    a.setScope(scope);
    return a;
}

// Polls f every 10 ms for ms / 10 rounds, then calls it once more so a condition that turns true
// at the deadline still counts. With the default 3000 that is 300 tries over roughly three
// seconds, and false comes back only if the final call is false too.
template <typename F> bool eventually(F&& f, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// A sink that records what hosts send to it.
class RecordingSink : public qvtest::TestSinkProgram {
  public:
    using TestSinkProgram::TestSinkProgram;
    // stop() runs here, while the override and the counter still exist; the base destructor runs
    // only after both are gone.
    ~RecordingSink() override { stop(); }
    // Atomic because the test reads it from its own thread through eventually().
    std::atomic<int> datagrams{0};

  protected:
    // Counts every datagram and ignores its bytes and sender.
    void onDatagram(const uint8_t*, size_t, const VORPA::IPAddress&) override { datagrams.fetch_add(1); }
};

// Host fe80::1 on qh0 <-> device fe80::2 on qd0 (and qh1 <-> qd1 with fe80::11 / fe80::12).
class TargetOverVeth : public ::testing::Test {
  protected:
    // Both namespaces share one reason string. If either cannot be made, the test is skipped
    // rather than failed.
    void SetUp() override {
        std::string why;
        hostNs = TestHost::create(&why);
        deviceNs = TestHost::create(&why);
        if (!hostNs || !deviceNs) GTEST_SKIP() << "no test namespaces: " << why;
        // qh0 in the host namespace and qd0 in the device namespace become the two ends of one
        // link; the addresses below go on those ends.
        ASSERT_TRUE(TestHost::link(*hostNs, "qh0", *deviceNs, "qd0"));
        ASSERT_TRUE(hostNs->addAddress("qh0", "fe80::1/64"));
        ASSERT_TRUE(deviceNs->addAddress("qd0", "fe80::2/64"));
        // Each index belongs to its own namespace. hostIndex scopes what the host sends;
        // deviceIndex is what the target opens on and what the device reports as a sender's scope.
        hostIndex = hostNs->interfaceIndex("qh0");
        deviceIndex = deviceNs->interfaceIndex("qd0");
        // The tests read these back: the product id and name in DISCOVER answers, the sink text in
        // the SINK_TEXT answer; synchronisation lets clock samples be kept.
        setup.productId = 0x0102030405060708ull;
        setup.targetName = "veth target";
        setup.sinkText = "sink at [myaddress]";
        setup.synchronisationOn = 1;
    }
    // The sinks go first, each stopping in its destructor, and only then is the target closed;
    // target is null when SetUp skipped.
    void TearDown() override {
        sinks.clear();
        if (target) target->close();
        target.reset();
    }

    // open runs inside the device namespace, so every socket the target makes belongs to it;
    // result() stays 0 while the loop runs.
    void openTarget(uint32_t index) {
        target = std::make_unique<Target>(setup);
        ASSERT_TRUE(deviceNs->runInThread([&] { return target->open(index, false); }));
        EXPECT_EQ(target->result(), 0u);
    }
    // The sink starts inside the device namespace too. The returned reference stays valid when the
    // vector grows, since each sink is its own heap object.
    RecordingSink& addSink(qvtest::TestSinkConfig config) {
        sinks.push_back(std::make_unique<RecordingSink>(config));
        RecordingSink& s = *sinks.back();
        EXPECT_TRUE(deviceNs->runInThread([&] { return s.start(); }));
        return s;
    }
    // The device as the host sees it: fe80::2 with the host's interface as scope.
    VORPA::IPAddress device(uint16_t port = Target::kRequestPort) const {
        return linkLocal(2, hostIndex, port);
    }

    std::unique_ptr<TestHost> hostNs, deviceNs;
    uint32_t hostIndex = 0, deviceIndex = 0;
    QUORVEL::TargetSetup setup;
    std::unique_ptr<Target> target;
    std::vector<std::unique_ptr<RecordingSink>> sinks;
};

// The host's query to the all-nodes group on qh0 gets the DISCOVER answer, flags 1 with the
// product id and the name, sent from fe80::2. Queries the device sends to itself get nothing
// within 200 ms.
TEST_F(TargetOverVeth, AnswersDiscoveryOnTheLinkAndNotItsOwnAddress) {
    openTarget(deviceIndex);
    // An ASSERT inside the lambda ends only the lambda; the device part still runs.
    hostNs->runInThread([&] {
        TargetTestClient client;
        ASSERT_TRUE(client.ok());
        const auto a = client.exchange(message(Target::DISCOVER), allNodes(hostIndex), 1);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->flags(), 1);
        EXPECT_EQ(a->value64(), setup.productId);
        EXPECT_EQ(a->payloadText(), "veth target");
        EXPECT_EQ(a->from, device());
    });
    deviceNs->runInThread([&] {
        TargetTestClient own;
        const auto a =
            own.exchange(message(Target::DISCOVER), linkLocal(2, deviceIndex, Target::kRequestPort), 1,
                         PicoTime::fromMilliseconds(200));
        EXPECT_FALSE(a.has_value()) << "a query from the device's own joined address is not answered";
        const auto b =
            own.exchange(message(Target::DISCOVER), VORPA::IPAddress::loopback(Target::kRequestPort), 1,
                         PicoTime::fromMilliseconds(200));
        EXPECT_FALSE(b.has_value()) << "loopback queries need the loopback flag";
    });
}

// Two sinks register with the running target. The host then reads the listing, each entry, the
// sink text and the status table, and one datagram sent to a listed port must arrive.
TEST_F(TargetOverVeth, RegisteredSinksAreListedAndReachable) {
    openTarget(deviceIndex);
    RecordingSink& one =
        addSink({.sinkNumber = 1, .name = "sink one", .statusPort = 5, .statusText = "idle"});
    RecordingSink& three = addSink({.sinkNumber = 3, .name = "sink three"});
    hostNs->runInThread([&] {
        TargetTestClient client;
        // The registrations reach the responder through its own loop: wait for the listing.
        std::optional<qvtest::Answer> listing;
        ASSERT_TRUE(eventually([&] {
            // Port word 0 asks for the listing, with kind word 0 taken as the default kind.
            // param(0) is the highest registered port, so 3 means both registrations have been
            // taken in.
            listing = client.exchange(message(Target::PORT_REQ, 0, 0, 0, 1), device(), Target::PORT_ANS);
            return listing && listing->param(0) == 3;
        }));
        EXPECT_EQ(listing->param(3), 1);
        const auto bitmap = listing->payload();
        ASSERT_EQ(bitmap.size(), 1024u);
        // Port n is bit n % 8 of byte n / 8: ports 1 and 3 give 0b1010.
        EXPECT_EQ(bitmap[0], (1 << 1) | (1 << 3));

        // Port 1 of kind 1 gives flags 1 when registered, param(2) the port the sink listens on,
        // and its name as payload.
        const auto reg = client.exchange(message(Target::PORT_REQ, 1, 0, 1, 1), device(), Target::PORT_ANS);
        ASSERT_TRUE(reg.has_value());
        EXPECT_EQ(reg->flags(), 1);
        EXPECT_EQ(reg->param(2), one.port());
        EXPECT_EQ(reg->payloadText(), "sink one");
        const auto reg3 = client.exchange(message(Target::PORT_REQ, 3, 0, 1, 1), device(), Target::PORT_ANS);
        ASSERT_TRUE(reg3.has_value());
        EXPECT_EQ(reg3->param(2), three.port());

        // The sink address is the target's address with the registered port.
        ASSERT_TRUE(client.send(message(10), device(one.port())));

        // The configured text comes back as is, placeholder included.
        const auto text = client.exchange(message(Target::SINK_TEXT), device(), 17);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->payloadText(), "sink at [myaddress]");

        // Status port 0 asks for the highest registered status port, here the 5 that sink one
        // registered.
        const auto count =
            client.exchange(message(Target::STATUS_REQ, 0, 0, 0, 1), device(), Target::STATUS_ANS);
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(count->param(0), 5);
        // For entry 5, param(1) 1 marks a sink and param(2) is the sink's port. The payload is an
        // 18-byte address and port followed by the 4 bytes of "idle".
        const auto entry =
            client.exchange(message(Target::STATUS_REQ, 5, 0, 0, 1), device(), Target::STATUS_ANS);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->param(1), 1);
        EXPECT_EQ(entry->param(2), one.port());
        EXPECT_EQ(entry->payload().size(), 18u + 4u);
    });
    EXPECT_TRUE(eventually([&] { return one.datagrams.load() == 1; }));
}

// Only hosts on a port's access list see it in port queries; an empty list leaves the port open to
// everyone.
TEST_F(TargetOverVeth, AccessListLimitsWhoSeesAPort) {
    openTarget(deviceIndex);
    RecordingSink& sink = addSink({.sinkNumber = 2, .name = "private"});
    // Entries are taken only from the device itself, so they go to ::1 from inside the device
    // namespace, and they are not answered, hence send. The words are port 2, lifetime 60 and kind
    // 1; the payload starts with the 16 address bytes.
    auto access = [&](const VORPA::IPAddress& who) {
        deviceNs->runInThread([&] {
            TargetTestClient local;
            uint8_t entry[24] = {};
            std::memcpy(entry, who.bytes(), 16);
            local.send(message(Target::ACCESS_ENTRY, 0, 2, 0, 60, 1, entry, sizeof entry),
                       VORPA::IPAddress::loopback(Target::kRequestPort));
        });
    };
    // True only when port 2 is found and points at the sink.
    auto visible = [&] {
        return hostNs->runInThread([&] {
            TargetTestClient client;
            const auto a = client.exchange(message(Target::PORT_REQ, 2, 0, 1, 1), device(), Target::PORT_ANS);
            return a && a->flags() == 1 && a->param(2) == sink.port();
        });
    };
    // Waiting for the registration first means a hidden port later is due to the list, not to a
    // late registration.
    ASSERT_TRUE(eventually(visible));
    // Listing only fe80::99 hides the port from fe80::1. Scope 0 is enough, since the sender's
    // port and scope do not matter to the list.
    access(linkLocal(0x99, 0));
    EXPECT_TRUE(eventually([&] { return !visible(); }));
    // Adding fe80::1 shows the port to it again while fe80::99 stays listed.
    access(linkLocal(1, 0));
    EXPECT_TRUE(eventually(visible)) << "the host fe80::1 is listed now";
    // NOP_BREAK is answered with code 43 and removes the sender from the access lists.
    hostNs->runInThread([&] {
        TargetTestClient client;
        EXPECT_TRUE(client.exchange(message(Target::NOP_BREAK), device(), 43).has_value());
    });
    EXPECT_FALSE(visible()) << "NOP_BREAK took the host out; fe80::99 is still listed";
}

// A sample from the host, stamped 5 ms ahead of the shared clock, must reach the registered sink
// as a record naming fe80::1 on qd0.
TEST_F(TargetOverVeth, ClockSamplesReachTheRegisteredPrograms) {
    openTarget(deviceIndex);
    RecordingSink& sink = addSink({.sinkNumber = 1});
    // The sample is sent only once sink 1 is listed, so the record has a program to go to.
    ASSERT_TRUE(hostNs->runInThread([&] {
        TargetTestClient client;
        return eventually([&] {
            const auto a = client.exchange(message(Target::PORT_REQ, 1, 0, 1, 1), device(), Target::PORT_ANS);
            return a && a->flags() == 1;
        });
    }));
    const int64_t ahead = 5000000000; // 5 ms
    hostNs->runInThread([&] {
        TargetTestClient client;
        // Both namespaces read the same clock, so the offset the device finds is these 5 ms less
        // the transit time. The 8 bytes go in host byte order.
        const uint64_t hostTime = PicoTime::now().value() + static_cast<uint64_t>(ahead);
        uint8_t bytes[8];
        std::memcpy(bytes, &hostTime, 8);
        // Sequence word 0 marks a restart, which is published at once instead of after a window of
        // samples.
        client.send(message(Target::SYNCHRO, 0, 0, 0, 0, 0, bytes, 8), device());
    });
    ASSERT_TRUE(eventually([&] { return !sink.syncRecords().empty(); }));
    const qvtest::SyncRecord r = sink.syncRecords().front();
    // The record carries the sender's address with port 0 and the scope of the device interface
    // the sample arrived on.
    EXPECT_EQ(r.host, VORPA::IPAddress::fromBytes(linkLocal(1, 0).bytes(), 0, deviceIndex));
    // Transit can only shrink the offset, and records carry odd offsets.
    EXPECT_LE(r.offset, ahead);
    EXPECT_GT(r.offset, ahead - 1000000000000) << "within a second of the sample's offset";
    EXPECT_EQ(r.offset & 1, 1);
}

// Opened without an interface index, the target joins the all-nodes group on each interface by
// itself. A DISCOVER on either link must be answered from that same link.
TEST_F(TargetOverVeth, JoinsEveryInterfaceByItself) {
    ASSERT_TRUE(TestHost::link(*hostNs, "qh1", *deviceNs, "qd1"));
    ASSERT_TRUE(hostNs->addAddress("qh1", "fe80::11/64"));
    ASSERT_TRUE(deviceNs->addAddress("qd1", "fe80::12/64"));
    const uint32_t second = hostNs->interfaceIndex("qh1");
    target = std::make_unique<Target>(setup);
    ASSERT_TRUE(deviceNs->runInThread([&] { return target->open(false); }));
    hostNs->runInThread([&] {
        TargetTestClient client;
        for (uint32_t scope : {hostIndex, second}) {
            // The first join pass comes with the first wake; ask until it has.
            EXPECT_TRUE(eventually([&] {
                const auto a = client.exchange(message(Target::DISCOVER), allNodes(scope), 1,
                                               PicoTime::fromMilliseconds(100));
                // The answer's scope names the host interface it came in on, so it proves the join
                // on that link.
                return a && a->from.scope() == scope;
            })) << "scope "
                << scope;
        }
    });
}

// A 300 ms registration lifetime and a 20 ms loop wait make expiry passes frequent. The sink
// registers once as active, so the registration, and isActive() with it, must lapse; registering
// again restores the registration.
TEST_F(TargetOverVeth, RegistrationsExpireUnlessRefreshed) {
    setup.times.registration = PicoTime::fromMilliseconds(300);
    setup.times.wait = PicoTime::fromMilliseconds(20);
    openTarget(deviceIndex);
    RecordingSink& sink =
        addSink({.sinkNumber = 4, .active = true, .refresh = PicoTime::fromSeconds(1000)}); // registers once
    EXPECT_TRUE(eventually([&] { return target->isActive(); }));
    auto registered = [&] {
        return hostNs->runInThread([&] {
            TargetTestClient client;
            const auto a = client.exchange(message(Target::PORT_REQ, 4, 0, 1, 1), device(), Target::PORT_ANS);
            return a && a->flags() == 1;
        });
    };
    EXPECT_TRUE(eventually([&] { return !registered(); }));
    EXPECT_FALSE(target->isActive());
    // A manual registration, since the 1000 s refresh would not come in time.
    sink.registerNow();
    EXPECT_TRUE(eventually(registered));
}

// Loopback only: no multicast membership, no root needed for the ports.
class TargetOnLoopback : public ::testing::Test {
  protected:
    // loopbackAllowed lets queries from ::1 be answered, commandsAllowed lets COMMAND end the
    // loop, and identityValue is read back through IDENTITY_REQ.
    void SetUp() override {
        std::string why;
        ns = TestHost::create(&why);
        if (!ns) GTEST_SKIP() << "no test namespace: " << why;
        setup.loopbackAllowed = 1;
        setup.commandsAllowed = 1;
        setup.identityValue = 0xABCDEF0123456789ull;
        setup.targetName = "loop";
        // Time-critical loop (a device that keeps clock samples): at the idle
        // level a loaded machine holds its answers past the clients' waits.
        setup.synchronisationOn = 1;
    }
    void TearDown() override {
        if (target) target->close();
        target.reset();
    }
    // Runs f on a thread inside the namespace and hands back its result.
    template <typename F> auto inside(F&& f) { return ns->runInThread(std::forward<F>(f)); }

    std::unique_ptr<TestHost> ns;
    QUORVEL::TargetSetup setup;
    std::unique_ptr<Target> target;
    const VORPA::IPAddress responder = VORPA::IPAddress::loopback(Target::kRequestPort);
};

// The all-ones index selects loopback, which is refused without the flag; result() 1 means nothing
// was opened.
TEST_F(TargetOnLoopback, AllOnesIndexNeedsTheLoopbackFlag) {
    setup.loopbackAllowed = 0;
    target = std::make_unique<Target>(setup);
    EXPECT_FALSE(inside([&] { return target->open(0xFFFFFFFFu, false); }));
    EXPECT_EQ(target->result(), 1u) << "nothing was opened";
}

// Loopback queries are answered. COMMAND 0 is answered and keeps the loop; COMMAND 1 is answered
// and ends it, leaving result() 3 and command() 1.
TEST_F(TargetOnLoopback, ServesLoopbackAndEndsByCommand) {
    target = std::make_unique<Target>(setup);
    ASSERT_TRUE(inside([&] { return target->open(0xFFFFFFFFu, false); }));
    EXPECT_EQ(target->result(), 0u);
    inside([&] {
        TargetTestClient client;
        const auto d = client.exchange(message(Target::DISCOVER), responder, 1);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->payloadText(), "loop");
        const auto id = client.exchange(message(Target::IDENTITY_REQ), responder, Target::IDENTITY_ANS);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->value64(), setup.identityValue);
        // SYNCNAME_SET is answered with code 23 and flags 1.
        const auto name = client.exchange(message(Target::SYNCNAME_SET, 1, 2, 3, 4, "host"), responder, 23);
        ASSERT_TRUE(name.has_value());
        EXPECT_EQ(name->flags(), 1);
        // Odd codes are answers, so code 5 is dropped and nothing comes back.
        EXPECT_FALSE(client.exchange(message(5), responder, -1, PicoTime::fromMilliseconds(100)).has_value());
        const auto zero = client.exchange(message(Target::COMMAND, 0), responder, 37);
        ASSERT_TRUE(zero.has_value());
        EXPECT_EQ(target->result(), 0u);
        const auto one = client.exchange(message(Target::COMMAND, 1), responder, 37);
        ASSERT_TRUE(one.has_value()) << "the answer leaves before the loop ends";
        EXPECT_EQ(one->param(0), 1);
    });
    // The loop ends on its own thread after answering, so the result is polled.
    EXPECT_TRUE(eventually([&] { return target->result() == 3u; }));
    EXPECT_EQ(target->command(), 1);
}

TEST_F(TargetOnLoopback, CloseEndsTheLoopPromptly) {
    // The loop's wait is made a minute long: closing must wake it, not wait it
    // out (a loaded machine may take a while, never the minute).
    setup.times.wait = PicoTime::fromSeconds(60);
    target = std::make_unique<Target>(setup);
    // This overload opens on the loopback address rather than by index.
    ASSERT_TRUE(inside([&] { return target->open(VORPA::IPAddress::loopback(), false); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the loop is in its wait
    const auto start = std::chrono::steady_clock::now();
    target->close();
    // result() 2 marks a loop ended by close().
    EXPECT_EQ(target->result(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// HOST_DEBUG_REQ 1 makes the responder forward lines sent to kLogPort to the requesting client as
// code 41 messages. Each line also goes unchanged to the syslog port, and HOST_DEBUG_REQ 0 stops
// the forwarding.
TEST_F(TargetOnLoopback, ForwardsLogLinesToTheDebugHostAndTheLocalLog) {
    setup.forwardLog = 1;
    target = std::make_unique<Target>(setup);
    ASSERT_TRUE(inside([&] { return target->open(0xFFFFFFFFu, true); }));
    inside([&] {
        TargetTestClient client;
        // Bound to the syslog port, so it receives the local copy.
        TargetTestClient syslog(Target::kSyslogPort);
        ASSERT_TRUE(syslog.ok());
        const auto on = client.exchange(message(Target::HOST_DEBUG_REQ, 1), responder, 41);
        ASSERT_TRUE(on.has_value());
        EXPECT_EQ(on->param(0), 1);
        const std::string line = "<014>Jan 01 00 00 00 localhost hello from the device";
        TargetTestClient program;
        program.send(std::vector<uint8_t>(line.begin(), line.end()),
                     VORPA::IPAddress::loopback(Target::kLogPort));
        // param(0) 2 marks a forwarded line, whose text arrives without the syslog header.
        const auto forwarded = client.receive(41);
        ASSERT_TRUE(forwarded.has_value());
        EXPECT_EQ(forwarded->param(0), 2);
        EXPECT_EQ(forwarded->payloadText(), "hello from the device");
        const auto local = syslog.receive();
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(std::string(local->bytes.begin(), local->bytes.end()), line);

        const auto off = client.exchange(message(Target::HOST_DEBUG_REQ, 0), responder, 41);
        ASSERT_TRUE(off.has_value());
        program.send(std::vector<uint8_t>(line.begin(), line.end()),
                     VORPA::IPAddress::loopback(Target::kLogPort));
        // With forwarding off, the same line gives no code 41 within 200 ms.
        EXPECT_FALSE(client.receive(41, PicoTime::fromMilliseconds(200)).has_value());
    });
}

// The loop thread lowers itself to the idle level unless the device keeps
// clock samples; then it runs ahead of ordinary work (time-critical, or the
// best level allowed, never idle).
TEST_F(TargetOnLoopback, LoopThreadIsIdleUnlessItKeepsClockSamples) {
    // Each round makes a new target and compares thread ids from before open to after the first
    // answer, so only the loop thread is counted.
    for (const uint8_t synchronisation : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(synchronisation != 0 ? "synchronisation on" : "synchronisation off");
        setup.synchronisationOn = synchronisation;
        target = std::make_unique<Target>(setup);
        std::vector<platform::ThreadId> started;
        inside([&] {
            const std::vector<platform::ThreadId> before = platform::processThreadIds();
            ASSERT_TRUE(target->open(0xFFFFFFFFu, false));
            // Once it answered, the loop has set its level.
            TargetTestClient client;
            // The long wait allows for an idle-level loop on a loaded machine.
            ASSERT_TRUE(client.exchange(message(Target::DISCOVER), responder, 1, PicoTime::fromSeconds(10))
                            .has_value());
            started = qvtest::threadsSince(before);
        });
        ASSERT_EQ(started.size(), 1u) << "the loop thread alone";
        EXPECT_EQ(qvtest::idleThreads(started), synchronisation != 0 ? 0 : 1);
        // Closing and resetting before the next round lets that round's thread difference see only
        // its own loop.
        target->close();
        target.reset();
    }
}

// Several hosts at once while a program keeps registering; the accessors are
// read from another thread the whole time.
TEST_F(TargetOnLoopback, ServesClientsHammeringIt) {
    setup.synchronisationOn = 1; // samples from ::1 are dropped, the rest is served
    target = std::make_unique<Target>(setup);
    ASSERT_TRUE(inside([&] { return target->open(0xFFFFFFFFu, true); }));
    // The sink re-registers as active every 5 ms with status port 2, so registrations keep
    // arriving during the queries.
    qvtest::TestSinkProgram sink(
        {.sinkNumber = 1, .active = true, .statusPort = 2, .refresh = PicoTime::fromMilliseconds(5)});
    ASSERT_TRUE(inside([&] { return sink.start(); }));
    std::atomic<bool> done{false};
    std::atomic<uint32_t> reads{0};
    // Reads the three accessors without pause while the loop serves and closes, so they are
    // exercised from a second thread.
    std::thread watcher([&] {
        while (!done.load()) {
            reads.fetch_add(target->result() + target->command() + (target->isActive() ? 1 : 0));
            std::this_thread::yield();
        }
    });
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    // Four clients run 300 rounds each. Starting client c at request c makes the clients send
    // different requests at the same moment.
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            inside([&] {
                TargetTestClient client;
                const std::vector<std::vector<uint8_t>> requests = {
                    message(Target::DISCOVER),
                    message(Target::PORT_REQ, 0, 0, 0, 1),
                    message(Target::PORT_REQ, 1, 0, 1, 1),
                    message(Target::STATUS_REQ, 2),
                    message(Target::SYNCNAME_SET, 0, 0, 0, 0, "h"),
                    message(Target::ECHO_TEST, 0, 1),
                    message(Target::NOP_BREAK),
                    message(4),
                };
                const auto synchro = message(Target::SYNCHRO, 0, 1, 0, 0, "12345678"); // never answered
                for (int i = 0; i < 300; ++i) {
                    const auto& m = requests[static_cast<size_t>(i + c) % requests.size()];
                    // Counts each request answered within 200 ms.
                    if (client.exchange(m, responder, -1, PicoTime::fromMilliseconds(200)))
                        answered.fetch_add(1);
                    // Every tenth round also sends a sample from ::1 without waiting.
                    if (i % 10 == 0) client.send(synchro, responder);
                }
            });
        });
    }
    // The target closes before the watcher stops, so the accessors are also read while close()
    // runs. result() 2 then shows a normal close.
    for (auto& t : clients)
        t.join();
    sink.stop();
    target->close();
    done.store(true);
    watcher.join();
    // More than 1000 of the 1200 requests must be answered.
    EXPECT_GT(answered.load(), 1000);
    EXPECT_EQ(target->result(), 2u);
}

} // namespace
