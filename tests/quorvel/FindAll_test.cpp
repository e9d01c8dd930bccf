// labels: net root threaded slow
// Discovery that serves every answering target side by side: silent peers on
// the link (below and above a device, many addresses, one address from many
// ports) never keep a device that answers from being listed with its sinks;
// results come out as each target ends; a slow peer is held to its own bound;
// only a flood beyond the served bound is cut, and said so.
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"

#include "support/CrowdedLan.h"
#include "support/FakeTarget.h"
#include "support/ManyPortAnswerer.h"
#include "support/TestHost.h"

#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using QUORVEL::Find;
using QUORVEL::FindAllResult;
using QUORVEL::FindConfig;
using QUORVEL::FoundTarget;

class FindAll : public ::testing::Test {};

// A device with one sink, port 20001, named after its place.
fake::Knobs deviceKnobs(const std::string& name) {
    fake::Knobs k;
    k.name = name;
    k.portCount = 1;
    k.sinkPort = [](uint16_t n) { return static_cast<uint16_t>(20000 + n); };
    k.sinkText = "sink of " + name;
    return k;
}

FindConfig configurationProgram(const QUORVEL::ProtocolTimes& times = {}) {
    FindConfig config;
    config.times = times;
    config.ownProductId = 0;
    config.clientName = "configure";
    config.build = QUORVEL::FindBuild::Configuration;
    return config;
}

// findAll in host h with ::1 taken part (no product filter); its cut.
QUORVEL::FindCut findOnLoopback(qvtest::TestHost& h, const QUORVEL::FindAllRequest& request,
                                FindAllResult& all,
                                const QUORVEL::FoundTargetCallback& each = QUORVEL::FoundTargetCallback(),
                                const QUORVEL::ProtocolTimes& times = {}) {
    QUORVEL::FindCut cut;
    h.runInThread([&] {
        FindConfig config;
        config.loopback = 1;
        config.ownProductId = 0;
        config.times = times;
        Find find(config);
        ASSERT_TRUE(find.openAll());
        EXPECT_TRUE(find.findAll(all, request, each));
        cut = find.findCut();
    });
    return cut;
}

// Every device is listed with its sink and reported once, complete, whatever
// answers discovery beside it and stays silent; the first case's device is
// reported before the silent peer, whose tries take far longer.
TEST_F(FindAll, SilentPeersNeverHideADevice) {
    struct Case {
        const char* name;
        std::vector<std::string> silent;
        size_t portsEach;
        std::vector<std::string> devices;
    };
    const Case cases[] = {
        {"one silent address below the device", {"fe80::1"}, 1, {"fe80::2"}},
        {"one silent address above the device", {"fe80::9"}, 1, {"fe80::2"}},
        {"four silent addresses", {"fe80::1", "fe80::2", "fe80::3", "fe80::4"}, 1, {"fe80::5"}},
        {"one address from eight ports below five devices",
         {"fe80::1"},
         8,
         {"fe80::2", "fe80::3", "fe80::4", "fe80::5", "fe80::6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::CrowdedLan crowd;
        const std::string why = crowd.make(c.silent, c.portsEach, c.devices);
        if (why == "no namespace") GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        std::vector<std::unique_ptr<fake::FakeTarget>> fakes;
        for (size_t j = 0; j < c.devices.size(); ++j) {
            qvtest::LanTarget& t = crowd.device(j);
            const uint32_t index = t.index;
            fakes.push_back(t.host->runInThread([&] {
                return std::make_unique<fake::FakeTarget>(deviceKnobs("device " + c.devices[j]),
                                                          std::vector<uint32_t>{index});
            }));
            ASSERT_TRUE(fakes.back()->ok());
        }
        FindAllResult all;
        std::vector<FoundTarget> reported;
        QUORVEL::FindCut cut;
        crowd.client().runInThread([&] {
            Find find(configurationProgram());
            ASSERT_TRUE(find.openAll());
            EXPECT_TRUE(find.findAll(all, QUORVEL::FindAllRequest(),
                                     [&](const FoundTarget& t) { reported.push_back(t); }));
            cut = find.findCut();
        });
        const size_t silentSenders = c.silent.size() * c.portsEach;
        EXPECT_EQ(cut.answers, silentSenders + c.devices.size());
        EXPECT_FALSE(cut.answersCut());
        EXPECT_FALSE(cut.targetsCut());
        EXPECT_EQ(reported.size(), silentSenders + c.devices.size());
        EXPECT_EQ(all.targets.size(), reported.size());
        EXPECT_EQ(all.sinks.size(), c.devices.size());
        for (size_t j = 0; j < c.devices.size(); ++j) {
            const VORPA::IPAddress device = crowd.device(j).address;
            VORPA::IPAddress sink = device;
            sink.setHostPort(20001);
            EXPECT_EQ(all.sinks.count(sink), 1u) << c.devices[j];
            if (all.sinks.count(sink) != 1) continue;
            const QUORVEL::TargetInfo& info = all.sinks.at(sink);
            EXPECT_EQ(info.targetName, "device " + c.devices[j]);
            EXPECT_EQ(info.sinkText, "sink of device " + c.devices[j]);
            EXPECT_EQ(info.targetAddress, device);
            size_t seen = 0;
            for (const FoundTarget& t : reported) {
                if (t.address != device) continue;
                ++seen;
                EXPECT_FALSE(t.cut);
                EXPECT_EQ(t.sinks.size(), 1u);
            }
            EXPECT_EQ(seen, 1u) << c.devices[j];
            // The port query and one registration (a try lost under load is asked again).
            EXPECT_GE(fakes[j]->count(2), 2);
            EXPECT_LE(fakes[j]->count(2), 2 * 3);
        }
        if (c.silent.size() == 1 && c.portsEach == 1) {
            ASSERT_FALSE(reported.empty());
            EXPECT_EQ(reported.front().address, crowd.device(0).address) << "the device comes out first";
        }
        // Each silent sender got its name's three tries, once.
        const int named = static_cast<int>(3 * silentSenders);
        EXPECT_EQ(crowd.silent()->waitCount(22, named), named);
    }
}

// 1,000 silent addresses (one port each), all sorting below a device, in the
// configuration program's build: every sender is heard and asked its name,
// the device, which answers as a target does, is served and reported first,
// and nothing is cut in address order.
TEST_F(FindAll, ThousandSilentAddressesBelowADeviceCutNothingInAddressOrder) {
    constexpr int kSilent = 1000;
    ASSERT_TRUE(platform::raiseDescriptorLimit(4 * kSilent));
    std::vector<std::string> silent;
    for (int i = 1; i <= kSilent; ++i) {
        char text[40];
        std::snprintf(text, sizeof text, "fe80::1:%x", i);
        silent.push_back(text);
    }
    qvtest::CrowdedLan crowd;
    const std::string why = crowd.make(silent, 1, {"fe80::2:1"});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    qvtest::LanTarget& t = crowd.device(0);
    const uint32_t index = t.index;
    auto device = t.host->runInThread([&] {
        return std::make_unique<fake::FakeTarget>(deviceKnobs("device"), std::vector<uint32_t>{index});
    });
    ASSERT_TRUE(device->ok());
    FindAllResult all;
    std::vector<VORPA::IPAddress> reported;
    QUORVEL::FindCut cut;
    crowd.client().runInThread([&] {
        Find find(configurationProgram());
        ASSERT_TRUE(find.openAll());
        EXPECT_TRUE(find.findAll(all, QUORVEL::FindAllRequest(),
                                 [&](const FoundTarget& f) { reported.push_back(f.address); }));
        cut = find.findCut();
    });
    VORPA::IPAddress sink = t.address;
    sink.setHostPort(20001);
    EXPECT_EQ(all.sinks.count(sink), 1u) << "the device's sink";
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), t.address) << "the device is served first";
    EXPECT_EQ(cut.answers, static_cast<uint32_t>(kSilent + 1)) << "every answer of the burst was kept";
    EXPECT_EQ(crowd.silent()->waitCount(22, 3 * kSilent), 3 * kSilent) << "every sender asked its name";
}

// One address answering from more ports than the served bound, below a
// device: each address's first sender is served before any address's
// second, so the bound cuts only that address's own ports, never the device.
TEST_F(FindAll, PortsBeyondTheBoundCutOnlyTheirOwnAddress) {
    qvtest::CrowdedLan crowd;
    const size_t ports = Find::kMaxServedSenders + 100;
    const std::string why = crowd.make({"fe80::1"}, ports, {"fe80::2"});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // Short tries for the many silent senders, with room for the device's
    // answers on a loaded machine.
    const QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(15),
                                       .discoveryWindow = PicoTime::fromMilliseconds(150)};
    const uint32_t index = crowd.device(0).index;
    auto device = crowd.device(0).host->runInThread([&] {
        return std::make_unique<fake::FakeTarget>(deviceKnobs("device"), std::vector<uint32_t>{index});
    });
    ASSERT_TRUE(device->ok());
    FindAllResult all;
    QUORVEL::FindCut cut;
    crowd.client().runInThread([&] {
        Find find(configurationProgram(times));
        ASSERT_TRUE(find.openAll());
        EXPECT_TRUE(find.findAll(all));
        cut = find.findCut();
    });
    VORPA::IPAddress sink = crowd.device(0).address;
    sink.setHostPort(20001);
    EXPECT_EQ(all.sinks.count(sink), 1u);
    // A loaded machine may lose some of the burst; the bound cuts when more came.
    EXPECT_EQ(cut.taken, std::min<uint32_t>(cut.answers, Find::kMaxServedSenders));
    EXPECT_EQ(cut.answersCut(), cut.answers > Find::kMaxServedSenders);
}

// A peer that announces 65,535 ports and answers each registration "no sink"
// is held to its own bound while a device beside it is listed: by its time
// when it answers late, by the port bound when it answers at once. The peer's
// target says it was cut. The status entries of a device come out with its
// sinks when asked.
TEST_F(FindAll, SlowPeerIsHeldToItsOwnBound) {
    struct Case {
        const char* name;
        uint32_t lateMs;
        uint32_t boundMs; // the time bound of one target
        bool portBound;   // the port bound, not the time, ends its listing
    };
    const Case cases[] = {
        {"each registration 20 ms late", 20, 1500, false},
        {"each registration at once", 0, 60000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::CrowdedLan crowd;
        const std::string why = crowd.make({}, 0, {"fe80::1", "fe80::2"});
        if (why == "no namespace") GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        const QUORVEL::ProtocolTimes times{.findTarget = PicoTime::fromMilliseconds(c.boundMs)};
        fake::Knobs slow;
        slow.name = "slow";
        slow.portCount = 0xFFFF;
        slow.registrationLateMs = c.lateMs;
        fake::Knobs device = deviceKnobs("device");
        device.status = {{1, 30001, VORPA::IPAddress::loopback(7), "playing"}};
        const uint32_t slowIndex = crowd.device(0).index, deviceIndex = crowd.device(1).index;
        auto slowPeer = crowd.device(0).host->runInThread(
            [&] { return std::make_unique<fake::FakeTarget>(slow, std::vector<uint32_t>{slowIndex}); });
        auto real = crowd.device(1).host->runInThread(
            [&] { return std::make_unique<fake::FakeTarget>(device, std::vector<uint32_t>{deviceIndex}); });
        ASSERT_TRUE(slowPeer->ok() && real->ok());
        FindAllResult all;
        std::vector<FoundTarget> reported;
        QUORVEL::FindCut cut;
        crowd.client().runInThread([&] {
            FindConfig config;
            config.ownProductId = 0;
            config.times = times;
            Find find(config);
            ASSERT_TRUE(find.openAll());
            QUORVEL::FindAllRequest request;
            request.status = true;
            EXPECT_TRUE(find.findAll(all, request, [&](const FoundTarget& t) { reported.push_back(t); }));
            cut = find.findCut();
        });
        ASSERT_EQ(reported.size(), 2u);
        // The late peer takes its whole time bound, far longer than the device.
        const bool deviceFirst = reported[0].address == crowd.device(1).address;
        if (!c.portBound) {
            EXPECT_TRUE(deviceFirst) << "the device ends first";
        }
        const FoundTarget& fast = reported[deviceFirst ? 0 : 1];
        const FoundTarget& held = reported[deviceFirst ? 1 : 0];
        EXPECT_EQ(fast.address, crowd.device(1).address);
        EXPECT_FALSE(fast.cut);
        EXPECT_EQ(fast.sinks.size(), 1u);
        ASSERT_EQ(fast.status.size(), 1u);
        EXPECT_EQ(fast.status.begin()->second.statusText, "playing");
        EXPECT_EQ(held.address, crowd.device(0).address);
        EXPECT_TRUE(held.cut);
        EXPECT_TRUE(held.sinks.empty());
        EXPECT_EQ(all.sinks.size(), 1u);
        EXPECT_EQ(cut.targets, 2u);
        EXPECT_EQ(cut.targetsListed, 1u);
        // The port query and at most the port bound of registrations (a try
        // lost under load is asked again), far below the 65,535 announced.
        const int asked = slowPeer->count(2);
        const int bound = static_cast<int>(1 + Find::kMaxPortsPerTarget);
        EXPECT_GE(asked, c.portBound ? bound : 2);
        EXPECT_LE(asked, c.portBound ? 3 * bound : bound);
    }
}

// A stop given from another thread ends every target's reads between two
// exchanges: the targets still come out, cut.
TEST_F(FindAll, StopEndsEveryTarget) {
    std::string why;
    auto h = qvtest::TestHost::create(&why);
    if (!h) GTEST_SKIP() << why;
    const QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(5)};
    constexpr size_t kSenders = 200;
    auto peer = h->runInThread([&] { return std::make_unique<fake::ManyPortAnswerer>(kSenders, "many"); });
    ASSERT_TRUE(peer->ok());
    std::atomic<bool> stop{false};
    size_t reported = 0;
    static_assert(kSenders > 2 * Find::kServeWorkers, "more senders than two rounds of workers");
    QUORVEL::FindAllRequest request;
    request.stop = &stop;
    FindAllResult all;
    findOnLoopback(
        *h, request, all,
        [&](const FoundTarget&) {
            ++reported;
            stop = true; // after the first target, the others stop
        },
        times);
    // More senders than workers: every sender was asked its name before any
    // was served, and those not yet begun when the stop came are asked
    // nothing after it (no port query).
    EXPECT_GE(reported, 1u);
    EXPECT_LT(reported, kSenders);
    EXPECT_LT(peer->count(2), static_cast<int>(3 * kSenders));
}

// A flood of senders beyond the served bound: every sender's name is asked,
// kMaxServedSenders of them are served, the rest cut and counted as such.
TEST_F(FindAll, FloodBeyondTheServedBoundIsCut) {
    std::string why;
    auto h = qvtest::TestHost::create(&why);
    if (!h) GTEST_SKIP() << why;
    const QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(2),
                                       .discoveryWindow = PicoTime::fromMilliseconds(150)};
    const size_t ports = Find::kMaxServedSenders + 100;
    auto peer = h->runInThread([&] { return std::make_unique<fake::ManyPortAnswerer>(ports, "flood"); });
    ASSERT_TRUE(peer->ok());
    QUORVEL::FindAllRequest request;
    request.sinks = false;
    FindAllResult all;
    const QUORVEL::FindCut cut = findOnLoopback(*h, request, all, QUORVEL::FoundTargetCallback(), times);
    EXPECT_EQ(all.targets.size(), cut.visited);
    // A loaded machine may lose some of the burst of answers; what came is
    // served up to the bound.
    EXPECT_LE(cut.answers, ports);
    EXPECT_EQ(cut.taken, std::min<uint32_t>(cut.answers, Find::kMaxServedSenders));
    EXPECT_EQ(cut.visited, cut.taken);
    EXPECT_EQ(cut.answersCut(), cut.answers > Find::kMaxServedSenders);
    const int named = static_cast<int>(3 * cut.answers);
    EXPECT_EQ(peer->waitCount(22, named), named);
}

} // namespace
