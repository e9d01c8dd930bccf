// Between the shared socket calls (common/SocketCalls.cpp) and the backend of
// this system (posix/ or win32/Sockets.cpp): what the one needs of the other.
#pragma once

#include "platform/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace platform {

// Backend: keeps the error of the socket call that just failed, as the
// Windows number socketLastError() reports (the system's own on Windows, the
// mapped errno on POSIX).
void keepSocketError();

// Shared: true (the error set) when a send failure that a test asked for
// (socketInjectSendErrorsForTest) is due.
bool socketInjectedSendFailure();

// Shared: an integer option; false (the error kept) when the system refuses it.
bool socketSetIntOption(SocketHandle h, int level, int option, int value);
// Shared: the system's address records of ours, the family set.
sockaddr_in6 toNative(const SockAddrV6& a);
sockaddr_in toNative(const SockAddrV4& a);

} // namespace platform
