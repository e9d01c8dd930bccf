#pragma once
// The time and waiting primitives of the timed transfer. The socket uses the
// system's by default; tests put in their own to see (and drive) every sleep,
// yield, spin and wait of a transfer exactly.

#include "vorpa/PicoTime.h"

#include <cstdint>

namespace VORPA {

class Socket;

class TransferClock {
  public:
    virtual ~TransferClock() = default;
    // The current absolute time (PicoTime::now).
    virtual PicoTime now();
    // Sleeps for whole microseconds (0 may return at once).
    virtual void sleepMicroseconds(uint64_t microseconds);
    // Gives up the rest of the time slice.
    virtual void yield();
    // Socket::waitReadable: 0 error, 1 time-out, 2 readable.
    virtual int waitReadable(const Socket& socket, PicoTime timeout);

    // The system's clock, shared by every socket that has no clock of its own.
    static TransferClock& system();
};

} // namespace VORPA
