// labels: net
// A bind to port 0 gives each socket a port of its own, also when the sockets
// allow address reuse (as every socket of the base library does): two sockets
// on one port would each see only part of the datagrams meant for them.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(SocketPorts, PortZeroIsNeverAPortAnotherSocketHolds) {
    struct Case {
        const char* name;
        platform::SocketType type;
        bool reuse;
    };
    const Case cases[] = {
        {"datagram, reuse allowed", platform::SocketType::Datagram, true},
        {"datagram", platform::SocketType::Datagram, false},
        {"stream, reuse allowed", platform::SocketType::Stream, true},
    };
    // Enough sockets that a port handed out twice would show.
    constexpr int kSockets = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::SocketHandle> sockets;
        std::set<uint16_t> ports;
        for (int i = 0; i < kSockets; ++i) {
            const platform::SocketHandle h = platform::socketCreate(platform::SocketFamily::V6, c.type);
            ASSERT_NE(h, platform::kInvalidSocket);
            sockets.push_back(h);
            ASSERT_TRUE(platform::socketSetReuseAddress(h, c.reuse));
            platform::SockAddrV6 at;
            at.family = platform::familyV6();
            at.address[15] = 1; // ::1
            ASSERT_TRUE(platform::socketBindV6(h, at));
            platform::SockAddrV6 bound;
            ASSERT_TRUE(platform::socketLocalNameV6(h, bound));
            ports.insert(bound.port);
        }
        EXPECT_EQ(ports.size(), static_cast<size_t>(kSockets)) << "ports handed out twice";
        for (platform::SocketHandle h : sockets)
            platform::socketClose(h);
    }
}

// The reuse a socket asked for is still set after the bind.
TEST(SocketPorts, ReuseStaysAfterABindToPortZero) {
    const platform::SocketHandle first =
        platform::socketCreate(platform::SocketFamily::V6, platform::SocketType::Datagram);
    const platform::SocketHandle second =
        platform::socketCreate(platform::SocketFamily::V6, platform::SocketType::Datagram);
    ASSERT_TRUE(platform::socketSetReuseAddress(first, true));
    ASSERT_TRUE(platform::socketSetReuseAddress(second, true));
    platform::SockAddrV6 at;
    at.family = platform::familyV6();
    at.address[15] = 1;
    ASSERT_TRUE(platform::socketBindV6(first, at));
    ASSERT_TRUE(platform::socketLocalNameV6(first, at));
    // A second socket that allows reuse may take the first one's port on purpose.
    EXPECT_TRUE(platform::socketBindV6(second, at));
    platform::socketClose(first);
    platform::socketClose(second);
}

} // namespace
