// Inside the platform library: the performance counter as the tests may shift
// or freeze it, over the backend's own reading of the system counter.
#pragma once

#include <cstdint>

namespace platform::counter {

// The system's counter as the backend reads it (no test offset).
uint64_t raw();

// True while a test holds the counter still: waits return at once.
bool frozen();

// The system counter's value at which the (shifted) `counter` falls due.
uint64_t rawDeadline(uint64_t counter);

} // namespace platform::counter
