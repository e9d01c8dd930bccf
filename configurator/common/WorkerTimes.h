#pragma once
// The waits of the configuration program's workers, kept in one place so that
// tests can shorten them. Every wait ends: a target that never stops
// answering, or never answers again, ends the worker with an error.
//
//   poll        1 s    sleep between two looks at the target
//   goSilent   30 s    longest wait for a target to stop answering (its restart)
//   comeBack  180 s    longest wait for a restarted target to answer again

#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>

class WorkerTimes {
  public:
    static constexpr PicoTime kPollDefault = PicoTime::fromSeconds(1);
    static constexpr PicoTime kGoSilentDefault = PicoTime::fromSeconds(30);
    static constexpr PicoTime kComeBackDefault = PicoTime::fromSeconds(180);

    static PicoTime poll() { return get(poll_); }
    static PicoTime goSilent() { return get(goSilent_); }
    static PicoTime comeBack() { return get(comeBack_); }
    static void setPoll(PicoTime t) { poll_.store(t.value(), std::memory_order_relaxed); }
    static void setGoSilent(PicoTime t) { goSilent_.store(t.value(), std::memory_order_relaxed); }
    static void setComeBack(PicoTime t) { comeBack_.store(t.value(), std::memory_order_relaxed); }
    static void restoreDefaults() {
        setPoll(kPollDefault);
        setGoSilent(kGoSilentDefault);
        setComeBack(kComeBackDefault);
    }

  private:
    static PicoTime get(const std::atomic<uint64_t>& v) {
        return PicoTime::fromRaw(v.load(std::memory_order_relaxed));
    }
    static inline std::atomic<uint64_t> poll_{kPollDefault.value()};
    static inline std::atomic<uint64_t> goSilent_{kGoSilentDefault.value()};
    static inline std::atomic<uint64_t> comeBack_{kComeBackDefault.value()};
};
