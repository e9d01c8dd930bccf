// The Windows socket error numbers for the C library's errno values: the
// POSIX backend maps every failure through it, and on Windows it serves the
// callers that hold an errno value (the system itself reports the numbers).

#include "platform/sockets.h"

#include <cerrno>

namespace platform {

// Translates an errno value into the sockerr numbering with one switch, so callers test a single
// set of codes. Several errno values share a result, for example EACCES and EPERM, or ECONNRESET
// and EPIPE.
uint32_t mapSocketErrno(int err) {
    switch (err) {
    // Zero means no error and stays zero, so a cleared errno reads as success.
    case 0:
        return 0;
    case EINTR:
        return sockerr::Interrupted;
    case EBADF:
        return sockerr::BadHandle;
    case EACCES:
    case EPERM:
        return sockerr::Access;
    case EFAULT:
        return sockerr::Fault;
    case EINVAL:
        return sockerr::Invalid;
    case EMFILE:
    case ENFILE:
        return sockerr::TooManyOpen;
    // Where EWOULDBLOCK equals EAGAIN, a second case with the same value would not compile, so the
    // guard keeps it out.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return sockerr::WouldBlock;
    case EINPROGRESS:
        return sockerr::InProgress;
    case EALREADY:
        return sockerr::Already;
    case ENOTSOCK:
        return sockerr::NotSocket;
    case EDESTADDRREQ:
        return sockerr::DestAddrRequired;
    case EMSGSIZE:
        return sockerr::MessageSize;
#ifdef EPROTOTYPE
    // Some C libraries do not define this errno; then the case is left out, as with the other
    // guarded names.
    case EPROTOTYPE:
        return sockerr::ProtoType;
#endif
    case ENOPROTOOPT:
        return sockerr::NoProtoOption;
    case EPROTONOSUPPORT:
        return sockerr::ProtoNotSupported;
#ifdef ESOCKTNOSUPPORT
    case ESOCKTNOSUPPORT:
        return sockerr::SocketNotSupported;
#endif
    case EOPNOTSUPP:
        return sockerr::OpNotSupported;
    case EAFNOSUPPORT:
        return sockerr::FamilyNotSupported;
    case EADDRINUSE:
        return sockerr::AddressInUse;
    case EADDRNOTAVAIL:
        return sockerr::AddressNotAvail;
    case ENETDOWN:
        return sockerr::NetDown;
    case ENETUNREACH:
        return sockerr::NetUnreachable;
#ifdef ENETRESET
    case ENETRESET:
        return sockerr::NetReset;
#endif
    case ECONNABORTED:
        return sockerr::ConnAborted;
    case ECONNRESET:
    // A write to a connection the peer has closed is reported as a reset.
    case EPIPE:
        return sockerr::ConnReset;
    case ENOBUFS:
    // An out-of-memory failure is reported as the buffer shortage.
    case ENOMEM:
        return sockerr::NoBuffers;
    case EISCONN:
        return sockerr::IsConnected;
    case ENOTCONN:
        return sockerr::NotConnected;
#ifdef ESHUTDOWN
    case ESHUTDOWN:
        return sockerr::Shutdown;
#endif
    case ETIMEDOUT:
        return sockerr::TimedOut;
    case ECONNREFUSED:
        return sockerr::ConnRefused;
#ifdef EHOSTDOWN
    case EHOSTDOWN:
        return sockerr::HostDown;
#endif
    case EHOSTUNREACH:
        return sockerr::HostUnreachable;
    // An unmapped value comes back as its own number, cast to unsigned: -1 becomes 4294967295.
    default:
        return static_cast<uint32_t>(err);
    }
}

} // namespace platform
