// The outermost frame of a thread's body. An exception that leaves a thread's
// body ends the whole process (std::terminate), and the driver's threads run
// inside a host's audio program: each body runs through runGuarded, which
// catches what escapes, logs it and tells the caller, who then ends the
// thread's work the way that work ends on any other failure.
#pragma once

#include <exception>

namespace VORPA {

// Logs (severity 3) "<thread> ended by an exception: <what>". Never throws.
void logEscapedException(const char* thread, const char* what) noexcept;

// Runs body; false when an exception left it (logged, see above).
template <typename Body> bool runGuarded(const char* thread, Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        logEscapedException(thread, e.what());
    } catch (...) {
        logEscapedException(thread, "not a standard exception");
    }
    return false;
}

} // namespace VORPA
