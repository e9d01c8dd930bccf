/*
 * Bundles the time source, sleeping, yielding and socket waits into one object, so callers that
 * pace transfers take all of them from one place. system() returns a single shared instance,
 * created on its first use.
 */
#include "vorpa/TransferClock.h"

#include "vorpa/Socket.h"

#include <chrono>
#include <thread>

namespace VORPA {

PicoTime TransferClock::now() {
    return PicoTime::now();
}

void TransferClock::sleepMicroseconds(uint64_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void TransferClock::yield() {
    std::this_thread::yield();
}

int TransferClock::waitReadable(const Socket& socket, PicoTime timeout) {
    return socket.waitReadable(timeout);
}

TransferClock& TransferClock::system() {
    static TransferClock clock;
    return clock;
}

} // namespace VORPA
