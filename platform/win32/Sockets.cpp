// The socket layer on Windows Sockets 2. The calls pass straight through:
// the error numbers are the system's own, waits use WSAPoll, and a datagram
// larger than the room given fails with WSAEMSGSIZE as Windows reports it.

#include "platform/sockets.h"

#include "common/SocketCalls.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace platform {

namespace {

thread_local uint32_t t_lastError = 0;

// Windows Sockets is started once per process, before the first socket, and
// left running to the process's end.
bool startup() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

template <typename T> T fail(T value) {
    t_lastError = static_cast<uint32_t>(WSAGetLastError());
    return value;
}

SOCKET sock(SocketHandle h) {
    return static_cast<SOCKET>(h);
}

// WSAPoll waits in milliseconds: a shorter time-out is rounded up, so a wait
// never ends before the time asked for.
int pollFor(WSAPOLLFD* fds, size_t count, uint64_t timeoutNanoseconds) {
    uint64_t ms = (timeoutNanoseconds + 999999u) / 1000000u;
    if (ms > 0x7fffffff) ms = 0x7fffffff;
    const int n = WSAPoll(fds, static_cast<ULONG>(count), static_cast<INT>(ms));
    if (n == SOCKET_ERROR) return fail(-1);
    return n;
}

int waitResult(const WSAPOLLFD& p, int n) {
    if (n < 0) return 0;
    if (n == 0) return 1;
    if ((p.revents & POLLNVAL) != 0) {
        t_lastError = sockerr::NotSocket;
        return 0;
    }
    return 2;
}

// dontWait on Windows, which has no such send flag: a socket without room
// fails as a non-blocking one would.
bool roomToSend(SocketHandle h) {
    WSAPOLLFD p{sock(h), POLLWRNORM, 0};
    const int n = WSAPoll(&p, 1, 0);
    if (n == SOCKET_ERROR) return fail(false);
    if (n == 0 || (p.revents & POLLWRNORM) == 0) {
        t_lastError = sockerr::WouldBlock;
        return false;
    }
    return true;
}

int64_t receiveFrom(SocketHandle h, void* data, size_t room, sockaddr* from, int fromLength) {
    int length = fromLength;
    const int n = ::recvfrom(sock(h), static_cast<char*>(data), static_cast<int>(room), 0, from,
                             from != nullptr ? &length : nullptr);
    if (n == SOCKET_ERROR) return fail<int64_t>(-1);
    return n;
}

} // namespace

void keepSocketError() {
    fail(0);
}

uint32_t socketLastError() {
    return t_lastError;
}
void setSocketLastError(uint32_t err) {
    t_lastError = err;
    WSASetLastError(static_cast<int>(err));
}

SocketHandle socketCreate(SocketFamily family, SocketType type) {
    if (!startup()) {
        t_lastError = sockerr::NetDown;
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
    return socketSetIntOption(h, IPPROTO_IP, IP_DONTFRAGMENT, on ? 1 : 0);
}
bool socketSetDontFragmentV6(SocketHandle h, bool on) {
    return socketSetIntOption(h, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
}
// Windows delivers a group's datagrams only to the sockets that joined it:
// that is the "off" setting, and there is no other.
bool socketSetMulticastAllV6(SocketHandle, bool on) {
    if (!on) return true;
    t_lastError = sockerr::NoProtoOption;
    return false;
}
bool socketSetMulticastAllV4(SocketHandle, bool on) {
    if (!on) return true;
    t_lastError = sockerr::NoProtoOption;
    return false;
}
bool socketSetUnicastInterfaceV6(SocketHandle h, uint32_t interfaceIndex) {
    // The IPv6 option takes the index in host order (the IPv4 one in network order).
    return socketSetIntOption(h, IPPROTO_IPV6, IPV6_UNICAST_IF, static_cast<int>(interfaceIndex));
}

bool socketSetReceiveBuffer(SocketHandle h, int bytes) {
    return socketSetIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes);
}
bool socketSetSendBuffer(SocketHandle h, int bytes) {
    return socketSetIntOption(h, SOL_SOCKET, SO_SNDBUF, bytes);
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
    if (socketInjectedSendFailure()) return -1;
    if (dontWait && !roomToSend(h)) return -1;
    const sockaddr_in6 s = toNative(to);
    const int n = ::sendto(sock(h), static_cast<const char*>(data), static_cast<int>(length), 0,
                           reinterpret_cast<const sockaddr*>(&s), sizeof s);
    if (n == SOCKET_ERROR) return fail<int64_t>(-1);
    return n;
}

int64_t socketSendToV4(SocketHandle h, const void* data, size_t length, const SockAddrV4& to, bool dontWait) {
    if (socketInjectedSendFailure()) return -1;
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

int64_t socketReceiveFromV6(SocketHandle h, void* data, size_t room, SockAddrV6* from) {
    sockaddr_in6 s{};
    const int64_t n = receiveFrom(h, data, room, reinterpret_cast<sockaddr*>(&s), sizeof s);
    if (n >= 0 && from != nullptr) std::memcpy(static_cast<void*>(from), &s, sizeof *from);
    return n;
}

int64_t socketReceiveFromV4(SocketHandle h, void* data, size_t room, SockAddrV4* from) {
    sockaddr_in s{};
    const int64_t n = receiveFrom(h, data, room, reinterpret_cast<sockaddr*>(&s), sizeof s);
    if (n >= 0 && from != nullptr) std::memcpy(static_cast<void*>(from), &s, sizeof *from);
    return n;
}

// The system's receive time stamps need Windows 10's SIO_TIMESTAMPING; the
// receive below gives no arrival time, so asking for one is refused.
bool socketSetArrivalTimes(SocketHandle, bool on) {
    if (!on) return true;
    t_lastError = sockerr::OpNotSupported;
    return false;
}

int64_t socketReceiveFromV6At(SocketHandle h, void* data, size_t room, SockAddrV6* from, uint64_t* arrival) {
    if (arrival != nullptr) *arrival = 0;
    return socketReceiveFromV6(h, data, room, from);
}

int64_t socketReceive(SocketHandle h, void* data, size_t room) {
    const int n = ::recv(sock(h), static_cast<char*>(data), static_cast<int>(room), 0);
    if (n == SOCKET_ERROR) return fail<int64_t>(-1);
    return n;
}

int socketWaitReadable(SocketHandle h, uint64_t timeoutMicroseconds) {
    WSAPOLLFD p{sock(h), POLLRDNORM, 0};
    return waitResult(p, pollFor(&p, 1, timeoutMicroseconds * 1000u));
}

int socketWaitReadableNs(SocketHandle h, uint64_t timeoutNanoseconds) {
    WSAPOLLFD p{sock(h), POLLRDNORM, 0};
    return waitResult(p, pollFor(&p, 1, timeoutNanoseconds));
}

int socketWaitWritable(SocketHandle h, uint64_t timeoutMicroseconds) {
    WSAPOLLFD p{sock(h), POLLWRNORM, 0};
    return waitResult(p, pollFor(&p, 1, timeoutMicroseconds * 1000u));
}

int socketWaitReadableSet(const SocketHandle* handles, uint8_t* ready, size_t count,
                          uint64_t timeoutMicroseconds) {
    WSAPOLLFD local[64];
    std::vector<WSAPOLLFD> heap;
    WSAPOLLFD* fds = local;
    if (count > 64) {
        heap.resize(count);
        fds = heap.data();
    }
    for (size_t i = 0; i < count; ++i) {
        fds[i] = WSAPOLLFD{sock(handles[i]), POLLRDNORM, 0};
        ready[i] = 0;
    }
    const int n = pollFor(fds, count, timeoutMicroseconds * 1000u);
    if (n < 0) return 0;
    if (n == 0) return 1;
    for (size_t i = 0; i < count; ++i)
        ready[i] = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0 ? 1 : 0;
    return 2;
}

// Windows has no network namespaces.
bool socketEnterNewNetworkNamespaceForTest() {
    t_lastError = sockerr::OpNotSupported;
    return false;
}

} // namespace platform
