// labels: net root threaded slow
// The discovery client against real responders: every target is a Target in a
// namespace of its own, with device programs (test sinks) registering their
// sinks through the responder's local messages, joined to the client's
// namespace by veth pairs or a bridge. Nothing is sent outside those namespaces.
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/target/Target.h"

#include "support/ChannelSink.h"
#include "support/FakeTarget.h"
#include "support/FindLan.h"
#include "support/TestHost.h"
#include "support/TestSinkProgram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using QUORVEL::DiscoveryMap;
using QUORVEL::Find;
using QUORVEL::FindConfig;
using QUORVEL::Target;
using QUORVEL::TargetInfo;
using QUORVEL::TargetMap;
using qvtest::ChannelSink;
using qvtest::FindLan;
using qvtest::TestHost;

constexpr uint64_t kAllOnes = ~uint64_t{0};

VORPA::IPAddress linkLocal(const std::string& text, uint32_t scope, uint16_t port = 0) {
    VORPA::IPAddress a = VORPA::IPAddress::loopback(port);
    a.parseV6(text);
    a.setScope(scope);
    return a;
}

template <typename F> bool eventually(F&& f, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// One playback device: its responder and its sink programs, in its namespace.
struct Device {
    TestHost* host = nullptr;
    std::unique_ptr<Target> target;
    std::vector<std::unique_ptr<ChannelSink>> sinks;

    ~Device() { stop(); }
    void stop() {
        sinks.clear();
        if (target) target->close();
        target.reset();
    }
    // Opens the responder on the given interface addresses (empty: joins by itself).
    bool open(TestHost& where, const QUORVEL::TargetSetup& setup, const std::vector<VORPA::IPAddress>& on) {
        host = &where;
        target = std::make_unique<Target>(setup);
        return host->runInThread([&] { return target->open(on, false); });
    }
    bool openIndex(TestHost& where, const QUORVEL::TargetSetup& setup, uint32_t index) {
        host = &where;
        target = std::make_unique<Target>(setup);
        return host->runInThread([&] { return target->open(index, false); });
    }
    ChannelSink& addSink(qvtest::TestSinkConfig config) {
        sinks.push_back(std::make_unique<ChannelSink>(std::move(config)));
        ChannelSink& s = *sinks.back();
        EXPECT_TRUE(host->runInThread([&] { return s.start(); }));
        return s;
    }
};

QUORVEL::TargetSetup setupFor(const std::string& name, uint64_t productId) {
    QUORVEL::TargetSetup setup;
    setup.productId = productId;
    setup.targetName = name;
    setup.sinkText = name + " at [myaddress] ([myaddress])";
    // A device that keeps clock samples runs its loop at time-critical priority;
    // without it the loop runs at idle priority and, on a busy test machine,
    // misses the client's answer windows.
    setup.synchronisationOn = 1;
    return setup;
}

// The filter open; answer tries with room for a loaded machine (nothing here
// measures the answer time).
FindConfig openFilter() {
    FindConfig config;
    config.times.answer = PicoTime::fromMilliseconds(100);
    config.ownProductId = 0;
    config.clientName = "find target test";
    return config;
}

class FindAgainstTargets : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TestHost::refusal().empty()) GTEST_SKIP() << TestHost::refusal();
    }
    void TearDown() override { devices.clear(); }
    void makeLan(const std::vector<int>& perLink, uint32_t mtu = 1500) {
        const std::string why = lan.make(perLink, mtu);
        ASSERT_EQ(why, "");
    }
    // A responder on target j of link k, opened on its end of the link.
    Device& device(int k, int j, const QUORVEL::TargetSetup& setup) {
        qvtest::LanTarget& t = lan.targets[k][j];
        devices.push_back(std::make_unique<Device>());
        Device& d = *devices.back();
        EXPECT_TRUE(d.openIndex(*t.host, setup, t.index));
        EXPECT_EQ(d.target->result(), 0u);
        return d;
    }
    template <typename F> auto onClient(F&& f) { return lan.client->runInThread(std::forward<F>(f)); }

    DiscoveryMap discover(const FindConfig& config) {
        DiscoveryMap found;
        onClient([&] {
            Find find(config);
            ASSERT_TRUE(find.openAll());
            ASSERT_TRUE(find.find(found));
        });
        return found;
    }

    FindLan lan;
    std::vector<std::unique_ptr<Device>> devices;
};

// Three responders behind one bridge; the second has two sinks, the third none.
TEST_F(FindAgainstTargets, SeveralTargetsOnOneLinkListTheirRegisteredSinks) {
    makeLan({3});
    Device& a = device(0, 0, setupFor("alpha", 11));
    Device& b = device(0, 1, setupFor("beta", 12));
    device(0, 2, setupFor("gamma", 13));
    ChannelSink& a1 = a.addSink({.sinkNumber = 1, .name = "alpha one"});
    ChannelSink& b1 = b.addSink({.sinkNumber = 1, .name = "beta one"});
    ChannelSink& b3 = b.addSink({.sinkNumber = 3, .name = "beta three"});

    onClient([&] {
        Find find(openFilter());
        ASSERT_TRUE(find.openAll());
        DiscoveryMap found;
        ASSERT_TRUE(find.find(found));
        ASSERT_EQ(found.size(), 3u);
        const char* names[] = {"alpha", "beta", "gamma"};
        for (int j = 0; j < 3; ++j) {
            const auto it = found.find(lan.targets[0][j].address);
            ASSERT_NE(it, found.end()) << names[j];
            EXPECT_EQ(it->second.payload, names[j]);
            EXPECT_EQ(it->second.productId, uint64_t(11 + j));
        }

        TargetMap sinks;
        ASSERT_TRUE(find.findSinks(found, sinks));
        ASSERT_EQ(sinks.size(), 3u);
        struct Expected {
            int target;
            ChannelSink* sink;
            const char* registration;
            uint8_t several;
        };
        const Expected expected[] = {
            {0, &a1, "alpha one", 0},
            {1, &b1, "beta one", 1},
            {1, &b3, "beta three", 1},
        };
        for (const Expected& e : expected) {
            const VORPA::IPAddress& where = lan.targets[0][e.target].address;
            VORPA::IPAddress sinkAddress = where;
            sinkAddress.setHostPort(e.sink->port());
            const auto it = sinks.find(sinkAddress);
            ASSERT_NE(it, sinks.end()) << e.registration << " at " << sinkAddress.toTextWithScopeAndPort();
            const TargetInfo& info = it->second;
            EXPECT_EQ(info.sinkNumber, e.sink->config().sinkNumber);
            EXPECT_EQ(info.registrationText, e.registration);
            EXPECT_EQ(info.targetAddress, where);
            EXPECT_EQ(info.targetVersion, 1) << "the responder reports protocol version 1";
            EXPECT_EQ(info.severalSinks, e.several);
            EXPECT_EQ(info.productId, uint64_t(11 + e.target));
            EXPECT_EQ(info.targetName, names[e.target]);
            const std::string text = "[" + where.toText() + "]";
            EXPECT_EQ(info.sinkText, std::string(names[e.target]) + " at " + text + " ([myaddress])");
            // The channel request went to the sink's own port and was answered there.
            const std::array<uint16_t, 4> words = {e.sink->config().sinkNumber, 0x75, e.sink->port(), 7};
            EXPECT_EQ(info.channelWords, words);
        }
    });
    EXPECT_EQ(a1.channelRequests.load(), 1);
    EXPECT_EQ(b3.channelRequests.load(), 1);
}

// One device reached over two links: two discovery entries (one per scope),
// and a sink on each, on the same UDP port.
TEST_F(FindAgainstTargets, OneTargetOnTwoInterfacesIsFoundInBothScopes) {
    auto client = TestHost::create();
    auto deviceHost = TestHost::create();
    ASSERT_TRUE(client && deviceHost);
    for (int k = 0; k < 2; ++k) {
        const std::string c = "qc" + std::to_string(k), t = "qt" + std::to_string(k);
        ASSERT_TRUE(TestHost::link(*client, c, *deviceHost, t));
        ASSERT_TRUE(FindLan::addr(*client, c, "fe80::a", 1500));
        ASSERT_TRUE(FindLan::addr(*deviceHost, t, "fe80::2", 1500));
    }
    const uint32_t c0 = client->interfaceIndex("qc0"), c1 = client->interfaceIndex("qc1");
    const std::vector<VORPA::IPAddress> on = {linkLocal("fe80::2", deviceHost->interfaceIndex("qt0")),
                                              linkLocal("fe80::2", deviceHost->interfaceIndex("qt1"))};
    devices.push_back(std::make_unique<Device>());
    Device& d = *devices.back();
    ASSERT_TRUE(d.open(*deviceHost, setupFor("twin", 5), on));
    ChannelSink& sink = d.addSink({.sinkNumber = 2, .name = "twin two"});

    client->runInThread([&] {
        Find find(openFilter());
        ASSERT_TRUE(find.openAll());
        DiscoveryMap found;
        ASSERT_TRUE(find.find(found));
        ASSERT_EQ(found.size(), 2u);
        std::set<uint32_t> scopes;
        for (const auto& [address, answer] : found) {
            EXPECT_EQ(address.toText(), "fe80::2");
            EXPECT_EQ(address.hostPort(), Target::kRequestPort);
            EXPECT_EQ(answer.payload, "twin");
            scopes.insert(address.scope());
        }
        EXPECT_EQ(scopes, (std::set<uint32_t>{c0, c1}));

        TargetMap sinks;
        ASSERT_TRUE(find.findSinks(found, sinks));
        ASSERT_EQ(sinks.size(), 2u);
        for (uint32_t scope : {c0, c1}) {
            const auto it = sinks.find(linkLocal("fe80::2", scope, sink.port()));
            ASSERT_NE(it, sinks.end()) << "scope " << scope;
            EXPECT_EQ(it->second.sinkNumber, 2);
            EXPECT_EQ(it->second.targetAddress, linkLocal("fe80::2", scope, Target::kRequestPort));
            EXPECT_EQ(it->second.severalSinks, 0) << "each scope is a target of its own";
        }
    });
    EXPECT_EQ(sink.channelRequests.load(), 2);
}

// findTarget: a configured address without scope is tried on the client's
// interfaces until one gives the sink. Both links lead to a host fe80::2, but
// only the second runs a responder; an unknown sink number gives the all-zero sink.
TEST_F(FindAgainstTargets, FindTargetRegistersTheConfiguredSink) {
    auto client = TestHost::create();
    auto silentHost = TestHost::create();
    auto deviceHost = TestHost::create();
    ASSERT_TRUE(client && silentHost && deviceHost);
    ASSERT_TRUE(TestHost::link(*client, "qc0", *silentHost, "qt0"));
    ASSERT_TRUE(TestHost::link(*client, "qc1", *deviceHost, "qt0"));
    ASSERT_TRUE(FindLan::addr(*client, "qc0", "fe80::a", 1500));
    ASSERT_TRUE(FindLan::addr(*client, "qc1", "fe80::a", 1500));
    ASSERT_TRUE(FindLan::addr(*silentHost, "qt0", "fe80::2", 1500));
    ASSERT_TRUE(FindLan::addr(*deviceHost, "qt0", "fe80::2", 1500));
    const uint32_t first = client->interfaceIndex("qc0"), second = client->interfaceIndex("qc1");
    devices.push_back(std::make_unique<Device>());
    Device& d = *devices.back();
    ASSERT_TRUE(d.openIndex(*deviceHost, setupFor("configured", 77), deviceHost->interfaceIndex("qt0")));
    ChannelSink& sink = d.addSink({.sinkNumber = 4, .name = "sink four"});

    client->runInThread([&] {
        VORPA::IPAddress configured;
        ASSERT_TRUE(configured.parseV6("fe80::2"));
        struct How {
            const char* what;
            uint16_t index; // 0: all
            bool found;
        };
        const How hows[] = {{"opened on all", 0, true},
                            {"opened on the second link", static_cast<uint16_t>(second), true},
                            {"opened on the first link", static_cast<uint16_t>(first), false}};
        for (const How& how : hows) {
            SCOPED_TRACE(how.what);
            Find find(openFilter());
            ASSERT_TRUE(find.open(how.index));
            VORPA::IPAddress sinkAddress;
            TargetInfo info;
            ASSERT_TRUE(find.findTarget(configured, 4, sinkAddress, info));
            if (!how.found) {
                EXPECT_TRUE(sinkAddress.isNull()) << "the first link's host is silent";
                continue;
            }
            EXPECT_EQ(sinkAddress, linkLocal("fe80::2", second, sink.port()));
            EXPECT_EQ(info.sinkNumber, 4);
            EXPECT_EQ(info.targetVersion, 1);
            EXPECT_EQ(info.targetAddress, linkLocal("fe80::2", second, Target::kRequestPort));
            EXPECT_EQ(info.targetName, "configured");
            EXPECT_EQ(info.sinkText, "configured at [fe80::2] ([myaddress])");
            EXPECT_EQ(info.productId, 0u) << "findTarget leaves the product id alone";
            EXPECT_EQ(info.channelWords[1], 0x75);

            VORPA::IPAddress none;
            TargetInfo untouched;
            ASSERT_TRUE(find.findTarget(configured, 9, none, untouched));
            EXPECT_TRUE(none.isNull()) << "no sink 9 on the device";
        }
    });
}

// Loopback: a responder and its sink on the client's own machine. It is found
// only when the responder allows loopback and the client asks for it.
TEST_F(FindAgainstTargets, LoopbackTargetsNeedBothFlags) {
    struct Case {
        uint8_t responderAllows;
        uint8_t clientAsks;
        bool found;
    };
    const Case cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("responder " + std::to_string(c.responderAllows) + " client " +
                     std::to_string(c.clientAsks));
        auto host = TestHost::create();
        ASSERT_TRUE(host);
        QUORVEL::TargetSetup setup = setupFor("local", 3);
        setup.loopbackAllowed = c.responderAllows;
        Device d;
        // The all-ones index opens on ::1 alone, which needs the loopback flag.
        if (c.responderAllows != 0)
            ASSERT_TRUE(d.openIndex(*host, setup, 0xFFFFFFFFu));
        else
            ASSERT_TRUE(d.open(*host, setup, {}));
        ChannelSink& sink = d.addSink({.sinkNumber = 1, .name = "local one"});

        host->runInThread([&] {
            FindConfig config = openFilter();
            config.loopback = c.clientAsks;
            Find find(config);
            ASSERT_TRUE(find.openAll());
            DiscoveryMap found;
            ASSERT_TRUE(find.find(found));
            const VORPA::IPAddress responder = VORPA::IPAddress::loopback(Target::kRequestPort);
            if (!c.found) {
                EXPECT_TRUE(found.empty());
                return;
            }
            ASSERT_EQ(found.size(), 1u);
            ASSERT_EQ(found.begin()->first, responder);
            EXPECT_EQ(found.begin()->second.payload, "local");

            TargetMap sinks;
            ASSERT_TRUE(find.findSinks(found, sinks));
            ASSERT_EQ(sinks.size(), 1u);
            EXPECT_EQ(sinks.begin()->first, VORPA::IPAddress::loopback(sink.port()));
            EXPECT_EQ(sinks.begin()->second.registrationText, "local one");
            EXPECT_EQ(sinks.begin()->second.sinkText, "local at [::1] ([myaddress])");

            VORPA::IPAddress sinkAddress;
            TargetInfo info;
            ASSERT_TRUE(find.findTarget(VORPA::IPAddress::loopback(), 1, sinkAddress, info));
            EXPECT_EQ(sinkAddress, VORPA::IPAddress::loopback(sink.port()));
            EXPECT_EQ(info.targetName, "local");
        });
    }
}

// The product filter against responders reporting different ids.
TEST_F(FindAgainstTargets, ProductFilterMatrix) {
    constexpr uint64_t X = 0x1111, Y = 0x2222, Z = 0x3333;
    const uint64_t ids[] = {0, X, Y, Z, kAllOnes};
    makeLan({5});
    for (int j = 0; j < 5; ++j)
        device(0, j, setupFor("id" + std::to_string(j), ids[j]));

    struct Case {
        const char* what;
        uint64_t own;
        std::vector<uint64_t> allowed;
        std::set<uint64_t> kept;
    };
    const Case cases[] = {
        {"own id 0 keeps all but the all-ones id", 0, {}, {0, X, Y, Z}},
        {"own X with list [Y]", X, {Y}, {0, X, Y}},
        {"own all ones", kAllOnes, {}, {0}},
        {"own all ones with list [Z, X]", kAllOnes, {Z, X}, {0, X, Z}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FindConfig config = openFilter();
        config.ownProductId = c.own;
        config.allowedProductIds = c.allowed;
        const DiscoveryMap found = discover(config);
        std::set<uint64_t> kept;
        for (const auto& [address, answer] : found) {
            kept.insert(answer.productId);
            const int j = address.group(7) - 1; // fe80::1:<j+1>
            ASSERT_GE(j, 0);
            ASSERT_LT(j, 5);
            EXPECT_EQ(answer.productId, ids[j]);
            EXPECT_EQ(answer.payload, "id" + std::to_string(j));
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(found.size(), c.kept.size());
    }
}

// A host on the link that runs no responder: discovery finds the others, and
// every exchange with it ends after its tries without failing the client.
TEST_F(FindAgainstTargets, SilentTargetIsLeftOutAndCostsOnlyItsTries) {
    makeLan({3});
    device(0, 0, setupFor("one", 0));
    Device& two = device(0, 2, setupFor("three", 0));
    two.addSink({.sinkNumber = 1, .name = "three one"});
    const VORPA::IPAddress silent = lan.targets[0][1].address;

    onClient([&] {
        Find find(openFilter());
        ASSERT_TRUE(find.openAll());
        DiscoveryMap found;
        ASSERT_TRUE(find.find(found));
        EXPECT_EQ(found.size(), 2u);
        EXPECT_EQ(found.count(silent), 0u);

        EXPECT_FALSE(find.ping(silent));
        EXPECT_TRUE(find.ping(lan.targets[0][0].address));
        uint64_t id = 5;
        std::string payload = "kept";
        EXPECT_TRUE(find.queryOne(silent, id, payload));
        EXPECT_EQ(id, kAllOnes);
        EXPECT_EQ(payload, "kept");
        EXPECT_TRUE(find.setSyncName(silent));

        // A silent entry in the discovery map gives no sinks; the others still do.
        found[silent].payload = "silent";
        TargetMap sinks;
        ASSERT_TRUE(find.findSinks(found, sinks));
        ASSERT_EQ(sinks.size(), 1u);
        EXPECT_EQ(sinks.begin()->second.targetName, "three");

        VORPA::IPAddress sinkAddress;
        TargetInfo info;
        VORPA::IPAddress configured = silent;
        configured.setScope(0);
        ASSERT_TRUE(find.findTarget(configured, 1, sinkAddress, info));
        EXPECT_TRUE(sinkAddress.isNull());

        uint32_t active = 0, interfaceMtu = 0;
        EXPECT_FALSE(find.testMtu(silent, active, interfaceMtu)) << "no probe answered: nosupport";
        EXPECT_EQ(interfaceMtu, 1500u);
    });
}

// Discovery queries three times: a counting target sees three queries, and a
// responder that starts after the first pass is still found.
TEST_F(FindAgainstTargets, DiscoveryRunsThreePasses) {
    makeLan({2});
    std::unique_ptr<fake::FakeTarget> counter;
    lan.targets[0][0].host->runInThread([&] {
        fake::Knobs knobs;
        knobs.name = "counter";
        counter = std::make_unique<fake::FakeTarget>(knobs, std::vector<uint32_t>{lan.targets[0][0].index});
    });
    ASSERT_TRUE(counter->ok());

    std::atomic<bool> late{false};
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        device(0, 1, setupFor("late", 0));
        late.store(true);
    });
    FindConfig config = openFilter();
    config.times.discoveryWindow = PicoTime::fromMilliseconds(250);
    const DiscoveryMap found = discover(config);
    starter.join();
    ASSERT_TRUE(late.load());
    EXPECT_EQ(counter->count(0), 3);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(lan.targets[0][0].address).payload, "counter");
    EXPECT_EQ(found.at(lan.targets[0][1].address).payload, "late") << "answered a later pass";
    counter.reset();
}

// The MTU test against the responder's echo: the largest probe that passes,
// bounded by the client's interface and by what the far end takes in.
TEST_F(FindAgainstTargets, MtuTestAgainstTheResponderEcho) {
    struct Case {
        uint32_t link;
        uint32_t farEnd; // 0: as the link
        uint32_t expected;
    };
    // A veth end takes in up to 4 bytes above its MTU (room for a VLAN tag), so a
    // far end of 1,500 passes probes of up to 1,504 bytes.
    const Case cases[] = {{1500, 0, 1500}, {9000, 0, 9000}, {9000, 1500, 1504}};
    for (const Case& c : cases) {
        SCOPED_TRACE("link " + std::to_string(c.link) + " far end " + std::to_string(c.farEnd));
        FindLan mtuLan;
        ASSERT_EQ(mtuLan.make(std::vector<int>{1}, c.link), "");
        qvtest::LanTarget& t = mtuLan.targets[0][0];
        if (c.farEnd != 0) {
            ASSERT_TRUE(t.host->setMtu(t.device, c.farEnd));
        }
        Device d;
        ASSERT_TRUE(d.openIndex(*t.host, setupFor("mtu", 0), t.index));
        mtuLan.client->runInThread([&] {
            Find find(openFilter());
            ASSERT_TRUE(find.openAll());
            uint32_t active = 0, interfaceMtu = 0;
            ASSERT_TRUE(find.testMtu(t.address, active, interfaceMtu));
            EXPECT_EQ(interfaceMtu, c.link);
            EXPECT_EQ(active, c.expected);
            EXPECT_LE(active, interfaceMtu);
            // Still served normally after the probes.
            EXPECT_TRUE(find.ping(t.address));
        });
    }
}

} // namespace
