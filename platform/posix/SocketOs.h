#pragma once
// The POSIX side of the shared socket calls: file descriptors, socklen_t,
// errno mapped to the Windows numbers, ppoll and recvmsg.

#include "common/SocketCalls.h"

#include <cerrno>
#include <cstddef>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace platform::os {

using Native = int;
using Length = socklen_t;
using PollFd = pollfd;
constexpr short kReadable = POLLIN;
constexpr short kWritable = POLLOUT;

inline Native native(SocketHandle h) {
    return static_cast<Native>(h);
}

// The number of the failure that just happened.
inline uint32_t systemError() {
    return mapSocketErrno(errno);
}

// Nothing besides the layer's own record holds a socket error here.
inline void setSystemError(uint32_t) {}

// poll with a time-out in nanoseconds (0: look once): the count of ready
// entries, 0 on time-out, -1 with the error stored.
int poll(PollFd* fds, size_t count, uint64_t timeoutNanoseconds);

// One datagram into data (a larger one fails with the "message too long"
// error, as on Windows), its sender into from when given.
int64_t receive(SocketHandle h, void* data, size_t room, void* from, Length fromLength);

} // namespace platform::os
