/*
 * Tests the socket layer's error translation and address layouts. Each POSIX errno from <cerrno>
 * maps to a fixed Windows error number. The two address structures keep the system's sizes, and
 * the two family values differ.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(SocketErrors, ErrnoMapsToTheWindowsNumbers) {
    struct Case {
        int err;
        uint32_t windows;
    };
    // EAGAIN and EWOULDBLOCK share one number, as do ECONNRESET and EPIPE. The last row checks
    // that zero, meaning no error, stays zero.
    const Case cases[] = {
        {EAGAIN, 10035},       {EWOULDBLOCK, 10035},
        {ENOBUFS, 10055},      {EMSGSIZE, 10040},
        {ECONNRESET, 10054},   {EPIPE, 10054},
        {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065},
        {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
        {ENOTSOCK, 10038},     {EINVAL, 10022},
        {EBADF, 10009},        {EACCES, 10013},
        {EINPROGRESS, 10036},  {ENOTCONN, 10057},
        {EAFNOSUPPORT, 10047}, {EMFILE, 10024},
        {EDESTADDRREQ, 10039}, {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::mapSocketErrno(c.err), c.windows) << "errno " << c.err;
}

TEST(SocketErrors, AddressLayoutsMatchTheSystemOnes) {
    // These are the system's own sizes of the IPv6 and IPv4 socket address structures, so the
    // layer's structures can be passed to system calls as they are.
    EXPECT_EQ(sizeof(platform::SockAddrV6), 28u);
    EXPECT_EQ(sizeof(platform::SockAddrV4), 16u);
    EXPECT_NE(platform::familyV6(), platform::familyV4());
}
