// The IPv6 datagrams the kernel has handed to the sockets of the calling
// thread's network namespace so far. A datagram sent on loopback is queued at
// once, but the kernel may deliver it to the receiving socket later (on a
// loaded machine its network work waits for a core); a test that queues
// datagrams before the code under test reads them waits on this count instead
// of sleeping.
//
//     const uint64_t before = qvtest::deliveredDatagrams();
//     ... send n datagrams ...
//     ASSERT_TRUE(qvtest::waitDelivered(before + n, 5000));
#pragma once

#include <cstdint>

namespace qvtest {

uint64_t deliveredDatagrams();

// True once at least count datagrams were delivered, false after timeoutMs.
bool waitDelivered(uint64_t count, int timeoutMs);

} // namespace qvtest
