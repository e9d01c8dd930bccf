#pragma once
// What the shared socket calls (common/BsdSockets.cpp) and a backend's own
// (posix/Sockets.cpp, win32/Sockets.cpp) hold together: the calling thread's
// last socket error, and the few things each backend defines for the shared
// part (in its SocketOs.h): the native handle and length types, how a
// failure's number is read, the poll, and the receive of one datagram.

#include "platform/sockets.h"

#include <cstdint>

namespace platform::calls {

// The last error of this thread's socket calls, in the Windows numbering.
uint32_t& lastError();

} // namespace platform::calls
