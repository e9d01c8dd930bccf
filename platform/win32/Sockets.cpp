// The Windows backend of the socket layer on Windows Sockets 2: the calls
// that differ from the POSIX ones (the start-up, sockets made without
// inheritance, ICMP resets ignored, sends one datagram a call, no arrival
// times). The error numbers are the system's own, waits use WSAPoll, and a
// datagram larger than the room given fails with WSAEMSGSIZE as Windows
// reports it. The calls that are the same BSD calls on both systems are in
// common/BsdSockets.cpp.

#include "common/SocketHelpers.h"

#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace platform {

using calls::fail;
using calls::setInt;
using calls::toNative;

namespace {

// Windows Sockets is started once per process, before the first socket, and
// left running to the process's end.
bool startup() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET sock(SocketHandle h) {
    return os::native(h);
}

// dontWait on Windows, which has no such send flag: a socket without room
// fails as a non-blocking one would.
bool roomToSend(SocketHandle h) {
    WSAPOLLFD p{sock(h), POLLWRNORM, 0};
    const int n = WSAPoll(&p, 1, 0);
    if (n == SOCKET_ERROR) return fail(false);
    if (n == 0 || (p.revents & POLLWRNORM) == 0) {
        calls::lastError() = sockerr::WouldBlock;
        return false;
    }
    return true;
}

} // namespace

namespace os {

int poll(PollFd* fds, size_t count, uint64_t timeoutNanoseconds) {
    uint64_t ms = (timeoutNanoseconds + 999999u) / 1000000u;
    if (ms > 0x7fffffff) ms = 0x7fffffff;
    const int n = WSAPoll(fds, static_cast<ULONG>(count), static_cast<INT>(ms));
    if (n == SOCKET_ERROR) return fail(-1);
    return n;
}

int64_t receive(SocketHandle h, void* data, size_t room, void* from, Length fromLength) {
    int length = fromLength;
    const int n = ::recvfrom(sock(h), static_cast<char*>(data), static_cast<int>(room), 0,
                             static_cast<sockaddr*>(from), from != nullptr ? &length : nullptr);
    if (n == SOCKET_ERROR) return fail<int64_t>(-1);
    return n;
}

} // namespace os

SocketHandle socketCreate(SocketFamily family, SocketType type) {
    if (!startup()) {
        calls::lastError() = sockerr::NetDown;
        return kInvalidSocket;
    }
    const int f = family == SocketFamily::V6 ? AF_INET6 : AF_INET;
    const int t = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    // No inheritance: a started program gets none of this process's sockets.
    const SOCKET s = WSASocketW(f, t, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(kInvalidSocket);
    if (type == SocketType::Datagram) {
        // An ICMP port-unreachable answer to an earlier send would otherwise
        // fail the next receive with WSAECONNRESET.
        BOOL off = FALSE;
        DWORD returned = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    }
    return static_cast<SocketHandle>(s);
}

bool socketClose(SocketHandle h) {
    if (::closesocket(sock(h)) != 0) return fail(false);
    return true;
}

bool socketShutdown(SocketHandle h) {
    if (::shutdown(sock(h), SD_BOTH) != 0) return fail(false);
    return true;
}

bool socketSetNonBlocking(SocketHandle h, bool nonBlocking) {
    u_long on = nonBlocking ? 1 : 0;
    if (::ioctlsocket(sock(h), FIONBIO, &on) != 0) return fail(false);
    return true;
}

bool socketSetDontFragmentV4(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_IP, IP_DONTFRAGMENT, on ? 1 : 0);
}
bool socketSetDontFragmentV6(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
}
// Windows delivers a group's datagrams only to the sockets that joined it:
// that is the "off" setting, and there is no other.
bool socketSetMulticastAllV6(SocketHandle, bool on) {
    if (!on) return true;
    calls::lastError() = sockerr::NoProtoOption;
    return false;
}
bool socketSetMulticastAllV4(SocketHandle, bool on) {
    if (!on) return true;
    calls::lastError() = sockerr::NoProtoOption;
    return false;
}
bool socketSetUnicastInterfaceV6(SocketHandle h, uint32_t interfaceIndex) {
    // The IPv6 option takes the index in host order (the IPv4 one in network order).
    return setInt(h, IPPROTO_IPV6, IPV6_UNICAST_IF, static_cast<int>(interfaceIndex));
}

bool socketSetReceiveBuffer(SocketHandle h, int bytes) {
    return setInt(h, SOL_SOCKET, SO_RCVBUF, bytes);
}
bool socketSetSendBuffer(SocketHandle h, int bytes) {
    return setInt(h, SOL_SOCKET, SO_SNDBUF, bytes);
}

// The system's count of UDP/IPv6 datagrams received and not delivered for a
// reason other than a missing port, a full receive buffer among them.
uint64_t udp6ReceiveBufferDrops() {
    MIB_UDPSTATS stats{};
    if (GetUdpStatisticsEx(&stats, AF_INET6) != NO_ERROR) return 0;
    return stats.dwInErrors;
}

// Socket handles have no ceiling that waits care about on Windows: the
// handle stays as it is.
SocketHandle socketMoveAbove(SocketHandle h, int) {
    return h;
}

bool raiseDescriptorLimit(uint64_t) {
    return true;
}

bool socketBindV6(SocketHandle h, const SockAddrV6& addr) {
    const sockaddr_in6 s = toNative(addr);
    if (::bind(sock(h), reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) return fail(false);
    return true;
}

bool socketBindV4(SocketHandle h, const SockAddrV4& addr) {
    const sockaddr_in s = toNative(addr);
    if (::bind(sock(h), reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) return fail(false);
    return true;
}

SocketHandle socketAccept(SocketHandle h, SockAddrV6* peer) {
    sockaddr_in6 s{};
    int n = sizeof s;
    const SOCKET a = ::accept(sock(h), reinterpret_cast<sockaddr*>(&s), &n);
    if (a == INVALID_SOCKET) return fail(kInvalidSocket);
    if (peer != nullptr) std::memcpy(static_cast<void*>(peer), &s, sizeof *peer);
    return static_cast<SocketHandle>(a);
}

int64_t socketSendToV6(SocketHandle h, const void* data, size_t length, const SockAddrV6& to, bool dontWait) {
    if (dontWait && !roomToSend(h)) return -1;
    const sockaddr_in6 s = toNative(to);
    const int n = ::sendto(sock(h), static_cast<const char*>(data), static_cast<int>(length), 0,
                           reinterpret_cast<const sockaddr*>(&s), sizeof s);
    if (n == SOCKET_ERROR) return fail<int64_t>(-1);
    return n;
}

int64_t socketSendToV4(SocketHandle h, const void* data, size_t length, const SockAddrV4& to, bool dontWait) {
    if (dontWait && !roomToSend(h)) return -1;
    const sockaddr_in s = toNative(to);
    const int n = ::sendto(sock(h), static_cast<const char*>(data), static_cast<int>(length), 0,
                           reinterpret_cast<const sockaddr*>(&s), sizeof s);
    if (n == SOCKET_ERROR) return fail<int64_t>(-1);
    return n;
}

// Windows sends one datagram per call (WSASendMsg takes one message too).
int64_t socketSendManyToV6(SocketHandle h, const DatagramOut* datagrams, size_t count, const SockAddrV6& to,
                           bool dontWait) {
    size_t sent = 0;
    for (; sent < count; ++sent) {
        if (socketSendToV6(h, datagrams[sent].data, datagrams[sent].length, to, dontWait) < 0)
            return sent != 0 ? static_cast<int64_t>(sent) : -1;
    }
    return static_cast<int64_t>(sent);
}

int64_t socketSend(SocketHandle h, const void* data, size_t length) {
    // Windows raises no signal for a closed peer: the send fails with WSAECONNRESET.
    const int n = ::send(sock(h), static_cast<const char*>(data), static_cast<int>(length), 0);
    if (n == SOCKET_ERROR) return fail<int64_t>(-1);
    return n;
}

// The system's receive time stamps need Windows 10's SIO_TIMESTAMPING; the
// receive below gives no arrival time, so asking for one is refused.
bool socketSetArrivalTimes(SocketHandle, bool on) {
    if (!on) return true;
    calls::lastError() = sockerr::OpNotSupported;
    return false;
}

int64_t socketReceiveFromV6At(SocketHandle h, void* data, size_t room, SockAddrV6* from, uint64_t* arrival) {
    if (arrival != nullptr) *arrival = 0;
    return socketReceiveFromV6(h, data, room, from);
}

// Windows has no network namespaces.
bool socketEnterNewNetworkNamespaceForTest() {
    calls::lastError() = sockerr::OpNotSupported;
    return false;
}

} // namespace platform
