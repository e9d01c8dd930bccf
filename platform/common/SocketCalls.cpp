// The socket calls that are the same BSD call on every system: options,
// group membership, the local name, listen and connect. Only the handle type,
// the length type and how an error is read differ; the backends keep what
// does not fit (creation, bind, accept, sends, receives and waits).

#include "common/SocketCalls.h"

#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstring>

namespace platform {

// toNative and localName copy between the portable and native structs with memcpy, so both need
// the same size and field offsets; toNative sets the family after the copy.
static_assert(sizeof(SockAddrV6) == sizeof(sockaddr_in6));
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(SockAddrV6, port));
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == offsetof(SockAddrV6, flowInfo));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(SockAddrV6, address));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(SockAddrV6, scopeId));
static_assert(sizeof(SockAddrV4) == sizeof(sockaddr_in));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(SockAddrV4, port));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(SockAddrV4, address));

namespace {

// Number of sends still to fail for tests; 0 turns injection off and ~0u makes every send fail
// until it is reset.
std::atomic<uint32_t> g_injectedSendErrors{0};
// Error code that each injected failure leaves as the last socket error.
std::atomic<uint32_t> g_injectedSendError{0};

#ifdef _WIN32
using NativeSocket = SOCKET;
using NativeLength = int;
using OptionBytes = const char*;
#else
using NativeSocket = int;
using NativeLength = socklen_t;
using OptionBytes = const void*;
#endif

NativeSocket native(SocketHandle h) {
    return static_cast<NativeSocket>(h);
}

// The result of a call that returns 0 on success; the error kept otherwise.
bool succeeded(int result) {
    if (result == 0) return true;
    keepSocketError();
    return false;
}

// Passes the bytes and size of value straight to setsockopt, so T must be the exact type the
// option expects: int for most of them, in_addr, ipv6_mreq or ip_mreq for the rest.
template <typename T> bool setOption(SocketHandle h, int level, int option, const T& value) {
    return succeeded(::setsockopt(native(h), level, option, reinterpret_cast<OptionBytes>(&value),
                                  static_cast<NativeLength>(sizeof value)));
}

// getsockname fills a native struct of the family's own size; on failure addr is left as it was,
// and on success that struct's bytes are copied over it.
template <typename Native, typename Address> bool localName(SocketHandle h, Address& addr) {
    Native s{};
    NativeLength n = sizeof s;
    if (!succeeded(::getsockname(native(h), reinterpret_cast<sockaddr*>(&s), &n))) return false;
    std::memcpy(static_cast<void*>(&addr), &s, sizeof addr);
    return true;
}

template <typename Address> bool connectTo(SocketHandle h, const Address& addr) {
    const auto s = toNative(addr);
    return succeeded(
        ::connect(native(h), reinterpret_cast<const sockaddr*>(&s), static_cast<NativeLength>(sizeof s)));
}

bool groupV6(SocketHandle h, int option, const uint8_t group[16], uint32_t interfaceIndex) {
    ipv6_mreq m{};
    std::memcpy(&m.ipv6mr_multiaddr, group, 16);
    m.ipv6mr_interface = interfaceIndex;
    return setOption(h, IPPROTO_IPV6, option, m);
}

} // namespace

// Copies the portable bytes over the native struct and then sets the family, so the result carries
// AF_INET6 whatever the copied bytes held there.
sockaddr_in6 toNative(const SockAddrV6& a) {
    sockaddr_in6 s;
    std::memcpy(&s, &a, sizeof s);
    s.sin6_family = AF_INET6;
    return s;
}

sockaddr_in toNative(const SockAddrV4& a) {
    sockaddr_in s;
    std::memcpy(&s, &a, sizeof s);
    s.sin_family = AF_INET;
    return s;
}

// Takes one injected failure if any remain: the count drops by one unless it is ~0u, and the
// stored error becomes the last socket error. E.g. a count of 2 gives two failing sends, and the
// third finds 0 and goes through.
bool socketInjectedSendFailure() {
    uint32_t left = g_injectedSendErrors.load(std::memory_order_relaxed);
    if (left == 0) return false;
    if (left != ~0u) g_injectedSendErrors.compare_exchange_strong(left, left - 1);
    setSocketLastError(g_injectedSendError.load(std::memory_order_relaxed));
    return true;
}

// The count of 0 turns injection off; ~0u keeps every send failing until the next call here.
void socketInjectSendErrorsForTest(uint32_t error, uint32_t count) {
    g_injectedSendError.store(error, std::memory_order_relaxed);
    g_injectedSendErrors.store(count, std::memory_order_relaxed);
}

uint16_t familyV6() {
    return AF_INET6;
}
uint16_t familyV4() {
    return AF_INET;
}

// Every boolean option below goes through here as 1 or 0; the interface index and hop count go as
// plain ints.
bool socketSetIntOption(SocketHandle h, int level, int option, int value) {
    return setOption(h, level, option, value);
}

bool socketSetBroadcast(SocketHandle h, bool on) {
    return socketSetIntOption(h, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}
bool socketSetNoDelay(SocketHandle h, bool on) {
    return socketSetIntOption(h, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}
bool socketSetReuseAddress(SocketHandle h, bool on) {
    return socketSetIntOption(h, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}
bool socketSetV6Only(SocketHandle h, bool on) {
    return socketSetIntOption(h, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}
bool socketSetMulticastInterfaceV6(SocketHandle h, uint32_t interfaceIndex) {
    return socketSetIntOption(h, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interfaceIndex));
}
bool socketSetMulticastLoopV6(SocketHandle h, bool on) {
    return socketSetIntOption(h, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}
bool socketSetMulticastHopsV6(SocketHandle h, int hops) {
    return socketSetIntOption(h, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}
// The four bytes are copied as they stand into in_addr, in the order an IPv4 address is written.
bool socketSetMulticastInterfaceV4(SocketHandle h, const uint8_t interfaceAddress[4]) {
    in_addr a;
    std::memcpy(&a, interfaceAddress, 4);
    return setOption(h, IPPROTO_IP, IP_MULTICAST_IF, a);
}

// Joining and leaving differ only in the option passed to groupV6; interface index 0 lets the
// system pick the interface.
bool socketJoinGroupV6(SocketHandle h, const uint8_t group[16], uint32_t interfaceIndex) {
    return groupV6(h, IPV6_JOIN_GROUP, group, interfaceIndex);
}
bool socketLeaveGroupV6(SocketHandle h, const uint8_t group[16], uint32_t interfaceIndex) {
    return groupV6(h, IPV6_LEAVE_GROUP, group, interfaceIndex);
}
// Both the group and the interface address go in as raw bytes in written order.
bool socketJoinGroupV4(SocketHandle h, const uint8_t group[4], const uint8_t interfaceAddress[4]) {
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group, 4);
    std::memcpy(&m.imr_interface, interfaceAddress, 4);
    return setOption(h, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

bool socketLocalNameV6(SocketHandle h, SockAddrV6& addr) {
    return localName<sockaddr_in6>(h, addr);
}
bool socketLocalNameV4(SocketHandle h, SockAddrV4& addr) {
    return localName<sockaddr_in>(h, addr);
}

// listen and connect report failure through succeeded, which keeps the socket error for the
// caller.
bool socketListen(SocketHandle h, int backlog) {
    return succeeded(::listen(native(h), backlog));
}

bool socketConnectV6(SocketHandle h, const SockAddrV6& addr) {
    return connectTo(h, addr);
}
bool socketConnectV4(SocketHandle h, const SockAddrV4& addr) {
    return connectTo(h, addr);
}

} // namespace platform
