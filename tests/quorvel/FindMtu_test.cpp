// labels: net root
// The MTU test against fake targets behind veth links of several MTUs.
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"

#include "support/FakeTarget.h"
#include "support/FindLan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using QUORVEL::Find;
using QUORVEL::FindConfig;

struct MtuRun {
    bool result = false;
    uint32_t active = 0, interfaceMtu = 0;
    std::vector<size_t> probes;
};

// A client and one target on a link of the MTU; adjust changes the LAN first.
MtuRun measure(PicoTime probeWindow, uint32_t mtu, fake::EchoMode mode,
               const std::function<void(qvtest::FindLan&)>& adjust = {}) {
    MtuRun run;
    qvtest::FindLan lan;
    const std::string why = lan.make(1, 1, mtu);
    if (!why.empty()) {
        ADD_FAILURE() << why;
        return run;
    }
    if (adjust) adjust(lan);
    qvtest::LanTarget& t = lan.targets[0][0];
    fake::Knobs k;
    k.echo = mode;
    auto target =
        t.host->runInThread([&] { return std::make_unique<fake::FakeTarget>(k, std::vector{t.index}); });
    EXPECT_TRUE(target->ok());
    lan.client->runInThread([&] {
        FindConfig config;
        config.times.mtuProbe = probeWindow;
        Find find(config);
        EXPECT_TRUE(find.openAll());
        VORPA::IPAddress address = t.address;
        address.setHostPort(1); // the probe goes to 19642 whatever the port
        // A new link resolves the neighbour with its first datagram; that may
        // take longer than a probe's short window, so one query goes first.
        find.ping(address);
        run.result = find.testMtu(address, run.active, run.interfaceMtu);
    });
    run.probes = target->probeSizes();
    return run;
}

// What the target received and what the client measured, for a failure's message.
std::string seen(const MtuRun& run) {
    return "probes the target received: " + ::testing::PrintToString(run.probes) + ", interface MTU " +
           std::to_string(run.interfaceMtu) + ", active " + std::to_string(run.active);
}

// The probe window is what a probe costs when its datagram is lost: the
// tests where probes are lost shorten it to 5 ms. Where none is lost (every
// probe is answered or refused by the kernel at once), a wait costs nothing
// unless the machine holds the target's thread back, and a short window would
// then count an answered probe as failed (three late echoes of the 1,280
// probe on a loaded machine: 1,279); those tests give it a second.
class FindMtu : public ::testing::Test {
  protected:
    static constexpr PicoTime kProbesLost = PicoTime::fromMilliseconds(5);
    static constexpr PicoTime kNoProbeLost = PicoTime::fromSeconds(1);
};

// A 1,500 link that carries everything: seven probes, 1,500.
TEST_F(FindMtu, LinkOf1500) {
    const MtuRun run = measure(kNoProbeLost, 1500, fake::EchoMode::Check);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.active, 1500u);
    EXPECT_EQ(run.interfaceMtu, 1500u);
    // Datagram sizes (packet size - 48) of the bits 10, 8, 7, 6, 4, 3, 2. The
    // probe window is short here; a probe whose echo came late on a busy
    // machine is tried again at the same size, which is the same step.
    std::vector<size_t> steps = run.probes;
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    EXPECT_EQ(steps, (std::vector<size_t>{1024 - 48, 1280 - 48, 1408 - 48, 1472 - 48, 1488 - 48, 1496 - 48,
                                          1500 - 48}));
}

TEST_F(FindMtu, LinkOf9000) {
    const MtuRun run = measure(kNoProbeLost, 9000, fake::EchoMode::Check);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.active, 9000u) << seen(run);
    EXPECT_EQ(run.interfaceMtu, 9000u);
}

// The far end takes only 1,500: larger probes are lost. (A veth end lets a
// VLAN tag's 4 bytes beyond its MTU pass, so 1,504 can still arrive whole.)
TEST_F(FindMtu, FarEndSmaller) {
    const MtuRun run = measure(kProbesLost, 9000, fake::EchoMode::Check, [](qvtest::FindLan& lan) {
        ASSERT_TRUE(lan.targets[0][0].host->setMtu(lan.targets[0][0].device, 1500));
    });
    EXPECT_TRUE(run.result);
    EXPECT_GE(run.active, 1500u);
    EXPECT_LE(run.active, 1504u);
    EXPECT_EQ(run.interfaceMtu, 9000u);
}

// A route of 1,280 towards the target: the kernel refuses larger probes for
// their size (they would have to be fragmented), each counts as a failed probe
// and the search goes on down to 1,280.
TEST_F(FindMtu, RefusedProbesCountAsFailed) {
    const MtuRun run = measure(kNoProbeLost, 9000, fake::EchoMode::Check, [](qvtest::FindLan& lan) {
        ASSERT_EQ(lan.client->ip({"-6", "route", "add", qvtest::FindLan::hostText(0, 0) + "/128", "dev",
                                  "qc0", "mtu", "lock", "1280"}),
                  0);
    });
    EXPECT_TRUE(run.result) << seen(run);
    EXPECT_EQ(run.active, 1280u) << seen(run);
    for (size_t size : run.probes)
        EXPECT_LE(size, 1280u - 48); // nothing left in fragments
}

// A target that only echoes: "nosupport", true, and never more than the link carries.
TEST_F(FindMtu, EchoingTarget) {
    MtuRun run = measure(kNoProbeLost, 9000, fake::EchoMode::Echo);
    EXPECT_TRUE(run.result) << seen(run);
    EXPECT_EQ(run.active, 1500u);
    // One probe shows the echo; a loaded machine may let its 10 ms window pass
    // and the probe is asked again, but the search never walks the sizes.
    EXPECT_GE(run.probes.size(), 1u);
    EXPECT_LE(run.probes.size(), 3u);
    run = measure(kNoProbeLost, 1280, fake::EchoMode::Echo);
    EXPECT_TRUE(run.result) << seen(run);
    EXPECT_EQ(run.active, 1280u);
    EXPECT_EQ(run.interfaceMtu, 1280u);
}

// Wrong sums reject every bit and a silent target confirms none: both end with
// "nosupport" and false once the size reaches 64.
TEST_F(FindMtu, WrongSumsAndSilentTarget) {
    for (fake::EchoMode mode : {fake::EchoMode::WrongSum, fake::EchoMode::Silent}) {
        const MtuRun run = measure(kProbesLost, 1500, mode);
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.active, 1500u);
        EXPECT_EQ(run.interfaceMtu, 1500u);
        // Bits 10 down to 7 (1,024 to 128), each once when answered, three times when not;
        // an answer that misses its 10 ms window on a loaded machine costs one more try.
        if (mode == fake::EchoMode::Silent) {
            EXPECT_EQ(run.probes.size(), 12u);
        } else {
            EXPECT_GE(run.probes.size(), 4u);
            EXPECT_LE(run.probes.size(), 12u);
        }
    }
}

// No local interface with the target's scope: false, interface MTU 0.
TEST_F(FindMtu, NoInterface) {
    qvtest::FindLan lan;
    const std::string why = lan.make(1, 1);
    if (!why.empty()) GTEST_SKIP() << why;
    lan.client->runInThread([&] {
        Find find(FindConfig{.times = {.mtuProbe = kProbesLost}});
        ASSERT_TRUE(find.openAll());
        VORPA::IPAddress address = lan.targets[0][0].address;
        address.setScope(address.scope() + 50);
        uint32_t active = 0, interfaceMtu = 7;
        EXPECT_FALSE(find.testMtu(address, active, interfaceMtu));
        EXPECT_EQ(interfaceMtu, 0u);
        EXPECT_EQ(active, 1500u);
    });
}

} // namespace
