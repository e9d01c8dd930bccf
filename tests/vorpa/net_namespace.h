#pragma once
// A private network namespace for the tests of one process, with a veth pair
// (qa <-> qb) carrying link-local addresses. Nothing sent here leaves the
// namespace.

#include "platform/sockets.h"
#include "support/TestHost.h"
#include "vorpa/IPAddress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nettest {

inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The index from "ip -o link" (sysfs shows the namespace that mounted it, not ours).
inline uint32_t interfaceIndex(const std::string& name) {
    FILE* p = popen(("ip -o link show " + name + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return 0;
    unsigned index = 0;
    if (std::fscanf(p, "%u:", &index) != 1) index = 0;
    pclose(p);
    return index;
}

// fe80::<last> with the interface's index as scope.
inline VORPA::IPAddress linkLocal(uint16_t last, const std::string& interfaceName, uint16_t port = 0) {
    const uint16_t groups[8] = {0xfe80, 0, 0, 0, 0, 0, 0, last};
    VORPA::IPAddress a = VORPA::IPAddress::fromGroups(groups, port);
    a.setScope(interfaceIndex(interfaceName));
    return a;
}

class Namespace : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(platform::socketEnterNewNetworkNamespaceForTest()) << "needs root";
        ASSERT_TRUE(run("ip link add qa type veth peer name qb"));
        ASSERT_TRUE(run("ip addr add fe80::a/64 dev qa nodad"));
        ASSERT_TRUE(run("ip addr add fe80::b/64 dev qb nodad"));
        ASSERT_TRUE(run("ip link set qa up"));
        ASSERT_TRUE(run("ip link set qb up"));
        ASSERT_TRUE(qvtest::waitLocalRoute("qa", "fe80::a"));
        ASSERT_TRUE(qvtest::waitLocalRoute("qb", "fe80::b"));
    }
};

// One namespace per process, however many of the program's files include this.
inline ::testing::Environment* const kNetNamespace = ::testing::AddGlobalTestEnvironment(new Namespace);

} // namespace nettest
