#pragma once
// Sockets for the portable code: the calls a Windows Sockets program makes,
// done with POSIX sockets. Failures keep the Windows error numbers that logs
// and callers see (socketLastError). Waits use poll(), so any descriptor value
// works and any number of sockets can be waited on.

#include <cstddef>
#include <cstdint>

namespace platform {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// Windows socket error numbers as callers and log lines see them.
namespace sockerr {
constexpr uint32_t Interrupted = 10004;      // EINTR
constexpr uint32_t BadHandle = 10009;        // EBADF
constexpr uint32_t Access = 10013;           // EACCES, EPERM
constexpr uint32_t Fault = 10014;            // EFAULT
constexpr uint32_t Invalid = 10022;          // EINVAL
constexpr uint32_t TooManyOpen = 10024;      // EMFILE, ENFILE
constexpr uint32_t WouldBlock = 10035;       // EAGAIN, EWOULDBLOCK
constexpr uint32_t InProgress = 10036;       // EINPROGRESS
constexpr uint32_t Already = 10037;          // EALREADY
constexpr uint32_t NotSocket = 10038;        // ENOTSOCK
constexpr uint32_t DestAddrRequired = 10039; // EDESTADDRREQ
constexpr uint32_t MessageSize = 10040;      // EMSGSIZE, a truncated datagram
constexpr uint32_t ProtoType = 10041;        // EPROTOTYPE
constexpr uint32_t NoProtoOption = 10042;    // ENOPROTOOPT
constexpr uint32_t ProtoNotSupported = 10043;
constexpr uint32_t SocketNotSupported = 10044;
constexpr uint32_t OpNotSupported = 10045; // EOPNOTSUPP
constexpr uint32_t FamilyNotSupported = 10047;
constexpr uint32_t AddressInUse = 10048;    // EADDRINUSE
constexpr uint32_t AddressNotAvail = 10049; // EADDRNOTAVAIL
constexpr uint32_t NetDown = 10050;         // ENETDOWN
constexpr uint32_t NetUnreachable = 10051;  // ENETUNREACH
constexpr uint32_t NetReset = 10052;        // ENETRESET
constexpr uint32_t ConnAborted = 10053;     // ECONNABORTED
constexpr uint32_t ConnReset = 10054;       // ECONNRESET, EPIPE
constexpr uint32_t NoBuffers = 10055;       // ENOBUFS, ENOMEM
constexpr uint32_t IsConnected = 10056;     // EISCONN
constexpr uint32_t NotConnected = 10057;    // ENOTCONN
constexpr uint32_t Shutdown = 10058;        // ESHUTDOWN
constexpr uint32_t TimedOut = 10060;        // ETIMEDOUT
constexpr uint32_t ConnRefused = 10061;     // ECONNREFUSED
constexpr uint32_t HostDown = 10064;        // EHOSTDOWN
constexpr uint32_t HostUnreachable = 10065; // EHOSTUNREACH
} // namespace sockerr

// The Windows error number for an errno value (unknown values pass through).
uint32_t mapSocketErrno(int err);
// The Windows error number of the last failing call of this thread.
uint32_t socketLastError();
void setSocketLastError(uint32_t err);

// A sockaddr_in6 in its 28-byte layout. port and address bytes are in network
// order; family must be familyV6() for the address to be usable.
struct SockAddrV6 {
    uint16_t family = 0;
    uint16_t port = 0;
    uint32_t flowInfo = 0;
    uint8_t address[16] = {};
    uint32_t scopeId = 0;
};
static_assert(sizeof(SockAddrV6) == 28);

// A sockaddr_in; port and address in network order.
struct SockAddrV4 {
    uint16_t family = 0;
    uint16_t port = 0;
    uint8_t address[4] = {};
    uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddrV4) == 16);

uint16_t familyV6();
uint16_t familyV4();

enum class SocketFamily { V4, V6 };
enum class SocketType { Stream, Datagram };

// Creation and state. Every call returns false (or kInvalidSocket / -1) on
// failure and leaves the error for socketLastError.
SocketHandle socketCreate(SocketFamily family, SocketType type);
bool socketClose(SocketHandle h);
// Shuts both directions; this also wakes a thread blocked in a wait on h.
bool socketShutdown(SocketHandle h);
bool socketSetNonBlocking(SocketHandle h, bool nonBlocking);

// Options.
bool socketSetBroadcast(SocketHandle h, bool on);
bool socketSetNoDelay(SocketHandle h, bool on);
bool socketSetReuseAddress(SocketHandle h, bool on);
// IPv4 don't-fragment: the DF bit is always set and nothing is fragmented locally.
bool socketSetDontFragmentV4(SocketHandle h, bool on);
// IPv6 don't-fragment: a datagram above the path MTU fails (MessageSize)
// instead of leaving in fragments.
bool socketSetDontFragmentV6(SocketHandle h, bool on);
bool socketSetV6Only(SocketHandle h, bool on);
// Off: the socket sees a multicast group only after it joined it (as on Windows).
bool socketSetMulticastAllV6(SocketHandle h, bool on);
bool socketSetMulticastAllV4(SocketHandle h, bool on);
bool socketSetMulticastInterfaceV6(SocketHandle h, uint32_t interfaceIndex);
bool socketSetUnicastInterfaceV6(SocketHandle h, uint32_t interfaceIndex);
bool socketSetMulticastLoopV6(SocketHandle h, bool on);
bool socketSetMulticastHopsV6(SocketHandle h, int hops);
bool socketSetMulticastInterfaceV4(SocketHandle h, const uint8_t interfaceAddress[4]);
bool socketJoinGroupV6(SocketHandle h, const uint8_t group[16], uint32_t interfaceIndex);
bool socketLeaveGroupV6(SocketHandle h, const uint8_t group[16], uint32_t interfaceIndex);
bool socketJoinGroupV4(SocketHandle h, const uint8_t group[4], const uint8_t interfaceAddress[4]);
bool socketSetReceiveBuffer(SocketHandle h, int bytes);
bool socketSetSendBuffer(SocketHandle h, int bytes);
// Datagrams the system dropped for a full receive buffer, counted over all
// UDP/IPv6 sockets of the calling thread's network namespace.
uint64_t udp6ReceiveBufferDrops();
// A descriptor at or above minimum referring to the same socket (the old one is closed).
SocketHandle socketMoveAbove(SocketHandle h, int minimum);
// Raises this process's limit of open descriptors to at least count.
bool raiseDescriptorLimit(uint64_t count);

// Addressing.
bool socketBindV6(SocketHandle h, const SockAddrV6& addr);
bool socketBindV4(SocketHandle h, const SockAddrV4& addr);
bool socketLocalNameV6(SocketHandle h, SockAddrV6& addr);
bool socketLocalNameV4(SocketHandle h, SockAddrV4& addr);
bool socketListen(SocketHandle h, int backlog);
bool socketConnectV6(SocketHandle h, const SockAddrV6& addr);
bool socketConnectV4(SocketHandle h, const SockAddrV4& addr);
// Accepts one connection; peer may be null. kInvalidSocket on failure.
SocketHandle socketAccept(SocketHandle h, SockAddrV6* peer);

// Transfer. Results are the byte count, or -1 on failure (socketLastError).
// Datagram receives report a datagram larger than the room given as a
// failure with MessageSize, as Windows does; a zero-length datagram gives 0.
// dontWait: fail with WouldBlock instead of blocking, whatever the socket's mode.
int64_t socketSendToV6(SocketHandle h, const void* data, size_t length, const SockAddrV6& to,
                       bool dontWait = false);
int64_t socketSendToV4(SocketHandle h, const void* data, size_t length, const SockAddrV4& to,
                       bool dontWait = false);
// One datagram of a batch: its bytes.
struct DatagramOut {
    const void* data = nullptr;
    size_t length = 0;
};
// Sends datagrams to one address with as few system calls as the system
// allows (one for a batch that fits the send buffer). Returns how many went,
// in order; when one fails the rest are not tried, its error is left for
// socketLastError and the count so far returned (-1 when it was the first).
// dontWait as for socketSendToV6.
int64_t socketSendManyToV6(SocketHandle h, const DatagramOut* datagrams, size_t count, const SockAddrV6& to,
                           bool dontWait = false);
// Stream send; never raises SIGPIPE (a closed peer is ConnReset).
int64_t socketSend(SocketHandle h, const void* data, size_t length);
int64_t socketReceiveFromV6(SocketHandle h, void* data, size_t room, SockAddrV6* from);
int64_t socketReceiveFromV4(SocketHandle h, void* data, size_t room, SockAddrV4* from);
// The system's own arrival time of each datagram, kept from now on (on) or not.
bool socketSetArrivalTimes(SocketHandle h, bool on);
// As socketReceiveFromV6, also giving when the datagram arrived, on the
// performance counter (clock.h); *arrival is 0 when the system kept no time.
int64_t socketReceiveFromV6At(SocketHandle h, void* data, size_t room, SockAddrV6* from, uint64_t* arrival);
// Receive on a connected socket; 0 on a stream socket means the peer closed.
int64_t socketReceive(SocketHandle h, void* data, size_t room);

// Waits. Time-outs are in microseconds; 0 looks once without waiting.
// Results: 0 error, 1 time-out, 2 readable (a shut-down socket is readable).
int socketWaitReadable(SocketHandle h, uint64_t timeoutMicroseconds);
// The same with a time-out in nanoseconds (0 looks once).
int socketWaitReadableNs(SocketHandle h, uint64_t timeoutNanoseconds);
// The same for room to send (2: writable).
int socketWaitWritable(SocketHandle h, uint64_t timeoutMicroseconds);
// Waits on any number of sockets; ready[i] is set to 1 for each readable one, else 0.
int socketWaitReadableSet(const SocketHandle* handles, uint8_t* ready, size_t count,
                          uint64_t timeoutMicroseconds);

// Test seam.
// Moves the calling thread (and the processes it starts afterwards) into a new
// network namespace with loopback up. Needs root; false when refused.
bool socketEnterNewNetworkNamespaceForTest();

} // namespace platform
