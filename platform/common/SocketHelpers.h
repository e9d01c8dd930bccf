#pragma once
// The small helpers that the shared socket calls and each backend's own use
// alike, over the backend's SocketOs.h: a failure's error kept, an option
// set, an address in the system's form.

#include "common/SocketCalls.h"

#if defined(_WIN32)
#include "win32/SocketOs.h"
#else
#include "posix/SocketOs.h"
#endif

#include <cstring>

namespace platform::calls {

// Stores the error of the call that just failed and returns the failure value.
template <typename T> inline T fail(T value) {
    calls::lastError() = os::systemError();
    return value;
}

inline bool setOption(SocketHandle h, int level, int option, const void* value, size_t size) {
    if (::setsockopt(os::native(h), level, option, static_cast<const char*>(value),
                     static_cast<os::Length>(size)) != 0)
        return fail(false);
    return true;
}

inline bool setInt(SocketHandle h, int level, int option, int value) {
    return setOption(h, level, option, &value, sizeof value);
}

inline sockaddr_in6 toNative(const SockAddrV6& a) {
    sockaddr_in6 s;
    std::memcpy(&s, &a, sizeof s);
    s.sin6_family = AF_INET6;
    return s;
}

inline sockaddr_in toNative(const SockAddrV4& a) {
    sockaddr_in s;
    std::memcpy(&s, &a, sizeof s);
    s.sin_family = AF_INET;
    return s;
}

} // namespace platform::calls
