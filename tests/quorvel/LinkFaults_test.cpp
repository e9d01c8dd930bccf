// labels: net root threaded slow
// Every exchange of the host's clients over a faulty link: a relay between the
// host's namespace and a device's delays, repeats, reorders or loses the
// datagrams. Each exchange (discovery with the registration of two sinks, the
// stream's start queries, a setting read, a status read, a control-table read,
// a transfer of 200 KB) over each link either gives what it gives over a clean
// link or fails; it never gives another request's data. A device whose every
// answer comes 1.1 tries late is found and its sinks listed.
#include "support/LinkFaultRelay.h"
#include "support/LogCapture.h"
#include "support/PatternSync.h"
#include "support/TargetEmulator.h"
#include "support/TestDevice.h"
#include "support/TestHost.h"
#include "support/WaitUntil.h"

#include "quorvel/find/Control.h"
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace QUORVEL;

namespace {

using Result = std::optional<std::string>;

struct Link {
    const char* name;
    qvtest::LinkFaults toPeer, toHost;
    // Every answer still comes within its try: no request is sent again.
    bool answeredInTime = false;
};

// The peers an exchange talks to: the device's responder, its stream
// emulator and the links of its control chain, each directly or through a relay.
struct Peers {
    VORPA::IPAddress responder;
    VORPA::IPAddress stream;
    StatusLinkList chain;
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (uint8_t& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// The protocol's 30 ms tries for every exchange; the discovery answers of a
// loaded machine collected for longer, and a control-table pass that a slow
// link does not cut.
const ProtocolTimes kTimes{.discoveryWindow = PicoTime::fromMilliseconds(100),
                           .controlPass = PicoTime::fromSeconds(30)};

// A client of the configuration program's or the driver's build, with the
// filter open and a short wait for a stray datagram after a lost burst.
FindConfig client(FindBuild build) {
    FindConfig c;
    c.ownProductId = 0;
    c.build = build;
    c.times = kTimes;
    c.transfer.drain = PicoTime::fromMilliseconds(20);
    return c;
}

class LinkFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        host = qvtest::TestHost::current(&why);
        if (!host) GTEST_SKIP() << "no test namespace: " << why;
        device = qvtest::TestDevice::create(*host, "qh0", "fe80::1", "fe80::2", &why);
        ASSERT_TRUE(device) << why;
        qvtest::TestDeviceConfig config = qvtest::TestDevice::standard();
        config.setup.times.wait = PicoTime::fromMilliseconds(50);
        qvtest::DeviceProgramConfig second = config.programs[0];
        second.name = "sink 2";
        second.sink.sinkNumber = 2;
        second.sink.name = "Digital Out";
        second.sink.statusPort = 0;
        second.controls.clear();
        config.programs.push_back(second);
        config.setup.slotCount = 1;
        config.setup.slotGeometry = {{999, 63, 3}}; // 1,000-byte packets, 64 a block, 4 blocks
        ASSERT_TRUE(device->start(config));
        emulator = device->ns().runInThread([&] {
            qvtest::EmulatorConfig e;
            e.latency = 120;
            e.hardwareLatency = 30;
            auto made = std::make_unique<qvtest::TargetEmulator>(e);
            return made->start() ? std::move(made) : nullptr;
        });
        ASSERT_NE(emulator, nullptr);
    }
    void TearDown() override {
        emulator.reset();
        device.reset();
    }

    Peers direct() {
        Peers p;
        p.responder = device->address();
        p.stream = device->address();
        p.stream.setHostPort(emulator->port());
        p.chain = chain();
        return p;
    }

    // The chain behind sink 1, as the status dialog builds it.
    StatusLinkList chain() {
        FindConfig c = client(FindBuild::Configuration);
        Find find(c);
        EXPECT_TRUE(find.openAll());
        DiscoveryMap found;
        EXPECT_TRUE(find.find(found));
        TargetMap sinks;
        EXPECT_TRUE(find.findSinks(found, sinks, Find::kDriverFlags));
        StatusMap status;
        EXPECT_TRUE(find.getStatus(found, status));
        StatusLinkList list;
        for (const auto& [address, info] : sinks)
            if (info.sinkNumber == 1) Find::listStatus(address, info.sinkNumber, true, status, list);
        return list;
    }

    struct Exchange {
        const char* name;
        std::function<Result(const Peers&)> run;
        // Asks again by its own measure of the round trip (the transfer's
        // acknowledgements), not only after a try's time-out.
        bool pacedAsking = false;
    };

    std::vector<Exchange> exchanges() {
        std::vector<Exchange> list;
        // The driver's client and the configuration program's.
        for (const FindBuild build : {FindBuild::Driver, FindBuild::Configuration}) {
            list.push_back({build == FindBuild::Driver ? "discovery, 2 sinks" : "program's discovery",
                            [build](const Peers& p) -> Result {
                                FindConfig c = client(build);
                                Find find(c);
                                find.extraAddresses() = {p.responder};
                                if (!find.openAll()) return std::nullopt;
                                FindAllResult all;
                                if (!find.findAll(all)) return std::nullopt;
                                std::ostringstream s;
                                for (const auto& [sink, info] : all.sinks)
                                    if (info.targetAddress == p.responder)
                                        s << info.sinkNumber << " " << info.registrationText << " "
                                          << sink.hostPort() << " " << info.targetName << "|";
                                if (s.str().empty()) return std::nullopt;
                                return s.str();
                            }});
        }
        list.push_back({"stream start queries", [](const Peers& p) -> Result {
                            qvtest::PatternSync<192> s;
                            s.setTimes(kTimes);
                            if (s.open(0, PicoTime::fromMilliseconds(20),
                                       static_cast<uint16_t>(p.stream.scope()), "test host", 7, ~0u, ~0u,
                                       0) != 1)
                                return std::nullopt;
                            PicoTime latency = PicoTime::fromMicroseconds(5000);
                            if (s.connect(p.stream, latency, false, 1500) != 1) return std::nullopt;
                            std::ostringstream t;
                            t << std::hex << s.pcmMask() << " " << s.dsdLsbMask() << " " << s.dsdMsbMask()
                              << " " << std::dec << s.latency();
                            return t.str();
                        }});
        list.push_back({"setting read", [](const Peers& p) -> Result {
                            FindConfig c = client(FindBuild::Configuration);
                            Find find(c);
                            if (!find.openAll()) return std::nullopt;
                            std::vector<SettingInfo> items;
                            if (!find.getTargetSettings(p.responder, items, true)) return std::nullopt;
                            std::ostringstream s;
                            for (const SettingInfo& i : items) {
                                s << i.kind << " " << i.name << " " << i.text << " " << i.value << " [";
                                for (const std::string& o : i.options)
                                    s << o << ",";
                                s << "]|";
                            }
                            return s.str();
                        }});
        list.push_back(
            {"status read", [](const Peers& p) -> Result {
                 FindConfig c = client(FindBuild::Configuration);
                 Find find(c);
                 if (!find.openAll()) return std::nullopt;
                 uint16_t count = 0;
                 if (!find.getStatusCount(p.responder, count) || count == 0) return std::nullopt;
                 std::ostringstream s;
                 s << count << ":";
                 for (uint16_t n = 1; n <= count; ++n) {
                     VORPA::IPAddress address;
                     uint16_t version = 0, kind = 0;
                     std::string text;
                     StatusRecord record;
                     if (!find.getStatusEntry(p.responder, n, address, version, text, record, kind))
                         return std::nullopt;
                     if (address.isNull()) return std::nullopt; // unanswered
                     s << n << " " << kind << " " << text << " " << address.hostPort() << "|";
                 }
                 return s.str();
             }});
        list.push_back({"control-table read", [](const Peers& p) -> Result {
                            if (p.chain.empty()) return std::nullopt;
                            Control control("ASIO Control", ~uint64_t{0}, kTimes);
                            if (!control.open() || !control.readTable(p.chain)) return std::nullopt;
                            std::string t;
                            for (const ControlEntry& e : control.table())
                                t += std::to_string(e.id) + ":" + std::to_string(e.kind) + "=" +
                                     std::to_string(e.value) + "/" + std::to_string(e.flags) + " ";
                            return t;
                        }});
        list.push_back(
            {"transfer of 200 KB",
             [this](const Peers& p) -> Result {
                 FindConfig c = client(FindBuild::Configuration);
                 Find find(c);
                 if (!find.openAll()) return std::nullopt;
                 const std::vector<uint8_t> data = pattern(200000);
                 // Bursts of one packet: an acknowledgement of one
                 // burst reads like that of the next.
                 if (!find.Transfer(p.responder, 0, VORPA::BufferCS_const(data.data(), data.size()), 1))
                     return std::nullopt;
                 return device->target()->received() == data ? "delivered" : "corrupted";
             },
             true});
        return list;
    }

    // The peers of the faulty link: a relay in front of each.
    Peers through(const Peers& clean, const Link& link,
                  std::vector<std::unique_ptr<qvtest::LinkFaultRelay>>& relays) {
        const auto relay = [&](const VORPA::IPAddress& peer) {
            relays.push_back(std::make_unique<qvtest::LinkFaultRelay>(peer, link.toPeer, link.toHost));
            EXPECT_TRUE(relays.back()->ok());
            return relays.back()->address();
        };
        Peers p;
        p.responder = relay(clean.responder);
        p.stream = relay(clean.stream);
        p.chain = clean.chain;
        for (StatusLink& l : p.chain)
            l.statusAddress = relay(l.statusAddress);
        return p;
    }

    std::unique_ptr<qvtest::TestHost> host;
    std::unique_ptr<qvtest::TestDevice> device;
    std::unique_ptr<qvtest::TargetEmulator> emulator;
};

TEST_F(LinkFaultsTest, EveryExchangeIsRightOrFailsOnEveryLink) {
    const PicoTime answer = kTimes.answer;
    const PicoTime late = PicoTime::fromRaw(answer.value() * 11 / 10);
    std::vector<Link> links(7);
    links[0].name = "clean";
    links[1].name = "late by 1.1 tries";
    links[1].toHost.delay = late;
    links[2].name = "duplicated";
    links[2].toPeer.copies = links[2].toHost.copies = 2;
    links[3].name = "late and duplicated";
    links[3].toHost.delay = late;
    links[3].toPeer.copies = links[3].toHost.copies = 2;
    links[4].name = "reordered";
    links[4].toPeer.reorder = links[4].toHost.reorder = true;
    links[5].name = "1% lost";
    links[5].toPeer.lossOneIn = links[5].toHost.lossOneIn = 100;
    links[5].toHost.seed = 7;
    links[6].name = "late within the try";
    links[6].toHost.delay = PicoTime::fromRaw(answer.value() * 6 / 10);
    links[6].answeredInTime = true;

    const std::vector<Exchange> list = exchanges();
    const Peers clean = direct();
    ASSERT_EQ(clean.chain.size(), 2u) << "the sink's chain: the sink and the amplifier";
    std::vector<std::string> reference;
    for (const Exchange& e : list) {
        const Result r = e.run(clean);
        ASSERT_TRUE(r.has_value()) << e.name << " fails without a relay";
        reference.push_back(*r);
    }

    // The requests each exchange sent over the clean link.
    std::vector<uint64_t> cleanRequests(list.size(), 0);
    std::printf("%-22s", "link");
    for (const Exchange& e : list)
        std::printf(" | %-19s", e.name);
    std::printf("\n");
    for (const Link& link : links) {
        SCOPED_TRACE(link.name);
        std::printf("%-22s", link.name);
        for (size_t i = 0; i < list.size(); ++i) {
            std::vector<std::unique_ptr<qvtest::LinkFaultRelay>> relays;
            const Peers faulty = through(clean, link, relays);
            const Result r = host->runInThread([&] { return list[i].run(faulty); });
            uint64_t requests = 0;
            for (const auto& relay : relays)
                requests += relay->sent(0);
            if (&link == &links[0]) cleanRequests[i] = requests;
            if (link.answeredInTime && !list[i].pacedAsking) {
                EXPECT_EQ(requests, cleanRequests[i])
                    << list[i].name << ": a request answered in time went again";
            }
            const char* verdict = !r ? "failed" : *r == reference[i] ? "right" : "WRONG";
            std::printf(" | %-19s", verdict);
            std::fflush(stdout);
            if (r) {
                EXPECT_EQ(*r, reference[i]) << list[i].name << ": another request's data";
            }
            // A link that only delays, or only repeats, keeps every answer:
            // a client that takes its own answers gets them all.
            if (link.toPeer.lossOneIn == 0 && !link.toPeer.reorder) {
                EXPECT_TRUE(r.has_value()) << list[i].name << " failed";
            }
        }
        std::printf("\n");
    }
}

// A target that acknowledges every burst 0.9 s late: a stop given while the
// transfer waits ends it there, before any further acknowledgement comes,
// with false and "Transfer stopped".
TEST_F(LinkFaultsTest, AStopEndsATransferWhileItWaits) {
    qvtest::LinkFaults slowAcks;
    slowAcks.delay = PicoTime::fromMilliseconds(900);
    slowAcks.onlyCommand = Find::kTransferData + 1;
    qvtest::LinkFaultRelay relay(device->address(), qvtest::LinkFaults(), slowAcks);
    ASSERT_TRUE(relay.ok());
    const std::vector<uint8_t> data = pattern(200000);
    std::atomic<bool> stop{false};
    qvtest::LogCapture::start(6);
    bool result = true;
    std::thread transfer([&] {
        FindConfig c = client(FindBuild::Configuration);
        Find find(c);
        find.setTransferStop(&stop);
        result = find.openAll() &&
                 find.Transfer(relay.address(), 0, VORPA::BufferCS_const(data.data(), data.size()), 0);
    });
    // The first burst has gone out (its packets passed the relay); its
    // acknowledgement is on its way.
    ASSERT_TRUE(qvtest::waitUntil([&] { return relay.sent(0) >= 10; }, "the first burst at the relay"));
    const uint64_t answersBefore = relay.sent(1);
    stop = true;
    transfer.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(qvtest::LogCapture::contains("Transfer stopped"));
    EXPECT_EQ(relay.sent(1), answersBefore) << "the transfer waited for an acknowledgement after the stop";
    qvtest::LogCapture::stop();
}

} // namespace
