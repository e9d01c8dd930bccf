// The MTU test while other datagrams keep arriving: over a socket whose every
// receive brings a datagram from another sender after a short pause, faster
// than a probe's window. Each try must keep its own deadline, so the test ends
// after its probes' windows whatever keeps coming: the noise lasts as long as
// only a hang would, and the probes must be over while it still comes.
#include "quorvel/find/Find.h"
#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/UDPV6.h"
#include "vorpa/UDPV6EBuffer.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using QUORVEL::Find;

constexpr uint32_t kScope = 7;

VORPA::IPAddress linkAddress(uint16_t last, uint16_t port) {
    const uint16_t groups[8] = {0xfe80, 0, 0, 0, 0, 0, 0, last};
    VORPA::IPAddress a = VORPA::IPAddress::fromGroups(groups, port);
    a.setScope(kScope);
    return a;
}

// Sends go nowhere; each receive waits 1 ms (never past its time-out) and
// brings an echo answer from another host, until the noise ends.
class NoisySocket : public VORPA::UDPV6 {
  public:
    explicit NoisySocket(Clock::duration noise) : until_(Clock::now() + noise) {}

    bool transfer(const VORPA::BufferList& sends, const PicoTime* at, const VORPA::BufferList& receives,
                  VORPA::IPAddress* sender, VORPA::EthernetSocket*) override {
        probes += sends.size();
        if (receives.empty() || receives[0] == nullptr) return true;
        VORPA::EthernetBuffer* b = receives[0];
        const PicoTime now = PicoTime::now();
        const uint64_t left =
            at != nullptr && PicoTime::compare(*at, now) > 0 ? at->value() - now.value() : 0;
        const auto pause = std::chrono::microseconds(std::min<uint64_t>(left / 1000000, 1000));
        std::this_thread::sleep_for(pause);
        b->length = 0;
        if (Clock::now() >= until_) ranOut = true;
        if (pause < std::chrono::milliseconds(1) || ranOut) return true; // time-out
        QUORVEL::MessageHeader h;
        h.set(Find::kEchoTest + 1, 1, 0, 10, 0, 0);
        h.length = QUORVEL::MessageHeader::lengthWordFor(0);
        auto* u = dynamic_cast<VORPA::UDPV6EBuffer*>(b);
        VORPA::ByteBuffer& storage = u->storage();
        storage.setSize(0);
        storage.append(reinterpret_cast<const uint8_t*>(&h), sizeof h);
        b->data = storage.data();
        b->capacity = static_cast<uint32_t>(storage.size());
        b->offset = 0;
        b->length = static_cast<uint32_t>(storage.size());
        if (sender != nullptr) *sender = linkAddress(0x99, Find::kDiscoveryPort);
        return true;
    }
    bool localAddresses(VORPA::LocalAddressMap& map, bool) override {
        map.clear();
        VORPA::AdapterInfo info;
        info.mtu = 1500;
        map[linkAddress(1, 0)] = info;
        return true;
    }
    std::atomic<size_t> probes{0};
    std::atomic<bool> ranOut{false}; // a receive came after the noise had ended

  private:
    Clock::time_point until_;
};

TEST(FindMtuTraffic, OtherSendersDoNotHoldTheProbes) {
    NoisySocket socket(qvtest::kHangBound);
    Find find(QUORVEL::FindConfig{.times = {.mtuProbe = PicoTime::fromMilliseconds(5)}}, &socket);
    ASSERT_TRUE(find.openAll());
    uint32_t active = 0, interfaceMtu = 0;
    EXPECT_FALSE(find.testMtu(linkAddress(2, Find::kDiscoveryPort), active, interfaceMtu));
    // Bits 10 down to 7, each tried three times, none answered by the target.
    EXPECT_EQ(socket.probes.load(), 12u);
    EXPECT_EQ(interfaceMtu, 1500u);
    EXPECT_FALSE(socket.ranOut.load()) << "the probes ended only when the noise did";
}

} // namespace
