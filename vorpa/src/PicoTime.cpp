#include "vorpa/PicoTime.h"

#include "platform/clock.h"

uint64_t PicoTime::tick() {
    const uint64_t frequency = platform::performanceFrequency();
    // The platform never reports 0; guard the division all the same.
    return frequency == 0 ? 0 : kPerSecond / frequency;
}

PicoTime PicoTime::fromCounter(uint64_t counter) {
    const uint64_t t = tick() * counter;
    return PicoTime(t == 0 ? 1 : t);
}

PicoTime PicoTime::now() {
    return fromCounter(platform::performanceCounter());
}
