// A host namespace and a device namespace joined by a veth pair, a responder
// in the device namespace whose device operations keep a small store, a relay
// in the host namespace that can lose, repeat or change datagrams on their
// way, and a capture of the log lines.
#pragma once

#include "support/LogCapture.h"
#include "support/Relay.h"
#include "support/ResponderReach.h"
#include "support/StoreTarget.h"
#include "support/TestHost.h"

#include "quorvel/find/FindConfig.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/message/SendBuffer.h"
#include "quorvel/target/Target.h"
#include "quorvel/target/TargetTimes.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qvtest {

// Host fe80::1 on qh0 <-> device fe80::2 on qd0.
class ContentLink : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        hostNs = TestHost::create(&why);
        deviceNs = TestHost::create(&why);
        if (!hostNs || !deviceNs) GTEST_SKIP() << "no test namespaces: " << why;
        ASSERT_TRUE(TestHost::link(*hostNs, "qh0", *deviceNs, "qd0"));
        ASSERT_TRUE(hostNs->addAddress("qh0", "fe80::1/64"));
        ASSERT_TRUE(deviceNs->addAddress("qd0", "fe80::2/64"));
        hostIndex = hostNs->interfaceIndex("qh0");
        setup.times.wait = PicoTime::fromMilliseconds(50);
        // A device has its processor to itself; here the responder shares the
        // machine's cores, so its loop runs at the time-critical level (that
        // of a device keeping clock samples), not the idle one a loaded
        // machine would starve.
        setup.synchronisationOn = 1;
    }
    void TearDown() override {
        relay.reset();
        if (target) target->close();
        target.reset();
        LogCapture::stop();
    }

    // The host's client (a case may change its times before it makes one).
    QUORVEL::FindConfig hostConfig() const { return client; }

    void openTarget() {
        if (target) target->close();
        target = std::make_unique<StoreTarget>(setup);
        ASSERT_TRUE(deviceNs->runInThread([&] { return target->open(false); }));
        ASSERT_TRUE(waitReachable()) << "the responder never answered";
    }
    // The link may take a moment to carry traffic after it came up.
    bool waitReachable() { return waitResponder(*hostNs, device()); }
    void openRelay() {
        relay = hostNs->runInThread([&] { return std::make_unique<Relay>(device()); });
        ASSERT_TRUE(relay && relay->ok());
    }
    VORPA::IPAddress device() const {
        const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 2};
        VORPA::IPAddress a = VORPA::IPAddress::fromGroups(g, QUORVEL::Target::kRequestPort);
        a.setScope(hostIndex);
        return a;
    }

    std::unique_ptr<TestHost> hostNs, deviceNs;
    uint32_t hostIndex = 0;
    QUORVEL::TargetSetup setup;
    // Longer answer tries than the protocol's 30 ms: a loaded machine must
    // not turn a slow answer into a failed exchange. The acknowledgement keeps
    // its 1 s (a loaded machine may stall a burst for a while); a stray
    // datagram after a lost burst is waited for briefly.
    QUORVEL::FindConfig client{.times = {.answer = PicoTime::fromMilliseconds(250)},
                               .transfer = {.drain = PicoTime::fromMilliseconds(20)}};
    std::unique_ptr<StoreTarget> target;
    std::unique_ptr<Relay> relay;
};

} // namespace qvtest
