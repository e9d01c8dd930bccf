// The socket calls that are the same BSD calls on every system: options,
// multicast membership, names, listen and connect, the datagram receive, the
// waits and the errors. Each backend gives in its SocketOs.h what differs (the
// handle and length types, how an error is read, the poll, the receive of one
// datagram) and keeps in its Sockets.cpp the calls that are its own.

#include "common/SocketHelpers.h"

#include <cstring>
#include <vector>

namespace platform {

// The portable address structs must match the native ones in size and field offsets, because
// localName and the receives below copy native addresses into them with memcpy.
static_assert(sizeof(SockAddrV6) == sizeof(sockaddr_in6));
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(SockAddrV6, port));
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == offsetof(SockAddrV6, flowInfo));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(SockAddrV6, address));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(SockAddrV6, scopeId));
static_assert(sizeof(SockAddrV4) == sizeof(sockaddr_in));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(SockAddrV4, port));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(SockAddrV4, address));

namespace {

using calls::fail;
using calls::setInt;
using calls::setOption;
using calls::toNative;

// getsockname fills the native struct s, sized for its family, and size bytes of it are copied
// out; size is the portable struct's size, which the asserts keep equal to the native one. On
// failure the result goes through fail(false) and out is not written.
template <typename Native> bool localName(SocketHandle h, Native& s, void* out, size_t size) {
    os::Length n = sizeof s;
    if (::getsockname(os::native(h), reinterpret_cast<sockaddr*>(&s), &n) != 0) return fail(false);
    std::memcpy(out, &s, size);
    return true;
}

template <typename Native> bool connectTo(SocketHandle h, const Native& s) {
    if (::connect(os::native(h), reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) return fail(false);
    return true;
}

bool membership(SocketHandle h, int level, int option, const void* request, size_t size) {
    return setOption(h, level, option, request, size);
}

// A one-socket wait's result from the poll's: 0 error, 1 time-out, 2 ready.
int waitResult(const os::PollFd& p, int n) {
    if (n < 0) return 0;
    if (n == 0) return 1;
    if ((p.revents & POLLNVAL) != 0) {
        calls::lastError() = sockerr::NotSocket;
        return 0;
    }
    return 2;
}

// Polls one handle for the given events; os::poll takes its timeout in nanoseconds.
int waitFor(SocketHandle h, short events, uint64_t timeoutNanoseconds) {
    os::PollFd p{};
    p.fd = os::native(h);
    p.events = events;
    return waitResult(p, os::poll(&p, 1, timeoutNanoseconds));
}

} // namespace

namespace calls {

// One error slot per thread, so each thread reads the error of its own last failing call; it
// starts at 0.
uint32_t& lastError() {
    thread_local uint32_t error = 0;
    return error;
}

} // namespace calls

uint32_t socketLastError() {
    return calls::lastError();
}
// Sets both this layer's slot and the system's own error, so a caller reading either one sees the
// same value.
void setSocketLastError(uint32_t err) {
    calls::lastError() = err;
    os::setSystemError(err);
}

uint16_t familyV6() {
    return AF_INET6;
}
uint16_t familyV4() {
    return AF_INET;
}

// Each boolean switch is passed as the int 1 or 0 that setsockopt takes.
bool socketSetBroadcast(SocketHandle h, bool on) {
    return setInt(h, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}
bool socketSetNoDelay(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}
bool socketSetReuseAddress(SocketHandle h, bool on) {
    return setInt(h, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}
bool socketSetV6Only(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}
// IPv6 picks the outgoing multicast interface by index; the IPv4 call below picks it by address.
bool socketSetMulticastInterfaceV6(SocketHandle h, uint32_t interfaceIndex) {
    return setInt(h, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interfaceIndex));
}
bool socketSetMulticastLoopV6(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}
bool socketSetMulticastHopsV6(SocketHandle h, int hops) {
    return setInt(h, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}
// The four bytes are copied as they stand, in the order an IPv4 address is written, e.g. {192,
// 168, 0, 1}.
bool socketSetMulticastInterfaceV4(SocketHandle h, const uint8_t interfaceAddress[4]) {
    in_addr a;
    std::memcpy(&a, interfaceAddress, 4);
    return setOption(h, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

// The group goes in as 16 raw bytes; interface index 0 leaves the choice of interface to the
// system.
bool socketJoinGroupV6(SocketHandle h, const uint8_t group[16], uint32_t interfaceIndex) {
    ipv6_mreq m{};
    std::memcpy(&m.ipv6mr_multiaddr, group, 16);
    m.ipv6mr_interface = interfaceIndex;
    return membership(h, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
}

bool socketLeaveGroupV6(SocketHandle h, const uint8_t group[16], uint32_t interfaceIndex) {
    ipv6_mreq m{};
    std::memcpy(&m.ipv6mr_multiaddr, group, 16);
    m.ipv6mr_interface = interfaceIndex;
    return membership(h, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &m, sizeof m);
}

bool socketJoinGroupV4(SocketHandle h, const uint8_t group[4], const uint8_t interfaceAddress[4]) {
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group, 4);
    std::memcpy(&m.imr_interface, interfaceAddress, 4);
    return membership(h, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

bool socketLocalNameV6(SocketHandle h, SockAddrV6& addr) {
    sockaddr_in6 s{};
    return localName(h, s, &addr, sizeof addr);
}

bool socketLocalNameV4(SocketHandle h, SockAddrV4& addr) {
    sockaddr_in s{};
    return localName(h, s, &addr, sizeof addr);
}

bool socketListen(SocketHandle h, int backlog) {
    if (::listen(os::native(h), backlog) != 0) return fail(false);
    return true;
}

bool socketConnectV6(SocketHandle h, const SockAddrV6& addr) {
    return connectTo(h, toNative(addr));
}

bool socketConnectV4(SocketHandle h, const SockAddrV4& addr) {
    return connectTo(h, toNative(addr));
}

// The sender's address is copied out only when a datagram came (n >= 0) and from is set; on
// failure *from is left as it was.
int64_t socketReceiveFromV6(SocketHandle h, void* data, size_t room, SockAddrV6* from) {
    sockaddr_in6 s{};
    const int64_t n = os::receive(h, data, room, &s, sizeof s);
    if (n >= 0 && from != nullptr) std::memcpy(static_cast<void*>(from), &s, sizeof *from);
    return n;
}

int64_t socketReceiveFromV4(SocketHandle h, void* data, size_t room, SockAddrV4* from) {
    sockaddr_in s{};
    const int64_t n = os::receive(h, data, room, &s, sizeof s);
    if (n >= 0 && from != nullptr) std::memcpy(static_cast<void*>(from), &s, sizeof *from);
    return n;
}

// With no address buffer the sender is not reported.
int64_t socketReceive(SocketHandle h, void* data, size_t room) {
    return os::receive(h, data, room, nullptr, 0);
}

// Microseconds become nanoseconds for the poll, e.g. 250 gives 250000. The result is the same 0
// error, 1 time-out, 2 ready as waitResult.
int socketWaitReadable(SocketHandle h, uint64_t timeoutMicroseconds) {
    return waitFor(h, os::kReadable, timeoutMicroseconds * 1000u);
}

int socketWaitReadableNs(SocketHandle h, uint64_t timeoutNanoseconds) {
    return waitFor(h, os::kReadable, timeoutNanoseconds);
}

int socketWaitWritable(SocketHandle h, uint64_t timeoutMicroseconds) {
    return waitFor(h, os::kWritable, timeoutMicroseconds * 1000u);
}

// Same 0/1/2 result as the one-socket waits. Every ready entry is set to 0 before the poll, so on
// error or time-out all of them stay 0.
int socketWaitReadableSet(const SocketHandle* handles, uint8_t* ready, size_t count,
                          uint64_t timeoutMicroseconds) {
    // Small sets live on the stack; larger ones allocate (the responder's set is small).
    os::PollFd local[64];
    std::vector<os::PollFd> heap;
    os::PollFd* fds = local;
    if (count > 64) {
        heap.resize(count);
        fds = heap.data();
    }
    for (size_t i = 0; i < count; ++i) {
        fds[i] = os::PollFd{};
        fds[i].fd = os::native(handles[i]);
        fds[i].events = os::kReadable;
        ready[i] = 0;
    }
    const int n = os::poll(fds, count, timeoutMicroseconds * 1000u);
    if (n < 0) return 0;
    if (n == 0) return 1;
    // Hang-up and error count as ready, since a read on such a socket returns at once; POLLNVAL is
    // not checked here, unlike the one-socket wait.
    for (size_t i = 0; i < count; ++i)
        ready[i] = (fds[i].revents & (os::kReadable | POLLHUP | POLLERR)) != 0 ? 1 : 0;
    return 2;
}

} // namespace platform
