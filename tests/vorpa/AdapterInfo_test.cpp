// labels: net root
#include "vorpa/AdapterInfo.h"

#include "support/TestHost.h"

#include <gtest/gtest.h>

namespace {

using VORPA::IPAddress;
using VORPA::LocalAddressMap;

// A failed parse is recorded as a test failure rather than ending the test, and the address is
// still returned with its scope set.
IPAddress addr(const char* text, uint32_t scope) {
    IPAddress a;
    EXPECT_TRUE(a.parseV6(text));
    a.setScope(scope);
    return a;
}

// Hosts a and b are linked by two pairs of interfaces, qa0–qb0 and qa1–qb1, and the tests query
// only host a.
class AdapterInfoTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        a = qvtest::TestHost::create(&why);
        b = qvtest::TestHost::create(&why);
        ASSERT_TRUE(a && b) << why;
        ASSERT_TRUE(qvtest::TestHost::link(*a, "qa0", *b, "qb0"));
        ASSERT_TRUE(qvtest::TestHost::link(*a, "qa1", *b, "qb1"));
        // qa0 gets its own MTU and hardware address so that its entry can be told apart from
        // qa1's, which keeps 1500.
        ASSERT_TRUE(a->setMtu("qa0", 1400));
        ASSERT_TRUE(a->setHardwareAddress("qa0", "02:00:00:00:00:0a"));
        ASSERT_TRUE(a->addAddress("qa0", "fe80::1/64"));
        ASSERT_TRUE(a->addAddress("qa0", "2001:db8::1/64"));
        // The same link-local address on a second interface.
        ASSERT_TRUE(a->addAddress("qa1", "fe80::1/64"));
        ASSERT_EQ(a->ip({"-4", "addr", "add", "192.0.2.1/24", "dev", "qa0"}), 0);
        index0 = a->interfaceIndex("qa0");
        index1 = a->interfaceIndex("qa1");
        // An index of 0 means the interface was not found.
        ASSERT_NE(index0, 0u);
        ASSERT_NE(index1, 0u);
    }
    std::unique_ptr<qvtest::TestHost> a, b;
    uint32_t index0 = 0, index1 = 0;
};

// With false, only the two link-local addresses appear, one per interface, both with port 0; the
// global address and ::1 are left out.
TEST_F(AdapterInfoTest, LinkLocalAddressesWithTheirAdapters) {
    LocalAddressMap map;
    ASSERT_TRUE(a->runInThread([&] { return VORPA::getMyLocalAddresV6(map, false); }));
    ASSERT_EQ(map.size(), 2u);
    auto first = map.find(addr("fe80::1", index0));
    ASSERT_NE(first, map.end());
    EXPECT_EQ(first->second.adapterName, "qa0");
    EXPECT_EQ(first->second.friendlyName, "qa0");
    EXPECT_EQ(first->second.mtu, 1400u);
    const std::array<uint8_t, 6> mac{0x02, 0, 0, 0, 0, 0x0a};
    EXPECT_EQ(first->second.hardwareAddress, mac);
    EXPECT_EQ(first->first.port(), 0);
    auto second = map.find(addr("fe80::1", index1));
    ASSERT_NE(second, map.end());
    EXPECT_EQ(second->second.adapterName, "qa1");
    EXPECT_EQ(second->second.mtu, 1500u);
}

// With true, ::1 is added under scope 1 as adapter lo, making 3 entries; filling the same map with
// getLocalAdaptersV6 brings it to 4, including the global address keyed by qa0's index.
TEST_F(AdapterInfoTest, LoopbackAndEveryAddress) {
    LocalAddressMap map;
    ASSERT_TRUE(a->runInThread([&] { return VORPA::getMyLocalAddresV6(map, true); }));
    EXPECT_EQ(map.size(), 3u);
    auto loop = map.find(addr("::1", 1));
    ASSERT_NE(loop, map.end());
    EXPECT_EQ(loop->second.adapterName, "lo");
    EXPECT_EQ(loop->second.mtu, 65536u);

    ASSERT_TRUE(a->runInThread([&] { return VORPA::getLocalAdaptersV6(map); }));
    EXPECT_EQ(map.size(), 4u);
    EXPECT_NE(map.find(addr("2001:db8::1", index0)), map.end());

    // The scope reported is the lower of the two interface indexes.
    EXPECT_EQ(a->runInThread([] { return VORPA::linkLocalScope(); }), std::min(index0, index1));
}

// IPv4 entries are keyed by address plus interface index as well, but they carry only the friendly
// name: the adapter name is empty and the MTU is 0.
TEST_F(AdapterInfoTest, IPv4AddressesMapped) {
    LocalAddressMap map;
    ASSERT_TRUE(a->runInThread([&] { return VORPA::getLocalAddressesV4(map); }));
    IPAddress key = IPAddress::fromIPv4(192, 0, 2, 1);
    key.setScope(index0);
    auto it = map.find(key);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second.friendlyName, "qa0");
    EXPECT_TRUE(it->second.adapterName.empty());
    EXPECT_EQ(it->second.mtu, 0u);
    // The IPv4 loopback is keyed with scope 1, the scope that ::1 had.
    EXPECT_NE(map.find([] {
        IPAddress l = IPAddress::v4Loopback();
        l.setScope(1);
        return l;
    }()),
              map.end());
}

// On a host with only loopback there is no link-local scope, and an entry placed in the map
// beforehand does not survive the call.
TEST(AdapterInfoAlone, OnlyLoopbackGivesNoScope) {
    std::string why;
    auto host = qvtest::TestHost::create(&why);
    ASSERT_TRUE(host) << why;
    EXPECT_EQ(host->runInThread([] { return VORPA::linkLocalScope(); }), 0u);
    LocalAddressMap map;
    map[IPAddress::loopback()] = {};
    ASSERT_TRUE(host->runInThread([&] { return VORPA::getMyLocalAddresV6(map, false); }));
    EXPECT_TRUE(map.empty());
}

} // namespace
