// The double of the C library's datagram sends. Test programs link with
// --wrap=sendto and --wrap=sendmmsg (see CMakeLists.txt), so the platform
// layer's calls of them come here: they fail as the test asked, with the
// errno that the layer reads as the error asked for, or go on to the C
// library's own.

#include "platform/sockets.h"
#include "platform/testing/faults.h"

#include <atomic>
#include <cerrno>

#include <sys/socket.h>

extern "C" {
ssize_t __real_sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t toLength);
int __real_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags);
}

namespace {

std::atomic<uint32_t> g_failuresLeft{0};
std::atomic<int> g_failureErrno{0};

// An errno value that the platform layer maps to error.
int errnoFor(uint32_t error) {
    for (int e = 1; e < 4096; ++e)
        if (platform::mapSocketErrno(e) == error) return e;
    // Numbers the layer has no name for pass through unchanged.
    return static_cast<int>(error);
}

// True (with errno set) when this send is to fail.
bool sendFails() {
    uint32_t left = g_failuresLeft.load(std::memory_order_acquire);
    while (left != 0 && left != ~0u && !g_failuresLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return false;
    errno = g_failureErrno.load(std::memory_order_relaxed);
    return true;
}

} // namespace

extern "C" {

ssize_t __wrap_sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t toLength) {
    if (sendFails()) return -1;
    return __real_sendto(fd, data, length, flags, to, toLength);
}

int __wrap_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    if (sendFails()) return -1;
    return __real_sendmmsg(fd, messages, count, flags);
}

} // extern "C"

namespace platform::testing {

void injectSendErrors(uint32_t error, uint32_t count) {
    g_failureErrno.store(errnoFor(error), std::memory_order_relaxed);
    g_failuresLeft.store(count, std::memory_order_release);
}

} // namespace platform::testing
