#pragma once
// The Windows side of the shared socket calls: SOCKET handles, int lengths,
// the system's own error numbers, WSAPoll and recvfrom.

#include "common/SocketCalls.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

namespace platform::os {

using Native = SOCKET;
using Length = int;
using PollFd = WSAPOLLFD;
constexpr short kReadable = POLLRDNORM;
constexpr short kWritable = POLLWRNORM;

inline Native native(SocketHandle h) {
    return static_cast<Native>(h);
}

inline uint32_t systemError() {
    return static_cast<uint32_t>(WSAGetLastError());
}

// The system keeps its own record, which callers of the Windows calls read.
inline void setSystemError(uint32_t err) {
    WSASetLastError(static_cast<int>(err));
}

// WSAPoll with a time-out in nanoseconds, rounded up to whole milliseconds so
// a wait never ends before the time asked for: the count of ready entries, 0
// on time-out, -1 with the error stored.
int poll(PollFd* fds, size_t count, uint64_t timeoutNanoseconds);

// One datagram into data, its sender into from when given.
int64_t receive(SocketHandle h, void* data, size_t room, void* from, Length fromLength);

} // namespace platform::os
