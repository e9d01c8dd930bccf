// labels: net root threaded slow
// init without a configured target on a crowded link: 64 peers that answer
// discovery and then stay silent, or one that announces 65,535 ports and
// answers each registration late, sort below the real device; init still
// finds the device and connects to it, and the crowd costs only its own
// bounded exchanges. A loopback sink is taken only when discovery was asked
// to look there and nothing else offers one.

#include "driver/AsioQuorvel.h"
#include "support/CrowdedLan.h"
#include "support/DriverFolders.h"
#include "support/FakeTarget.h"
#include "support/LogCapture.h"
#include "support/LoopbackResponder.h"
#include "support/TargetEmulator.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/Target.h"

#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using qvtest::DriverFolders;

namespace {

std::string hexAddress(int group6, int group8) {
    char text[40];
    std::snprintf(text, sizeof text, "fe80::%x:%x", group6, group8);
    return text;
}

class DriverDiscovery : public ::testing::Test {
  protected:
    void TearDown() override { qvtest::LogCapture::stop(); }

    // init in the client's namespace with no target configured; the sink it chose.
    bool init(qvtest::TestHost& client, const std::string& extra, VORPA::IPAddress& sink) {
        DriverFolders::write(folders.factoryPath(), "Debug=debug\r\nThredMode=8193\r\n" + extra);
        bool ok = false;
        client.runInThread([&] {
            auto driver = std::make_unique<AsioQuorvel>(folders.driverFolder(), times);
            qvtest::LogCapture::start(7);
            ok = driver->init(nullptr) == ASIOTrue;
            sink = driver->sinkAddress();
            if (!ok) std::printf("init failed; its log:\n%s", qvtest::LogCapture::all().c_str());
        });
        return ok;
    }

    // The device at link place 0 of the crowd: an emulated target with its
    // responder on the device's link.
    std::unique_ptr<qvtest::TargetEmulator> device(qvtest::CrowdedLan& crowd) {
        qvtest::LanTarget& t = crowd.device(0);
        qvtest::EmulatorConfig config;
        config.withResponder = true;
        config.responderInterface = t.index;
        auto emulator = t.host->runInThread([&] {
            auto e = std::make_unique<qvtest::TargetEmulator>(config);
            return e->start() ? std::move(e) : nullptr;
        });
        return emulator;
    }

    static bool sameHost(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
        return std::memcmp(a.bytes(), b.bytes(), 16) == 0 && a.scope() == b.scope();
    }

    DriverFolders folders;
    // The times of the driver objects the case makes.
    DriverTimes times;
};

// 64 silent addresses below the device: every one is named with its three
// tries and asked nothing twice, and the device is found and connected.
TEST_F(DriverDiscovery, SixtyFourSilentPeersDoNotHideTheDevice) {
    std::vector<std::string> silent;
    for (int i = 1; i <= 64; ++i)
        silent.push_back(hexAddress(1, i));
    qvtest::CrowdedLan crowd;
    const std::string why = crowd.make(silent, 1, {hexAddress(2, 1)});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    auto emulator = device(crowd);
    ASSERT_NE(emulator, nullptr);
    VORPA::IPAddress sink;
    EXPECT_TRUE(init(crowd.client(), "", sink));
    EXPECT_TRUE(sameHost(sink, crowd.device(0).address)) << sink.toTextWithPort();
    EXPECT_EQ(crowd.silent()->waitCount(22, 3 * 64), 3 * 64);
    EXPECT_LE(crowd.silent()->count(2), 3 * 64) << "one unanswered port query each";
}

// A peer below the device that announces 65,535 ports and answers every
// registration "no sink" 20 ms late is asked ports 1 to the port bound and no
// further, even when a registration's first try is lost and asked again; the
// device is found and connected.
TEST_F(DriverDiscovery, SlowPeerWithManyPortsIsBounded) {
    using QUORVEL::Find;
    // The time bound of one target far above what the port bound's
    // registrations take at 20 ms each (about 5 s), so that the port bound, not
    // the time, ends the listing in every tree.
    times.protocol.findTarget = PicoTime::fromSeconds(30);
    times.protocol.findAllWhole = PicoTime::fromSeconds(60);
    qvtest::CrowdedLan crowd;
    const std::string why = crowd.make({}, 0, {hexAddress(2, 1)});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    qvtest::LanTarget& slowHost = crowd.crowdHost(); // fe80::1:1
    fake::Knobs slow;
    slow.name = "slow";
    slow.portCount = 0xFFFF;
    slow.registrationLateMs = 20;
    // A retried try is one more request of code 2 but the same port: the bound
    // must count ports, not datagrams.
    slow.loseFirstRegistration = {1};
    const uint32_t index = slowHost.index;
    auto peer = slowHost.host->runInThread(
        [&] { return std::make_unique<fake::FakeTarget>(slow, std::vector<uint32_t>{index}); });
    ASSERT_TRUE(peer->ok());
    auto emulator = device(crowd);
    ASSERT_NE(emulator, nullptr);
    VORPA::IPAddress sink;
    EXPECT_TRUE(init(crowd.client(), "", sink));
    EXPECT_TRUE(sameHost(sink, crowd.device(0).address)) << sink.toTextWithPort();

    // Code 2 counts datagrams: the port query's tries and every try of every
    // registration. A try that went unanswered in time (the lost one, or one a
    // loaded machine answered late) is sent again and counted again.
    const std::vector<uint16_t> registrations = peer->registrations();
    const int portQueries = peer->count(2) - static_cast<int>(registrations.size());
    EXPECT_GE(portQueries, 1);
    EXPECT_LE(portQueries, QUORVEL::ProtocolTimes::kTries);
    std::map<uint16_t, int> triesOfPort;
    for (uint16_t port : registrations)
        ++triesOfPort[port];
    ASSERT_FALSE(triesOfPort.empty());
    // Exactly the ports 1 to the bound, each within its own tries.
    EXPECT_EQ(triesOfPort.size(), Find::kMaxPortsPerTarget);
    EXPECT_EQ(triesOfPort.begin()->first, 1);
    EXPECT_EQ(triesOfPort.rbegin()->first, Find::kMaxPortsPerTarget);
    EXPECT_GE(triesOfPort[1], 2) << "the lost first try was asked again";
    for (const auto& [port, tries] : triesOfPort)
        EXPECT_LE(tries, QUORVEL::ProtocolTimes::kTries) << "port " << port;
}

// 1,000 silent addresses (one port each), all sorting below the device: no
// cap in address order cuts the device. Every silent address is asked its
// name with its tries, and the device is found and connected.
TEST_F(DriverDiscovery, ThousandSilentAddressesBelowTheDeviceDoNotHideIt) {
    constexpr int kSilent = 1000;
    ASSERT_TRUE(platform::raiseDescriptorLimit(4 * kSilent));
    std::vector<std::string> silent;
    for (int i = 1; i <= kSilent; ++i)
        silent.push_back(hexAddress(1, i));
    qvtest::CrowdedLan crowd;
    const std::string why = crowd.make(silent, 1, {hexAddress(2, 1)});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    auto emulator = device(crowd);
    ASSERT_NE(emulator, nullptr);
    VORPA::IPAddress sink;
    EXPECT_TRUE(init(crowd.client(), "", sink));
    EXPECT_TRUE(sameHost(sink, crowd.device(0).address)) << sink.toTextWithPort();
    EXPECT_EQ(crowd.silent()->waitCount(22, 3 * kSilent), 3 * kSilent) << "every sender asked its name";
}

// 300 senders (60 addresses of 5 ports) that answer as slow targets: 256 ports
// each, every registration "no sink" 20 ms late. init ends within the whole
// bound of a discovery, counted in the registrations the crowd receives: a
// worker holds each one at least 20 ms, so the pool's workers ask at most
// kServeWorkers x (bound / 20 ms) in all (and each sender's port query),
// where each sender on a bound of its own would be asked about 100. The
// device, which answers as a target does, is served first and connected.
TEST_F(DriverDiscovery, SlowManyPortCrowdEndsWithinTheWholeBound) {
    using QUORVEL::Find;
    constexpr int kAddresses = 60, kPorts = 5, kLateMs = 20;
    std::vector<std::string> slow;
    for (int i = 1; i <= kAddresses; ++i)
        slow.push_back(hexAddress(1, i));
    qvtest::CrowdedLan crowd;
    const std::string why = crowd.make(slow, kPorts, {hexAddress(2, 1)});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    crowd.silent()->setSlowTarget(256, kLateMs);
    auto emulator = device(crowd);
    ASSERT_NE(emulator, nullptr);
    VORPA::IPAddress sink;
    EXPECT_TRUE(init(crowd.client(), "", sink));
    EXPECT_TRUE(sameHost(sink, crowd.device(0).address)) << sink.toTextWithPort();
    const int senders = kAddresses * kPorts;
    const uint64_t perWorker =
        times.protocol.findAllWhole.value() / PicoTime::fromMilliseconds(kLateMs).value() + 2;
    const int bound =
        static_cast<int>(Find::kServeWorkers * perWorker) + QUORVEL::ProtocolTimes::kTries * senders;
    const int asked = crowd.silent()->count(2);
    std::printf("slow crowd: %d requests of code 2 (bound %d)\n", asked, bound);
    EXPECT_LE(asked, bound);
}

// A sink on this host's loopback: with InterLoopback enabled it is taken when
// it is the only one, and passed over for a device on the link.
TEST_F(DriverDiscovery, LoopbackSinkOnlyWhenNothingElseOffersOne) {
    struct Case {
        const char* name;
        bool withDevice;
    };
    for (const Case& c : {Case{"loopback sink alone", false}, Case{"loopback sink beside a device", true}}) {
        SCOPED_TRACE(c.name);
        qvtest::CrowdedLan crowd;
        const std::string why = crowd.make({}, 0, {hexAddress(2, 1)});
        if (why == "no namespace") GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        std::unique_ptr<qvtest::TargetEmulator> remote;
        if (c.withDevice) {
            remote = device(crowd);
            ASSERT_NE(remote, nullptr);
        }
        std::unique_ptr<qvtest::TargetEmulator> local;
        std::unique_ptr<QUORVEL::Target> responder;
        crowd.client().runInThread([&] {
            local = std::make_unique<qvtest::TargetEmulator>(qvtest::EmulatorConfig());
            ASSERT_TRUE(local->start());
            responder = qvtest::startLoopbackResponder(*local);
        });
        ASSERT_NE(responder, nullptr);
        VORPA::IPAddress sink;
        EXPECT_TRUE(init(crowd.client(), "InterLoopback=enable\r\n", sink));
        if (c.withDevice)
            EXPECT_TRUE(sameHost(sink, crowd.device(0).address)) << sink.toTextWithPort();
        else
            EXPECT_TRUE(sink.isLoopback()) << sink.toTextWithPort();
        crowd.client().runInThread([&] {
            responder.reset();
            local.reset();
        });
    }
}

} // namespace
