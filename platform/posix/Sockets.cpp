// The POSIX backend of the socket layer: the calls that differ from the
// Windows ones (sockets made close-on-exec, descriptors, sends that raise no
// signal, batched sends, arrival times, buffer sizes past the system's cap,
// network namespaces). The calls that are the same BSD calls on both systems
// are in common/BsdSockets.cpp.

#include "common/SocketHelpers.h"

#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 76
#endif

namespace platform {

using calls::fail;
using calls::setInt;
using calls::toNative;

namespace {

int fd(SocketHandle h) {
    return os::native(h);
}

uint64_t monotonicNanoseconds() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

namespace os {

// An interrupted wait goes on for the rest of the time, as a Windows wait is
// never interrupted by a signal.
int poll(PollFd* fds, size_t count, uint64_t timeoutNanoseconds) {
    const uint64_t start = timeoutNanoseconds != 0 ? monotonicNanoseconds() : 0;
    uint64_t left = timeoutNanoseconds;
    for (;;) {
        timespec ts;
        ts.tv_sec = static_cast<time_t>(left / 1000000000u);
        ts.tv_nsec = static_cast<long>(left % 1000000000u);
        const int n = ::ppoll(fds, static_cast<nfds_t>(count), &ts, nullptr);
        if (n >= 0) return n;
        if (errno != EINTR) return fail(-1);
        if (timeoutNanoseconds != 0) {
            const uint64_t spent = monotonicNanoseconds() - start;
            left = spent >= timeoutNanoseconds ? 0 : timeoutNanoseconds - spent;
        }
    }
}

int64_t receive(SocketHandle h, void* data, size_t room, void* from, Length fromLength) {
    iovec iov{data, room};
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = from != nullptr ? fromLength : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::recvmsg(fd(h), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail<int64_t>(-1);
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        // The datagram was larger than the room: Windows reports this as an error.
        calls::lastError() = sockerr::MessageSize;
        return -1;
    }
    return n;
}

} // namespace os

SocketHandle socketCreate(SocketFamily family, SocketType type) {
    const int f = family == SocketFamily::V6 ? AF_INET6 : AF_INET;
    const int t = (type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    const int s = ::socket(f, t, 0);
    if (s < 0) return fail(kInvalidSocket);
    return s;
}

bool socketClose(SocketHandle h) {
    if (::close(fd(h)) != 0) return fail(false);
    return true;
}

bool socketShutdown(SocketHandle h) {
    // On a datagram socket shutdown also wakes a blocked poll/recv; Linux reports
    // ENOTCONN for an unconnected one but still does the wake-up.
    if (::shutdown(fd(h), SHUT_RDWR) != 0) return fail(false);
    return true;
}

bool socketSetNonBlocking(SocketHandle h, bool nonBlocking) {
    int on = nonBlocking ? 1 : 0;
    if (::ioctl(fd(h), FIONBIO, &on) != 0) return fail(false);
    return true;
}

bool socketSetDontFragmentV4(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT);
}
bool socketSetDontFragmentV6(SocketHandle h, bool on) {
    // IPV6_DONTFRAG alone still lets the kernel fragment to a cached path MTU on
    // some paths; PMTUDISC_DO makes an oversized send fail with EMSGSIZE.
    if (!setInt(h, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0)) return false;
    return setInt(h, IPPROTO_IPV6, IPV6_MTU_DISCOVER, on ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_WANT);
}
bool socketSetMulticastAllV6(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_IPV6, IPV6_MULTICAST_ALL, on ? 1 : 0);
}
bool socketSetMulticastAllV4(SocketHandle h, bool on) {
    return setInt(h, IPPROTO_IP, IP_MULTICAST_ALL, on ? 1 : 0);
}
bool socketSetUnicastInterfaceV6(SocketHandle h, uint32_t interfaceIndex) {
    // This option takes the index in network byte order.
    return setInt(h, IPPROTO_IPV6, IPV6_UNICAST_IF, static_cast<int>(htonl(interfaceIndex)));
}

// Windows grants any buffer size; Linux caps SO_RCVBUF/SO_SNDBUF at the
// system's maximum unless the process may override it.
bool socketSetReceiveBuffer(SocketHandle h, int bytes) {
    int v = bytes;
    if (::setsockopt(fd(h), SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) == 0) return true;
    return setInt(h, SOL_SOCKET, SO_RCVBUF, bytes);
}
bool socketSetSendBuffer(SocketHandle h, int bytes) {
    int v = bytes;
    if (::setsockopt(fd(h), SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) == 0) return true;
    return setInt(h, SOL_SOCKET, SO_SNDBUF, bytes);
}

uint64_t udp6ReceiveBufferDrops() {
    // The calling thread's network namespace: /proc/thread-self follows setns.
    std::FILE* f = std::fopen("/proc/thread-self/net/snmp6", "r");
    if (f == nullptr) return 0;
    char name[64];
    unsigned long long value = 0, found = 0;
    while (std::fscanf(f, "%63s %llu", name, &value) == 2)
        if (std::strcmp(name, "Udp6RcvbufErrors") == 0) found = value;
    std::fclose(f);
    return found;
}

SocketHandle socketMoveAbove(SocketHandle h, int minimum) {
    const int n = ::fcntl(fd(h), F_DUPFD_CLOEXEC, minimum);
    if (n < 0) return fail(kInvalidSocket);
    ::close(fd(h));
    return n;
}

bool raiseDescriptorLimit(uint64_t count) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return fail(false);
    if (r.rlim_cur >= count) return true;
    r.rlim_cur = count;
    if (r.rlim_max < count) r.rlim_max = count;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return fail(false);
    return true;
}

namespace {

// Port 0 asks for a port that no other socket holds. Linux may hand a socket
// that allows address reuse an ephemeral port another such socket already
// holds (its datagrams then reach only one of the two); Windows never does.
// So the port is chosen with reuse off, and reuse is put back afterwards.
bool bindNative(SocketHandle h, const sockaddr* s, socklen_t n, bool anyPort) {
    int reuse = 0;
    socklen_t length = sizeof reuse;
    const bool lifted =
        anyPort && ::getsockopt(fd(h), SOL_SOCKET, SO_REUSEADDR, &reuse, &length) == 0 && reuse != 0;
    if (lifted) setInt(h, SOL_SOCKET, SO_REUSEADDR, 0);
    const bool bound = ::bind(fd(h), s, n) == 0;
    const int error = errno;
    if (lifted) setInt(h, SOL_SOCKET, SO_REUSEADDR, 1);
    if (!bound) {
        errno = error;
        return fail(false);
    }
    return true;
}

} // namespace

bool socketBindV6(SocketHandle h, const SockAddrV6& addr) {
    const sockaddr_in6 s = toNative(addr);
    return bindNative(h, reinterpret_cast<const sockaddr*>(&s), sizeof s, s.sin6_port == 0);
}

bool socketBindV4(SocketHandle h, const SockAddrV4& addr) {
    const sockaddr_in s = toNative(addr);
    return bindNative(h, reinterpret_cast<const sockaddr*>(&s), sizeof s, s.sin_port == 0);
}

SocketHandle socketAccept(SocketHandle h, SockAddrV6* peer) {
    sockaddr_in6 s{};
    socklen_t n = sizeof s;
    const int a = ::accept4(fd(h), reinterpret_cast<sockaddr*>(&s), &n, SOCK_CLOEXEC);
    if (a < 0) return fail(kInvalidSocket);
    if (peer != nullptr) std::memcpy(static_cast<void*>(peer), &s, sizeof *peer);
    return a;
}

int64_t socketSendToV6(SocketHandle h, const void* data, size_t length, const SockAddrV6& to, bool dontWait) {
    const sockaddr_in6 s = toNative(to);
    const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    const ssize_t n = ::sendto(fd(h), data, length, flags, reinterpret_cast<const sockaddr*>(&s), sizeof s);
    if (n < 0) return fail<int64_t>(-1);
    return n;
}

int64_t socketSendToV4(SocketHandle h, const void* data, size_t length, const SockAddrV4& to, bool dontWait) {
    const sockaddr_in s = toNative(to);
    const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    const ssize_t n = ::sendto(fd(h), data, length, flags, reinterpret_cast<const sockaddr*>(&s), sizeof s);
    if (n < 0) return fail<int64_t>(-1);
    return n;
}

int64_t socketSendManyToV6(SocketHandle h, const DatagramOut* datagrams, size_t count, const SockAddrV6& to,
                           bool dontWait) {
    sockaddr_in6 s = toNative(to);
    const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    // Batches of up to 64 on the stack.
    constexpr size_t kBatch = 64;
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    size_t sent = 0;
    while (sent < count) {
        const size_t n = count - sent < kBatch ? count - sent : kBatch;
        for (size_t i = 0; i < n; ++i) {
            parts[i].iov_base = const_cast<void*>(datagrams[sent + i].data);
            parts[i].iov_len = datagrams[sent + i].length;
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &s;
            messages[i].msg_hdr.msg_namelen = sizeof s;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int k;
        do {
            k = ::sendmmsg(fd(h), messages, static_cast<unsigned>(n), flags);
        } while (k < 0 && errno == EINTR);
        if (k < 0) {
            calls::lastError() = mapSocketErrno(errno);
            return sent != 0 ? static_cast<int64_t>(sent) : -1;
        }
        sent += static_cast<size_t>(k);
        // A short count means the next one would have failed: the next call says why.
        if (static_cast<size_t>(k) < n && k == 0) break;
    }
    return static_cast<int64_t>(sent);
}

int64_t socketSend(SocketHandle h, const void* data, size_t length) {
    const ssize_t n = ::send(fd(h), data, length, MSG_NOSIGNAL);
    if (n < 0) return fail<int64_t>(-1);
    return n;
}

bool socketSetArrivalTimes(SocketHandle h, bool on) {
    return setInt(h, SOL_SOCKET, SO_TIMESTAMPNS, on ? 1 : 0);
}

int64_t socketReceiveFromV6At(SocketHandle h, void* data, size_t room, SockAddrV6* from, uint64_t* arrival) {
    sockaddr_in6 s{};
    iovec iov{data, room};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &s;
    msg.msg_namelen = sizeof s;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd(h), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (arrival != nullptr) *arrival = 0;
    if (n < 0) return fail<int64_t>(-1);
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        calls::lastError() = sockerr::MessageSize;
        return -1;
    }
    if (from != nullptr) std::memcpy(static_cast<void*>(from), &s, sizeof *from);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && arrival != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // The stamp is calendar time: moved onto the counter by the two clocks' difference now.
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        const uint64_t counter = performanceCounter();
        const int64_t age =
            (static_cast<int64_t>(real.tv_sec) - static_cast<int64_t>(stamp.tv_sec)) * 1000000000 +
            (static_cast<int64_t>(real.tv_nsec) - static_cast<int64_t>(stamp.tv_nsec));
        *arrival = counter - static_cast<uint64_t>(age > 0 ? age : 0);
    }
    return n;
}

bool socketEnterNewNetworkNamespaceForTest() {
    if (::unshare(CLONE_NEWNET) != 0) return fail(false);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(false);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) calls::lastError() = mapSocketErrno(errno);
    ::close(s);
    return ok;
}

} // namespace platform
