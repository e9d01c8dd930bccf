#include "vorpa/ThreadGuard.h"

#include "vorpa/LogLine.h"

namespace VORPA {

void logEscapedException(const char* thread, const char* what) noexcept {
    try {
        LogLine(3) << thread << " ended by an exception: " << (what != nullptr ? what : "");
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

} // namespace VORPA
