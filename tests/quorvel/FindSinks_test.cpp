// labels: net root slow
// Sink listing, port registration, findTarget and the status entries against
// fake targets on the loopback address of a namespace of the test's own.
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"

#include "support/FakeTarget.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using QUORVEL::DiscoveryMap;
using QUORVEL::Find;
using QUORVEL::FindConfig;
using QUORVEL::TargetMap;

const VORPA::IPAddress kTarget = VORPA::IPAddress::loopback(19642);

struct SinkRun {
    TargetMap sinks;
    bool result = false;
    int queries = 0; // port requests (queries and registrations)
    int channels = 0;
    int nopBreaks = 0;
};

// A client whose tries are long: only the tests of silent targets set short ones.
FindConfig patient() {
    FindConfig config;
    config.times.answer = PicoTime::fromSeconds(10);
    return config;
}

// One target on ::1 with these knobs, listed with findSinks.
SinkRun listSinks(const fake::Knobs& knobs, FindConfig config = patient(),
                  uint32_t flags = Find::kDriverFlags) {
    SinkRun run;
    std::string why;
    auto host = qvtest::TestHost::create(&why);
    if (!host) {
        ADD_FAILURE() << why;
        return run;
    }
    host->runInThread([&] {
        fake::FakeTarget target(knobs, {});
        ASSERT_TRUE(target.ok());
        config.loopback = 1;
        Find find(config);
        ASSERT_TRUE(find.openAll());
        DiscoveryMap discovered;
        discovered[kTarget] = {0x77, "fake name"};
        run.result = find.findSinks(discovered, run.sinks, flags);
        run.queries = target.count(2);
        run.channels = target.count(74);
        run.nopBreaks = target.count(42);
    });
    return run;
}

std::vector<uint8_t> bitmapPayload(size_t size, const std::vector<int>& ports) {
    std::vector<uint8_t> p(size, 0);
    for (int n : ports)
        p[n >> 3] |= static_cast<uint8_t>(1 << (n & 7));
    return p;
}

fake::Knobs sinkKnobs(uint16_t count, std::vector<uint8_t> payload) {
    fake::Knobs k;
    k.portCount = count;
    k.portPayload = std::move(payload);
    k.sinkPort = [](uint16_t n) { return static_cast<uint16_t>(20000 + n); };
    k.sinkText = "sink at [myaddress]:1 and [myaddress]";
    return k;
}

VORPA::IPAddress sink(uint16_t n) {
    return VORPA::IPAddress::loopback(static_cast<uint16_t>(20000 + n));
}

// The fake targets answer every request at once: a try that a busy machine
// answered late would be asked again (the requests are counted) or given up
// (a sink missing), so only a hang may run out the answer time here. Cases
// of silent targets set their own.
class FindSinks : public ::testing::Test {};

// A 1,024-byte query answer restricts registration to the ports of its bitmap;
// each sink gets its entry with every field, both flagged as several sinks.
TEST_F(FindSinks, BitmapSelectsPorts) {
    const SinkRun run = listSinks(sinkKnobs(8, bitmapPayload(1024, {2, 5})));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.queries, 1 + 2);
    EXPECT_EQ(run.channels, 2);
    ASSERT_EQ(run.sinks.size(), 2u);
    for (uint16_t n : {2, 5}) {
        ASSERT_TRUE(run.sinks.count(sink(n)));
        const QUORVEL::TargetInfo& info = run.sinks.at(sink(n));
        EXPECT_EQ(info.productId, 0x77u);
        EXPECT_EQ(info.sinkNumber, n);
        EXPECT_EQ(info.targetVersion, 1);
        EXPECT_EQ(info.targetName, "fake name");
        EXPECT_EQ(info.sinkText, "sink at [::1]:1 and [myaddress]"); // only the first placeholder
        EXPECT_EQ(info.targetAddress, kTarget);
        EXPECT_EQ(info.registrationText, "reg " + std::to_string(n));
        EXPECT_EQ(info.severalSinks, 1);
        EXPECT_EQ(info.channelWords, (std::array<uint16_t, 4>{11, 12, 13, 14}));
    }
}

// Payload sizes and counts: only exactly 1,024 bytes carry a bitmap, and from
// 4,096 ports on the bitmap is ignored.
TEST_F(FindSinks, PayloadSizesAndLargeCounts) {
    struct Case {
        size_t payload;
        uint16_t count;
        int registrations;
    } cases[] = {{0, 3, 3},    {512, 3, 3},     {1023, 3, 3},      {1025, 3, 3},
                 {1024, 3, 1}, {1024, 4095, 1}, {1024, 4096, 4096}};
    for (const Case& c : cases) {
        fake::Knobs k = sinkKnobs(
            c.count, bitmapPayload(c.payload, c.payload >= 512 ? std::vector<int>{1} : std::vector<int>{}));
        k.sinkPort = [](uint16_t n) { return n == 1 ? uint16_t{20001} : uint16_t{0}; };
        const SinkRun run = listSinks(k);
        EXPECT_TRUE(run.result);
        EXPECT_EQ(run.queries, 1 + c.registrations) << c.payload << " " << c.count;
        ASSERT_EQ(run.sinks.size(), 1u);
        EXPECT_EQ(run.sinks.begin()->second.severalSinks, 0); // one sink only
    }
}

// A count of 65,535 (the largest the word holds) ends after the last port.
TEST_F(FindSinks, LargestCountEnds) {
    fake::Knobs k = sinkKnobs(0xFFFF, {});
    k.sinkPort = [](uint16_t n) { return n == 0xFFFF ? uint16_t{20000} : uint16_t{0}; };
    const SinkRun run = listSinks(k);
    EXPECT_TRUE(run.result);
    EXPECT_GE(run.queries, 1 + 0xFFFF); // a retried exchange under load counts twice
    ASSERT_EQ(run.sinks.size(), 1u);
    EXPECT_EQ(run.sinks.begin()->second.sinkNumber, 0xFFFF);
}

// Kinds: a target with kinds is asked again for kind 1; a non-zero even kind
// has no ports of kind 1.
TEST_F(FindSinks, KindsOfTheQuery) {
    struct Case {
        uint16_t first, second;
        int queries;
        size_t sinks;
    } cases[] = {{0, 0, 1 + 2, 2}, {1, 1, 2 + 2, 2}, {1, 3, 2 + 2, 2}, {1, 2, 2, 0}, {4, 6, 2, 0}};
    for (const Case& c : cases) {
        fake::Knobs k = sinkKnobs(2, {});
        k.firstKind = c.first;
        k.secondKind = c.second;
        const SinkRun run = listSinks(k);
        EXPECT_TRUE(run.result);
        EXPECT_EQ(run.queries, c.queries) << c.first << " " << c.second;
        EXPECT_EQ(run.sinks.size(), c.sinks);
    }
}

// Protocol versions: a newer target's ports are skipped, unless the client's
// version is 0.
TEST_F(FindSinks, ProtocolVersions) {
    struct Case {
        uint16_t target;
        uint64_t client;
        size_t sinks;
    } cases[] = {{1, 1, 2}, {2, 1, 0}, {2, 0, 2}, {2, 0x10002, 2}, {3, 0x10002, 0}};
    for (const Case& c : cases) {
        fake::Knobs k = sinkKnobs(2, {});
        k.version = c.target;
        FindConfig config = patient();
        config.protocolVersion = c.client;
        const SinkRun run = listSinks(k, config);
        EXPECT_TRUE(run.result);
        EXPECT_EQ(run.sinks.size(), c.sinks) << c.target << " " << c.client;
        EXPECT_EQ(run.channels, static_cast<int>(c.sinks)); // no channel request for a skipped port
    }
}

// A port without a sink (p2 = 0) makes no entry and the scan goes on; a
// silent target gives nothing and no failure.
TEST_F(FindSinks, MissingSinksAndSilentTarget) {
    fake::Knobs k = sinkKnobs(3, {});
    k.sinkPort = [](uint16_t n) { return n == 2 ? uint16_t{0} : static_cast<uint16_t>(20000 + n); };
    SinkRun run = listSinks(k);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.sinks.size(), 2u);
    EXPECT_FALSE(run.sinks.count(sink(2)));

    FindConfig quick;
    quick.times.answer = PicoTime::fromMilliseconds(5);
    k.silent = true;
    run = listSinks(k, quick);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(run.sinks.empty());
    EXPECT_EQ(run.queries, 3); // one query, three tries
}

// A target that answers every registration after the try's time-out but
// within the next try, as the driver's client lists it: the late answer to one
// port's first try is still on its way when the next port is registered, and
// it names no port. Every sink must come out under its own port number: sink
// n at the UDP port registration n gave, each port number once, none missing.
// Ports without a sink between sinks show a "no sink" answer taken for the
// next port (that sink missing) as well as a sink taken for a port without one.
TEST_F(FindSinks, LateRegistrationsKeepEachSinkWithItsPort) {
    struct Case {
        const char* name;
        uint16_t ports;
        std::function<uint16_t(uint16_t)> sinkPort;
    };
    const Case cases[] = {
        {"every port a sink", 6, [](uint16_t n) { return static_cast<uint16_t>(20000 + n); }},
        {"every other port without a sink", 8,
         [](uint16_t n) { return n % 2 == 0 ? uint16_t{0} : static_cast<uint16_t>(20000 + n); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The protocol's tries, each answer a third of a try later than its
        // time-out: every registration is answered within its second try, and
        // the answer to its first try's repeat comes while the next port is
        // asked.
        const FindConfig protocols;
        const uint64_t tryMs = protocols.times.answer.toMilliseconds();
        fake::Knobs k = sinkKnobs(c.ports, {});
        k.sinkPort = c.sinkPort;
        k.registrationLateMs = static_cast<uint32_t>(tryMs * 4 / 3);
        const SinkRun run = listSinks(k, protocols);
        ASSERT_TRUE(run.result);
        std::map<uint16_t, int> listed;
        for (const auto& [address, info] : run.sinks) {
            ++listed[info.sinkNumber];
            EXPECT_EQ(address.hostPort(), c.sinkPort(info.sinkNumber))
                << "sink " << info.sinkNumber << " recorded at port " << address.hostPort();
            EXPECT_EQ(info.registrationText, "reg " + std::to_string(info.sinkNumber));
        }
        for (const auto& [number, times] : listed)
            EXPECT_EQ(times, 1) << "port " << number << " listed " << times << " times";
        for (uint16_t n = 1; n <= c.ports; ++n) {
            if (c.sinkPort(n) != 0) {
                EXPECT_EQ(listed.count(n), 1u) << "sink " << n << " missing";
            }
        }
    }
}

// NOP_BREAK before every port request (answered 43, which never counts, so
// each costs its three tries).
TEST_F(FindSinks, NopBreakBeforeEachRequest) {
    FindConfig config;
    config.times.answer = PicoTime::fromMilliseconds(5);
    config.nopBreak = 1;
    const SinkRun run = listSinks(sinkKnobs(2, {}), config);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.sinks.size(), 2u);
    EXPECT_EQ(run.nopBreaks, 3 * (1 + 2));
}

// The flags form: kind and where the port number goes.
TEST_F(FindSinks, FlagsForm) {
    fake::Knobs k = sinkKnobs(2, {});
    k.firstKind = 6;
    k.secondKind = 6;
    EXPECT_EQ(listSinks(k, patient(), Find::kFlagKind2 | Find::kFlagPortInP0).sinks.size(), 2u);
    const SinkRun four = listSinks(k, patient(), Find::kFlagKind4 | Find::kFlagPortInP0);
    EXPECT_EQ(four.sinks.size(), 2u);
    EXPECT_EQ(four.channels, 0); // kind 4 skips the channel request
    EXPECT_EQ(listSinks(k, patient(), Find::kFlagKind1 | Find::kFlagPortInP0).sinks.size(), 0u); // even kind
    EXPECT_EQ(listSinks(k, patient(), Find::kFlagKind2).sinks.size(), 0u); // no bit 3: no ports scanned
}

// findTarget: registers the configured sink over the loopback entry, then
// reads name and sink text; a missing sink gives the all-zero address.
TEST_F(FindSinks, FindTargetOnLoopback) {
    std::string why;
    auto host = qvtest::TestHost::create(&why);
    if (!host) GTEST_SKIP() << why;
    host->runInThread([&] {
        fake::Knobs k = sinkKnobs(4, {});
        k.sinkPort = [](uint16_t n) { return n == 3 ? uint16_t{20003} : uint16_t{0}; };
        fake::FakeTarget target(k, {});
        ASSERT_TRUE(target.ok());
        FindConfig config = patient();
        config.loopback = 1;
        Find find(config);
        ASSERT_TRUE(find.openAll());
        VORPA::IPAddress sinkAddress;
        QUORVEL::TargetInfo info;
        ASSERT_TRUE(find.findTarget(VORPA::IPAddress::loopback(1), 3, sinkAddress, info));
        EXPECT_EQ(sinkAddress, sink(3));
        EXPECT_EQ(info.sinkNumber, 3);
        EXPECT_EQ(info.targetAddress, kTarget);
        EXPECT_EQ(info.targetName, "fake");
        EXPECT_EQ(info.sinkText, "sink at [::1]:1 and [myaddress]");
        EXPECT_EQ(info.channelWords, (std::array<uint16_t, 4>{11, 12, 13, 14}));
        EXPECT_EQ(info.productId, 0u);
        EXPECT_EQ(target.count(22), 0); // no name registration
        ASSERT_TRUE(find.findTarget(VORPA::IPAddress::loopback(), 2, sinkAddress, info));
        EXPECT_TRUE(sinkAddress.isNull());
    });
}

VORPA::IPAddress peerAt(const char* text, uint16_t port) {
    VORPA::IPAddress a = VORPA::IPAddress::loopback(port);
    EXPECT_TRUE(a.parseV6(text));
    return a;
}

// Status entries: count, each entry's record and text, a newer version skipped,
// and the chain from a sink outward along its control endpoints.
TEST_F(FindSinks, StatusEntriesAndChain) {
    std::string why;
    auto host = qvtest::TestHost::create(&why);
    if (!host) GTEST_SKIP() << why;
    host->runInThread([&] {
        fake::Knobs k;
        // 1: a sink whose loopback peer port is 5000; 2: a control endpoint
        // connected to entry 1 (peer = the target itself, port = status number 1);
        // 3: a control endpoint connected to entry 2; 4: a sink of another program.
        k.status = {{1, 30001, peerAt("::1", 5000), "sink one"},
                    {0, 30002, peerAt("::1", 0), "ctl two"},
                    {0, 30003, peerAt("::1", 0), "ctl three"},
                    {1, 30004, peerAt("::1", 6000), "sink four"}};
        fake::FakeTarget target(k, {});
        ASSERT_TRUE(target.ok());
        FindConfig config = patient();
        config.loopback = 1;
        Find find(config);
        ASSERT_TRUE(find.openAll());
        uint16_t count = 0;
        ASSERT_TRUE(find.getStatusCount(kTarget, count));
        EXPECT_EQ(count, 4);
        VORPA::IPAddress statusAddress;
        uint16_t version = 0, kind = 9;
        std::string text;
        QUORVEL::StatusRecord record;
        ASSERT_TRUE(find.getStatusEntry(kTarget, 1, statusAddress, version, text, record, kind));
        EXPECT_EQ(statusAddress, VORPA::IPAddress::loopback(30001));
        EXPECT_EQ(text, "sink one");
        EXPECT_EQ(kind, 1);
        ASSERT_TRUE(find.getStatusEntry(kTarget, 9, statusAddress, version, text, record, kind));
        EXPECT_TRUE(statusAddress.isNull()); // no data

        DiscoveryMap discovered;
        discovered[kTarget] = {5, "fake"};
        QUORVEL::StatusMap status;
        ASSERT_TRUE(find.getStatus(discovered, status));
        ASSERT_EQ(status.size(), 4u);
        const QUORVEL::StatusInfo& one = status.at(VORPA::IPAddress::loopback(30001));
        EXPECT_EQ(one.peer, VORPA::IPAddress::loopback(5000));
        EXPECT_EQ(one.statusNumber, 1);
        EXPECT_EQ(one.productId, 5u);
        EXPECT_EQ(one.statusText, "sink one");
        EXPECT_TRUE(Find::hasOtherPort(status, VORPA::IPAddress::loopback(30009)));
        EXPECT_FALSE(Find::hasOtherPort(status, peerAt("fe80::1", 30001)));
    });
}

// A target that announces more status entries than a device has, or sends
// each one late: the read stops at the count bound or when the budget ends,
// succeeds with what it read, and says what it left.
TEST_F(FindSinks, StatusCountAndTimeAreBounded) {
    struct Case {
        const char* name;
        uint16_t announced;
        uint32_t lateMs;
        bool late;
    };
    const Case cases[] = {
        {"65,534 entries announced", 0xFFFE, 0, false},
        {"400 entries, each 25 ms late", 400, 25, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto host = qvtest::TestHost::create(&why);
        if (!host) GTEST_SKIP() << why;
        QUORVEL::ProtocolTimes times;
        times.answer = PicoTime::fromMilliseconds(60);
        // The count case must not end on time, the late one must.
        times.findWhole = PicoTime::fromMilliseconds(c.late ? 300 : 60000);
        host->runInThread([&] {
            fake::Knobs k;
            k.statusCount = c.announced;
            k.statusLateMs = c.lateMs;
            fake::FakeTarget target(k, {});
            ASSERT_TRUE(target.ok());
            FindConfig config;
            config.times = times;
            config.loopback = 1;
            config.build = QUORVEL::FindBuild::Configuration;
            Find find(config);
            ASSERT_TRUE(find.openAll());
            DiscoveryMap discovered;
            discovered[kTarget] = {5, "fake"};
            QUORVEL::StatusMap status;
            EXPECT_TRUE(find.getStatus(discovered, status));
            const QUORVEL::FindCut& cut = find.findCut();
            EXPECT_TRUE(cut.statusCut());
            EXPECT_EQ(cut.statusLate, c.late);
            EXPECT_EQ(cut.statusAnnounced, c.announced);
            if (c.late)
                EXPECT_LT(cut.statusRead, 400u);
            else
                EXPECT_EQ(cut.statusRead, Find::kMaxStatusEntries);
            // The count request and one exchange per entry read, no more.
            const uint64_t asked = static_cast<uint64_t>(target.count(56));
            EXPECT_GE(asked, 1 + cut.statusRead);
            EXPECT_LE(asked, 3 * (1 + cut.statusRead));
        });
    }
}

// listStatus on a map built by hand: the chain reads from the sink outward.
TEST(FindStatusChain, ChainFromSinkOutward) {
    const VORPA::IPAddress target = peerAt("fe80::b", 19642);
    auto at = [](uint16_t port) {
        VORPA::IPAddress a = peerAt("fe80::b", port);
        a.setScope(7);
        return a;
    };
    VORPA::IPAddress t = target;
    t.setScope(7);
    QUORVEL::StatusMap map;
    auto entry = [](uint16_t number, uint16_t kind, VORPA::IPAddress peer) {
        QUORVEL::StatusInfo i;
        i.statusNumber = number;
        i.kind = kind;
        i.peer = peer;
        return i;
    };
    map[at(30001)] = entry(1, 1, VORPA::IPAddress::loopback(5000)); // the sink
    map[at(30002)] = entry(2, 0, peerAt("fe80::b", 1));             // behind entry 1
    map[at(30003)] = entry(3, 0, peerAt("fe80::b", 2));             // behind entry 2
    map[at(30004)] = entry(4, 1, VORPA::IPAddress::loopback(6000)); // another sink
    map[at(30005)] = entry(5, 2, VORPA::IPAddress::loopback(5000)); // a control port, not a sink
    QUORVEL::StatusLinkList list;
    Find::listStatus(t, 5000, true, map, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].statusAddress, at(30001));
    EXPECT_EQ(list[1].statusAddress, at(30002));
    EXPECT_EQ(list[2].statusAddress, at(30003));
    EXPECT_EQ(list[0].lastInChain, 0);
    EXPECT_EQ(list[1].lastInChain, 0);
    EXPECT_EQ(list[2].lastInChain, 1);
    EXPECT_EQ(Find::findLink(list, at(30002)), list.begin() + 1);
    EXPECT_EQ(Find::findLink(list, at(30009)), list.end());
    Find::listStatus(t, 5000, false, map, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].statusAddress, at(30005));
}

} // namespace
