// labels: net root threaded
// Discovery: targets on one link, one target on two links, loopback and extra
// addresses, the product filter, silent targets and the open forms. Every
// target is a fake in a namespace of its own.
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"

#include "support/FakeTarget.h"
#include "support/FindLan.h"
#include "support/ManyPortAnswerer.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using QUORVEL::DiscoveryMap;
using QUORVEL::Find;
using QUORVEL::FindConfig;

class Times : public ::testing::Test {};

std::unique_ptr<fake::FakeTarget> fakeIn(qvtest::TestHost& host, fake::Knobs knobs,
                                         const std::vector<uint32_t>& interfaces, uint16_t port = 19642) {
    return host.runInThread([&] { return std::make_unique<fake::FakeTarget>(knobs, interfaces, port); });
}

using FindDiscovery = Times;

// Three targets behind a bridge: each answers every pass, gets a SYNCNAME_SET
// with the client's name and tag, and enters the map under its own address.
TEST_F(FindDiscovery, SeveralTargetsOnOneLink) {
    qvtest::FindLan lan;
    const std::string why = lan.make(1, 3);
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<std::unique_ptr<fake::FakeTarget>> fakes;
    for (int j = 0; j < 3; ++j) {
        fake::Knobs k;
        k.name = "target " + std::to_string(j);
        k.productId = 0x1000 + j;
        auto& t = lan.targets[0][j];
        fakes.push_back(fakeIn(*t.host, k, {t.index}));
        ASSERT_TRUE(fakes.back()->ok());
    }
    FindConfig config;
    config.ownProductId = 0;
    config.clientName = "configure";
    config.nameId = 0x0123456789ABCDEFull;
    DiscoveryMap found;
    ASSERT_TRUE(lan.client->runInThread([&] {
        Find find(config);
        return find.openAll() && find.find(found);
    }));
    ASSERT_EQ(found.size(), 3u);
    for (int j = 0; j < 3; ++j) {
        const VORPA::IPAddress& a = lan.targets[0][j].address;
        ASSERT_TRUE(found.count(a)) << a.toTextWithScopeAndPort();
        EXPECT_EQ(found[a].payload, "target " + std::to_string(j));
        EXPECT_EQ(found[a].productId, 0x1000u + j);
        EXPECT_EQ(fakes[j]->count(0), 3); // three passes
        // One SYNCNAME_SET, or its tries where a busy machine let a try's
        // answer come late; each with the client's name and tag.
        const size_t named = static_cast<size_t>(fakes[j]->count(22));
        EXPECT_GE(named, 1u);
        EXPECT_LE(named, 3u);
        EXPECT_EQ(fakes[j]->syncNames(), std::vector<std::string>(named, "configure"));
        EXPECT_EQ(fakes[j]->syncNameIds(), std::vector<uint64_t>(named, 0x0123456789ABCDEFull));
        EXPECT_EQ(fakes[j]->syncNameFlags(), std::vector<uint16_t>(named, 1));
    }
}

// One target reached over two links of the client: two entries, one per scope.
TEST_F(FindDiscovery, OneTargetOnTwoInterfaces) {
    std::string why;
    auto a = qvtest::TestHost::create(&why);
    if (!a) GTEST_SKIP() << why;
    auto b = qvtest::TestHost::create(&why);
    ASSERT_TRUE(b) << why;
    ASSERT_TRUE(qvtest::TestHost::link(*a, "qa0", *b, "qb0"));
    ASSERT_TRUE(qvtest::TestHost::link(*a, "qa1", *b, "qb1"));
    for (auto [h, dev, text] : {std::tuple{a.get(), "qa0", "fe80::a"}, std::tuple{a.get(), "qa1", "fe80::a"},
                                std::tuple{b.get(), "qb0", "fe80::b"}, std::tuple{b.get(), "qb1", "fe80::b"}})
        ASSERT_TRUE(qvtest::FindLan::addr(*h, dev, text, 1500));
    fake::Knobs k;
    k.name = "two links";
    auto target = fakeIn(*b, k, {b->interfaceIndex("qb0"), b->interfaceIndex("qb1")});
    ASSERT_TRUE(target->ok());
    DiscoveryMap found;
    ASSERT_TRUE(a->runInThread([&] {
        Find find(FindConfig{});
        return find.openAll() && find.find(found);
    }));
    ASSERT_EQ(found.size(), 2u);
    std::vector<uint32_t> scopes;
    for (const auto& [address, answer] : found) {
        EXPECT_EQ(address.toText(), "fe80::b");
        EXPECT_EQ(answer.payload, "two links");
        scopes.push_back(address.scope());
    }
    EXPECT_EQ(scopes, (std::vector<uint32_t>{a->interfaceIndex("qa0"), a->interfaceIndex("qa1")}));
}

// ::1 takes part only with the loopback flag; extra addresses are asked directly
// in every pass; a DISCOVER answer without data is no target.
TEST_F(FindDiscovery, LoopbackAndExtraTargets) {
    std::string why;
    auto h = qvtest::TestHost::create(&why);
    if (!h) GTEST_SKIP() << why;
    fake::Knobs local;
    local.name = "local";
    fake::Knobs extra;
    extra.name = "extra";
    auto t1 = fakeIn(*h, local, {});
    auto t2 = fakeIn(*h, extra, {}, 19700);
    ASSERT_TRUE(t1->ok() && t2->ok());
    h->runInThread([&] {
        FindConfig config;
        config.ownProductId = 0;
        for (uint8_t loopback : {uint8_t{0}, uint8_t{1}}) {
            config.loopback = loopback;
            Find find(config);
            ASSERT_TRUE(find.openAll());
            find.extraAddresses().push_back(VORPA::IPAddress::loopback(19700));
            DiscoveryMap found;
            ASSERT_TRUE(find.find(found));
            // Without loopback there is no interface here, so nothing is sent at all.
            ASSERT_EQ(found.size(), loopback ? 2u : 0u);
            if (loopback) {
                EXPECT_EQ(found[VORPA::IPAddress::loopback(19642)].payload, "local");
                EXPECT_EQ(found[VORPA::IPAddress::loopback(19700)].payload, "extra");
            }
        }
    });
    EXPECT_EQ(t1->count(0), 3);
    EXPECT_EQ(t2->count(0), 3);
}

// The product filter: own id 0 keeps everything; otherwise the own id, the
// allowed list and a target id of 0 pass; all ones never enters a map.
TEST_F(FindDiscovery, ProductFilterMatrix) {
    constexpr uint64_t X = 0x1111, Y = 0x2222, Z = 0x3333, ALL = ~uint64_t{0};
    struct Case {
        uint64_t own;
        std::vector<uint64_t> allowed;
        uint64_t id;
        bool kept;
    } cases[] = {
        {0, {}, X, true},      {0, {}, 0, true},    {0, {}, Z, true},       {X, {Y}, X, true},
        {X, {Y}, Y, true},     {X, {Y}, 0, true},   {X, {Y}, Z, false},     {X, {Y}, ALL, false},
        {ALL, {}, ALL, false}, {ALL, {}, X, false}, {ALL, {Y, Z}, Z, true}, {X, {}, Y, false},
    };
    for (const Case& c : cases) {
        FindConfig config;
        config.ownProductId = c.own;
        config.allowedProductIds = c.allowed;
        Find find(config);
        const uint64_t r = find.filterProduct(c.id);
        EXPECT_EQ(r != Find::kRejected, c.kept) << std::hex << c.own << " " << c.id;
        if (c.kept) {
            EXPECT_EQ(r, c.id);
        }
    }
    // A filterProduct result of all ones is a rejection whatever the own id: the
    // target with id all ones is dropped from the map even when own id is all ones.
    std::string why;
    auto h = qvtest::TestHost::create(&why);
    if (!h) GTEST_SKIP() << why;
    fake::Knobs k;
    k.productId = ALL;
    auto t = fakeIn(*h, k, {});
    ASSERT_TRUE(t->ok());
    h->runInThread([&] {
        FindConfig config;
        config.loopback = 1;
        Find find(config); // own id all ones
        ASSERT_TRUE(find.openAll());
        DiscoveryMap found;
        ASSERT_TRUE(find.find(found));
        EXPECT_TRUE(found.empty());
    });
    EXPECT_EQ(t->count(22), 1); // named before the filter is asked
}

// A silent target costs three tries and fails nothing; queryOne reports all ones.
TEST_F(FindDiscovery, SilentTarget) {
    std::string why;
    auto h = qvtest::TestHost::create(&why);
    if (!h) GTEST_SKIP() << why;
    QUORVEL::ProtocolTimes times;
    times.answer = PicoTime::fromMilliseconds(5);
    fake::Knobs k;
    k.silent = true;
    auto t = fakeIn(*h, k, {});
    ASSERT_TRUE(t->ok());
    h->runInThread([&] {
        FindConfig config;
        config.times = times;
        config.loopback = 1;
        Find find(config);
        ASSERT_TRUE(find.openAll());
        const VORPA::IPAddress target = VORPA::IPAddress::loopback(19642);
        EXPECT_TRUE(find.setSyncName(target));
        EXPECT_FALSE(find.ping(target));
        uint64_t id = 0;
        std::string payload = "untouched";
        EXPECT_TRUE(find.queryOne(target, id, payload));
        EXPECT_EQ(id, Find::kRejected);
        EXPECT_EQ(payload, "untouched");
        DiscoveryMap found;
        EXPECT_TRUE(find.find(found));
        EXPECT_TRUE(found.empty());
    });
    EXPECT_EQ(t->count(22), 3 + 3);    // setSyncName and queryOne's
    EXPECT_EQ(t->count(0), 3 + 3 + 3); // ping, queryOne, three passes
}

// One peer answering discovery from many source ports, then silent: find
// visits at most the bound of senders of one address, and in the
// configuration program's build stops visiting when its budget ends; either
// way it says what it left.
TEST_F(FindDiscovery, AnswersFromManyPortsAreBounded) {
    struct Case {
        const char* name;
        size_t ports;
        uint32_t wholeMs; // the budget after the passes
        bool late;
    };
    const Case cases[] = {
        {"300 ports", 300, 60000, false},
        {"4 silent ports and a short budget", 4, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto h = qvtest::TestHost::create(&why);
        if (!h) GTEST_SKIP() << why;
        QUORVEL::ProtocolTimes times;
        times.answer = PicoTime::fromMilliseconds(c.late ? 30 : 5);
        times.discoveryWindow = PicoTime::fromMilliseconds(100);
        times.findWhole = PicoTime::fromMilliseconds(c.wholeMs);
        auto peer = h->runInThread([&] { return std::make_unique<fake::ManyPortAnswerer>(c.ports, "many"); });
        ASSERT_TRUE(peer->ok());
        QUORVEL::FindCut cut;
        DiscoveryMap found;
        h->runInThread([&] {
            FindConfig config;
            config.times = times;
            config.loopback = 1;
            config.ownProductId = 0;
            config.build = QUORVEL::FindBuild::Configuration;
            Find find(config);
            ASSERT_TRUE(find.openAll());
            EXPECT_TRUE(find.find(found));
            cut = find.findCut();
        });
        // A loaded machine may hold some of the many answers past the passes;
        // enough of them come to pass the bound of one address.
        EXPECT_LE(cut.answers, c.ports);
        EXPECT_GE(cut.answers, std::min<size_t>(c.ports, Find::kMaxAnswersPerAddress + 1));
        EXPECT_EQ(cut.taken, std::min<uint32_t>(static_cast<uint32_t>(c.ports), Find::kMaxAnswersPerAddress));
        EXPECT_TRUE(cut.answersCut());
        EXPECT_EQ(cut.answersLate(), c.late);
        EXPECT_EQ(found.size(), cut.visited);
        EXPECT_LE(cut.visited, Find::kMaxAnswersPerAddress);
        // Three tries of SYNCNAME_SET per visited sender, none to the others.
        EXPECT_EQ(peer->count(22), static_cast<int>(3 * cut.visited));
    }
}

// The open forms: by index (with the loopback flag also ::1, which carries the
// scope of the loopback adapter), by address, by adapter name; entries of scope
// 0 are dropped and a second open adds to the entries.
TEST_F(FindDiscovery, OpenForms) {
    std::string why;
    auto a = qvtest::TestHost::create(&why);
    if (!a) GTEST_SKIP() << why;
    auto b = qvtest::TestHost::create(&why);
    ASSERT_TRUE(b) << why;
    ASSERT_TRUE(qvtest::TestHost::link(*a, "qa0", *b, "qb0"));
    ASSERT_TRUE(qvtest::FindLan::addr(*a, "qa0", "fe80::a", 1500));
    const uint32_t qa0 = a->interfaceIndex("qa0");
    a->runInThread([&] {
        Find find(FindConfig{});
        EXPECT_FALSE(find.open(static_cast<uint16_t>(qa0 + 100))); // no address with that scope
        EXPECT_TRUE(find.interfaces().empty());
        ASSERT_TRUE(find.open(static_cast<uint16_t>(qa0)));
        ASSERT_EQ(find.interfaces().size(), 1u);
        EXPECT_EQ(find.interfaces()[0].address.toTextWithScope(), "fe80::a%" + std::to_string(qa0));
        EXPECT_EQ(find.interfaces()[0].mtu, 1500u);
        EXPECT_EQ(find.interfaces()[0].interfaceIndex, 0u);
        ASSERT_TRUE(find.open(static_cast<uint16_t>(qa0)));
        EXPECT_EQ(find.interfaces().size(), 2u);

        FindConfig withLoopback;
        withLoopback.loopback = 1;
        Find both(withLoopback);
        ASSERT_TRUE(both.open(static_cast<uint16_t>(qa0)));
        ASSERT_EQ(both.interfaces().size(), 2u);
        EXPECT_TRUE(both.interfaces()[0].address.isLoopback());

        Find byName(FindConfig{});
        EXPECT_FALSE(byName.openAdapters({"", "nosuch"}));
        ASSERT_TRUE(byName.openAdapters({"", "qa0"}));
        ASSERT_EQ(byName.interfaces().size(), 1u);
        Find allByName(FindConfig{});
        EXPECT_TRUE(allByName.openAdapters({""})); // only empty names: open on all
        EXPECT_TRUE(allByName.interfaces().empty());
        Find byAddress(FindConfig{});
        EXPECT_TRUE(byAddress.openAddress(VORPA::IPAddress()));
        EXPECT_TRUE(byAddress.interfaces().empty());
        EXPECT_TRUE(byAddress.openAddress(VORPA::IPAddress::loopback()));
        EXPECT_TRUE(byAddress.interfaces().empty()); // scope 0 is dropped
    });
}

TEST(FindRelease, BuildChoosesReleaseNumber) {
    FindConfig config;
    EXPECT_EQ(Find(config).releaseNumber(), 148u);
    config.build = QUORVEL::FindBuild::Configuration;
    EXPECT_EQ(Find(config).releaseNumber(), 149u);
}

} // namespace
