// The one boundary of every driver-interface call: whatever escapes the driver
// object is caught, logged as one line, kept as the text getErrorMessage
// returns, and answered with the interface's error code.
#pragma once

#include "driver/AsioQuorvel.h"

#include <exception>
#include <new>

class AsioCallBoundary {
  public:
    // Runs call; a failed allocation answers noMemory, any other exception
    // failure. The kept text is "<name> failed: <what>!".
    template <typename R, typename F>
    static R run(AsioQuorvel& driver, const char* name, R failure, R noMemory, F&& call) noexcept {
        try {
            return call();
        } catch (const std::bad_alloc&) {
            keepFailure(driver, name, "out of memory");
            return noMemory;
        } catch (const std::exception& e) {
            keepFailure(driver, name, e.what());
        } catch (...) {
            keepFailure(driver, name, nullptr);
        }
        return failure;
    }

    static void keepFailure(AsioQuorvel& driver, const char* name, const char* what) noexcept;
};
