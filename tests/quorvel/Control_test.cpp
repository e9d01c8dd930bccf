// labels: net root
// The control-table client against a device in its own namespace: a sink
// with a status and a volume entry, and an amplifier behind it that holds the
// chain's end volume.
#include "support/LateRelay.h"
#include "support/LogCapture.h"
#include "support/TestDevice.h"
#include "support/TestHost.h"

#include "quorvel/find/Control.h"
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using QUORVEL::Control;
using QUORVEL::ControlEntry;
using qvtest::DeviceProgram;
using qvtest::ProgramRequest;

constexpr uint64_t kClientId = 0x1122334455667788ull;

class ControlTable : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        host = qvtest::TestHost::current(&why);
        if (!host) GTEST_SKIP() << "no test namespace: " << why;
        device = qvtest::TestDevice::create(*host, "qh0", "fe80::1", "fe80::2", &why);
        ASSERT_TRUE(device) << why;
        config = qvtest::TestDevice::standard();
        config.setup.times.wait = PicoTime::fromMilliseconds(50);
    }
    void TearDown() override { device.reset(); }
    // Longer answer tries than the protocol's 30 ms, so a loaded machine
    // does not turn a slow answer into a failed exchange; discovery answers
    // collected for longer than 30 ms, so a loaded machine (a sanitizer
    // build, tests in parallel) does not lose a target.
    QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(250),
                                 .discoveryWindow = PicoTime::fromMilliseconds(200)};
    DeviceProgram& sink() { return device->program(0); }
    DeviceProgram& amp() { return device->program(1); }

    // The chain behind sink 1, as the status dialog builds it.
    QUORVEL::StatusLinkList links() {
        QUORVEL::FindConfig c;
        c.times = times;
        c.ownProductId = 0;
        c.build = QUORVEL::FindBuild::Configuration;
        QUORVEL::Find find(c);
        EXPECT_TRUE(find.openAll());
        QUORVEL::DiscoveryMap found;
        EXPECT_TRUE(find.find(found));
        QUORVEL::TargetMap sinks;
        EXPECT_TRUE(find.findSinks(found, sinks, QUORVEL::Find::kDriverFlags));
        QUORVEL::StatusMap status;
        EXPECT_TRUE(find.getStatus(found, status));
        QUORVEL::StatusLinkList list;
        if (sinks.empty()) return list;
        const auto& [address, info] = *sinks.begin();
        QUORVEL::Find::listStatus(address, info.sinkNumber, true, status, list);
        return list;
    }

    std::unique_ptr<qvtest::TestHost> host;
    std::unique_ptr<qvtest::TestDevice> device;
    qvtest::TestDeviceConfig config;
};

TEST_F(ControlTable, ReadsEveryLinkOfTheChainAndDecodesItsEntries) {
    ASSERT_TRUE(device->start(config));
    const QUORVEL::StatusLinkList chain = links();
    ASSERT_EQ(chain.size(), 2u) << "the sink and the amplifier behind it";
    Control control("ASIO Control", kClientId, times);
    ASSERT_TRUE(control.open());
    ASSERT_TRUE(control.readTable(chain));

    const auto& table = control.table();
    ASSERT_EQ(table.size(), 3u);
    struct Expect {
        uint16_t id, kind;
        uint8_t chainEnd, ownSink;
        size_t link;
    };
    const Expect expect[] = {{1, ControlEntry::kStatus, 0, 1, 0},
                             {2, ControlEntry::kVolume, 0, 1, 0},
                             {1, ControlEntry::kVolume, 1, 0, 1}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].id, expect[i].id);
        EXPECT_EQ(table[i].kind, expect[i].kind);
        EXPECT_EQ(table[i].chainEnd, expect[i].chainEnd);
        EXPECT_EQ(table[i].ownSink, expect[i].ownSink);
        EXPECT_EQ(table[i].peer, chain[expect[i].link].statusAddress);
    }
    EXPECT_EQ(sink().clientId(), kClientId);
    EXPECT_EQ(amp().clientId(), kClientId);
    ASSERT_EQ(sink().requests(58).size(), 1u);
    EXPECT_EQ(sink().requests(58)[0].flags, 1) << "request 58 carries the client id as data";

    QUORVEL::StreamFormat expected;
    expected.setChannels(2);
    expected.setSampleFormat(0x100);
    expected.setRate(44100);
    EXPECT_EQ(control.statusValue(), expected.value());
    bool playing = false;
    EXPECT_TRUE(control.isPlaying(playing));
    EXPECT_TRUE(playing);
    int16_t volume = 0;
    EXPECT_TRUE(control.volume(volume));
    EXPECT_EQ(volume, -350) << "the chain's end holds the volume";
}

TEST_F(ControlTable, SetVolumeWritesTheChainEndAndZeroElsewhereFromTheLastEntry) {
    config.programs[0].controls[1].value = 0x1234; // the sink's own volume, not the chain's end
    ASSERT_TRUE(device->start(config));
    Control control("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(control.open());
    ASSERT_TRUE(control.readTable(links()));
    sink().clearRequests();
    amp().clearRequests();

    ASSERT_TRUE(control.setVolume(-350));
    const auto ampSets = amp().requests(62);
    const auto sinkSets = sink().requests(62);
    ASSERT_EQ(ampSets.size(), 1u);
    ASSERT_EQ(sinkSets.size(), 1u);
    // -350 as a 48-bit two's complement behind the id with the set bit.
    EXPECT_EQ(ampSets[0].p[0], 1 | 0x8000);
    EXPECT_EQ(ampSets[0].p[1], 0xFEA2);
    EXPECT_EQ(ampSets[0].p[2], 0xFFFF);
    EXPECT_EQ(ampSets[0].p[3], 0xFFFF);
    EXPECT_EQ(sinkSets[0].p[0], 2 | 0x8000);
    EXPECT_EQ(sinkSets[0].p[1], 0);
    EXPECT_EQ(sinkSets[0].p[2], 0);
    EXPECT_EQ(sinkSets[0].p[3], 0);
    EXPECT_EQ(amp().controls()[0].value, 0xFFFFFFFFFEA2ull);
    EXPECT_EQ(sink().controls()[1].value, 0u);
    int16_t volume = 0;
    EXPECT_TRUE(control.volume(volume));
    EXPECT_EQ(volume, -350);
    // The status entry is never written.
    for (const ProgramRequest& r : sinkSets)
        EXPECT_NE(r.p[0] & 0x7FFF, 1);
}

TEST_F(ControlTable, AnAnswerNamingAnotherIdFailsAtThatEntryAndLeavesTheRest) {
    config.programs[0].wrongIdFor = 2;
    ASSERT_TRUE(device->start(config));
    Control control("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(control.open());
    EXPECT_FALSE(control.readTable(links())) << "the refresh after reading fails at the sink's volume";
    ASSERT_EQ(control.table().size(), 3u) << "the entries were read before the refresh";
    EXPECT_TRUE(amp().requests(62).empty()) << "nothing is read after the failing entry";
    EXPECT_EQ(control.table()[2].value, 0u) << "the amplifier's entry keeps its old value";
    EXPECT_FALSE(control.setValue(1, -50)) << "a set answered with another id fails";
    EXPECT_FALSE(control.setValue(3, 0)) << "no entry at that index";
}

TEST_F(ControlTable, EntryCountsFrom0x8000AreRefusedBeforeAnyEntryIsAsked) {
    for (int32_t count : {0x8000, 0xFFFF}) {
        SCOPED_TRACE(count);
        config.programs[1].reportedCount = count;
        ASSERT_TRUE(device->start(config));
        Control control("ASIO Control", ~uint64_t{0}, times);
        ASSERT_TRUE(control.open());
        const auto chain = links();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_FALSE(control.readTable(chain));
        EXPECT_EQ(control.table().size(), 2u) << "the sink's entries read before stay";
        for (const ProgramRequest& r : amp().requests(60))
            EXPECT_EQ(r.p[0], 0) << "no entry of the refused link is asked for";
        EXPECT_TRUE(amp().requests(62).empty()) << "an id with the set bit would have written the table";
    }
}

TEST_F(ControlTable, ALinkWithoutEntriesAddsNothingAndReadingGoesOn) {
    config.programs[0].controls.clear();
    ASSERT_TRUE(device->start(config));
    Control control("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(control.open());
    ASSERT_TRUE(control.readTable(links()));
    ASSERT_EQ(control.table().size(), 1u);
    EXPECT_EQ(control.table()[0].kind, ControlEntry::kVolume);
    bool playing = true;
    EXPECT_FALSE(control.isPlaying(playing)) << "no status entry";
    EXPECT_EQ(control.statusValue(), 0u);
    Control empty("ASIO Control", 0, times);
    EXPECT_TRUE(empty.refresh()) << "an empty table refreshes";
    EXPECT_TRUE(empty.setVolume(-50)) << "a table without volume entries";
}

TEST_F(ControlTable, AStoppedStatusEntryClearsPlaying) {
    config.programs[0].controls[0].flags = 1;
    ASSERT_TRUE(device->start(config));
    Control control("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(control.open());
    ASSERT_TRUE(control.readTable(links()));
    bool playing = true;
    EXPECT_TRUE(control.isPlaying(playing));
    EXPECT_FALSE(playing);
    sink().setControl(0, {1, config.programs[0].controls[0].value, 1 | 2});
    ASSERT_TRUE(control.refresh());
    EXPECT_TRUE(control.isPlaying(playing));
    EXPECT_TRUE(playing) << "the refresh takes the flags of the new answer";
}

// A link that announces thousands of entries is read up to the bound of one
// link, and a log line says so; the links behind it are read as before.
TEST_F(ControlTable, AHugeTableIsReadUpToTheBound) {
    for (int i = 0; i < 4998; ++i)
        config.programs[0].controls.push_back({0, 0, 1});
    ASSERT_TRUE(device->start(config));
    // One pass reads it all: the requests are counted.
    times.controlPass = PicoTime::fromSeconds(60);
    Control control("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(control.open());
    const auto chain = links();
    qvtest::LogCapture::start(6);
    EXPECT_TRUE(control.readTable(chain));
    qvtest::LogCapture::stop();
    ASSERT_EQ(control.table().size(), size_t{Control::kMaxLinkEntries} + 1);
    EXPECT_TRUE(control.tableCut());
    EXPECT_EQ(control.announcedEntries(), 5001u);
    EXPECT_EQ(sink().requests(60).size(), size_t{Control::kMaxLinkEntries} + 1)
        << "the count and the kept kinds";
    EXPECT_EQ(sink().requests(62).size(), size_t{Control::kMaxLinkEntries});
    EXPECT_EQ(qvtest::LogCapture::count("Control table cut : "), 1) << qvtest::LogCapture::all();
    int16_t volume = 0;
    EXPECT_TRUE(control.volume(volume)) << "the chain's end behind the cut link";
    EXPECT_EQ(volume, -350);
}

// A refresh that runs out of time stops after the entry it is at, and the
// next one goes on from there: every entry is read again in turn.
TEST_F(ControlTable, ARefreshOutOfTimeGoesOnWhereItStopped) {
    ASSERT_TRUE(device->start(config));
    Control control("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(control.open());
    ASSERT_TRUE(control.readTable(links()));
    ASSERT_EQ(control.table().size(), 3u);
    QUORVEL::ProtocolTimes onePass = times;
    onePass.controlPass = PicoTime::fromRaw(1);
    control.setTimes(onePass);
    sink().clearRequests();
    amp().clearRequests();
    std::vector<std::pair<size_t, size_t>> reads; // the sink's and the amplifier's after each refresh
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(control.refresh());
        reads.emplace_back(sink().requests(62).size(), amp().requests(62).size());
    }
    const std::vector<std::pair<size_t, size_t>> expected = {{1, 0}, {2, 0}, {2, 1}, {3, 1}};
    EXPECT_EQ(reads, expected) << "one entry a refresh, in table order, round again";
}

// Every link answering each request after the try's time-out: the table read
// through them is the table read directly, or the read fails; an answer is
// never taken for another request (a count for a kind, one entry's for another).
TEST_F(ControlTable, LateAnswersAreNeverTakenForAnotherRequest) {
    config.programs[0].controls.push_back({3, 0x77, 1});
    config.programs[1].controls.push_back({0, 0x55, 1});
    ASSERT_TRUE(device->start(config));
    const QUORVEL::StatusLinkList chain = links();
    ASSERT_EQ(chain.size(), 2u);
    const auto tableText = [](const Control& control) {
        std::string t;
        for (const ControlEntry& e : control.table())
            t += std::to_string(e.id) + ":" + std::to_string(e.kind) + "=" + std::to_string(e.value) + "/" +
                 std::to_string(e.flags) + " ";
        return t;
    };
    Control direct("ASIO Control", kClientId, times);
    ASSERT_TRUE(direct.open());
    ASSERT_TRUE(direct.readTable(chain));
    const std::string reference = tableText(direct);

    // The protocol's 30 ms tries, every answer 40 ms late; the whole read unhurried.
    times.answer = QUORVEL::ProtocolTimes{}.answer;
    times.controlPass = PicoTime::fromSeconds(30);
    const PicoTime delay = PicoTime::fromRaw(times.answer.value() * 4 / 3);
    std::vector<std::unique_ptr<qvtest::LateRelay>> relays;
    QUORVEL::StatusLinkList late = chain;
    for (QUORVEL::StatusLink& link : late) {
        relays.push_back(std::make_unique<qvtest::LateRelay>(link.statusAddress, delay));
        ASSERT_TRUE(relays.back()->ok());
        link.statusAddress = relays.back()->address();
    }
    Control control("ASIO Control", kClientId, times);
    ASSERT_TRUE(control.open());
    int right = 0;
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        if (!control.readTable(late)) continue;
        // The peers differ (the relays): compare what the entries hold.
        EXPECT_EQ(tableText(control), reference) << "an answer taken for another request";
        if (tableText(control) == reference) ++right;
        if (control.refresh()) {
            EXPECT_EQ(tableText(control), reference);
        }
    }
    EXPECT_GT(right, 0) << "each answer still comes within the next try";
}

// Passes of a single exchange each: the read goes on where the last pass
// stopped, asks nothing twice, and ends with the table one pass reads; a
// volume set goes on the same way until every volume entry is set.
TEST_F(ControlTable, ReadAndVolumeSetCutByTheirTimeGoOnWhereTheyStopped) {
    ASSERT_TRUE(device->start(config));
    const QUORVEL::StatusLinkList chain = links();
    ASSERT_EQ(chain.size(), 2u);
    Control direct("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(direct.open());
    ASSERT_TRUE(direct.readTable(chain));
    sink().clearRequests();
    amp().clearRequests();

    times.controlPass = PicoTime::fromRaw(1);
    Control control("ASIO Control", ~uint64_t{0}, times);
    ASSERT_TRUE(control.open());
    int passes = 1;
    bool whole = control.readTable(chain);
    for (; !control.tableRead() && passes < 20; ++passes)
        whole = control.readMore();
    ASSERT_TRUE(control.tableRead());
    EXPECT_GT(passes, 2) << "the read was cut";
    ASSERT_EQ(control.table().size(), direct.table().size());
    for (size_t i = 0; i < direct.table().size(); ++i) {
        EXPECT_EQ(control.table()[i].peer, direct.table()[i].peer) << i;
        EXPECT_EQ(control.table()[i].id, direct.table()[i].id) << i;
        EXPECT_EQ(control.table()[i].kind, direct.table()[i].kind) << i;
    }
    EXPECT_EQ(sink().requests(58).size() + amp().requests(58).size(), 2u) << "one client request a link";
    EXPECT_EQ(sink().requests(60).size(), 3u) << "the count and two kinds, each once";
    EXPECT_EQ(amp().requests(60).size(), 2u);
    // The refreshes of one entry a pass have all values by now, or the next ones will.
    for (int i = 0; i < 3 && !whole; ++i)
        whole = control.refresh();
    int16_t volume = 0;
    EXPECT_TRUE(control.volume(volume));
    EXPECT_EQ(volume, -350);

    sink().clearRequests();
    amp().clearRequests();
    EXPECT_FALSE(control.setVolume(-400)) << "one set a pass";
    EXPECT_TRUE(control.volumePending());
    EXPECT_EQ(control.volumeEntriesSet(), 1u);
    EXPECT_TRUE(control.setVolumeMore());
    EXPECT_FALSE(control.volumePending());
    EXPECT_EQ(control.volumeEntriesSet(), 2u);
    ASSERT_EQ(amp().requests(62).size(), 1u);
    ASSERT_EQ(sink().requests(62).size(), 1u);
    EXPECT_EQ(amp().requests(62)[0].p[0], 1 | 0x8000) << "the chain's end first";
    EXPECT_EQ(sink().requests(62)[0].p[0], 2 | 0x8000);
}

// A stop flag set from another thread ends a read after the exchange in hand.
TEST_F(ControlTable, AStopEndsTheReadBetweenTwoExchanges) {
    ASSERT_TRUE(device->start(config));
    const QUORVEL::StatusLinkList chain = links();
    std::atomic<bool> stop{true};
    Control control("ASIO Control", ~uint64_t{0}, times);
    control.setStop(&stop);
    ASSERT_TRUE(control.open());
    sink().clearRequests();
    amp().clearRequests();
    EXPECT_FALSE(control.readTable(chain));
    EXPECT_FALSE(control.tableRead());
    EXPECT_EQ(sink().requests(58).size(), 1u);
    EXPECT_EQ(sink().requests(60).size(), 1u) << "its count, then nothing";
    EXPECT_TRUE(amp().requests(58).empty());
    stop = false;
    EXPECT_TRUE(control.readMore()) << "the read goes on once the stop is lifted";
    EXPECT_EQ(control.table().size(), 3u);
}

TEST(ControlFormat, StatusValueMovesBits16To47Up) {
    EXPECT_EQ(Control::formatWord(0x0000'ABCD'1234ull), 0x0000'ABCD'0000'1234ull);
    EXPECT_EQ(Control::formatWord(0xFFFF'FFFF'FFFFull), 0xFFFF'FFFF'0000'FFFFull);
    EXPECT_EQ(DeviceProgram::statusValueOf(Control::formatWord(0x0080'000A'0102ull)), 0x0080'000A'0102ull);
}

} // namespace
