#pragma once
// The device-side responder's times, kept in one place so that tests can
// shorten them; the defaults are the protocol's own values.
//
//   wait              1 s    longest wait of the loop between wakes
//   registration     10 s    a port or status registration lives this long unless refreshed
//   syncPortQuiet    30 s    a host's other sending port seen within this keeps a clock sample from
//   restarting joinPassReadable 10 s    least time between interface join passes when a socket woke the loop
//   joinPassTimeout   5 s    the same when the wait timed out
//   accessUnit        1 s    the unit of an access entry's lifetime

#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>

namespace QUORVEL {

class TargetTimes {
  public:
    static constexpr PicoTime kWaitDefault = PicoTime::fromSeconds(1);
    static constexpr PicoTime kRegistrationDefault = PicoTime::fromSeconds(10);
    static constexpr PicoTime kSyncPortQuietDefault = PicoTime::fromSeconds(30);
    static constexpr PicoTime kJoinPassReadableDefault = PicoTime::fromSeconds(10);
    static constexpr PicoTime kJoinPassTimeoutDefault = PicoTime::fromSeconds(5);
    static constexpr PicoTime kAccessUnitDefault = PicoTime::fromSeconds(1);

    static PicoTime wait() { return get(wait_); }
    static PicoTime registration() { return get(registration_); }
    static PicoTime syncPortQuiet() { return get(syncPortQuiet_); }
    static PicoTime joinPassReadable() { return get(joinPassReadable_); }
    static PicoTime joinPassTimeout() { return get(joinPassTimeout_); }
    static PicoTime accessUnit() { return get(accessUnit_); }

    static void setWait(PicoTime t) { wait_.store(t.value(), std::memory_order_relaxed); }
    static void setRegistration(PicoTime t) { registration_.store(t.value(), std::memory_order_relaxed); }
    static void setSyncPortQuiet(PicoTime t) { syncPortQuiet_.store(t.value(), std::memory_order_relaxed); }
    static void setJoinPassReadable(PicoTime t) {
        joinPassReadable_.store(t.value(), std::memory_order_relaxed);
    }
    static void setJoinPassTimeout(PicoTime t) {
        joinPassTimeout_.store(t.value(), std::memory_order_relaxed);
    }
    static void setAccessUnit(PicoTime t) { accessUnit_.store(t.value(), std::memory_order_relaxed); }
    static void restoreDefaults() {
        setWait(kWaitDefault);
        setRegistration(kRegistrationDefault);
        setSyncPortQuiet(kSyncPortQuietDefault);
        setJoinPassReadable(kJoinPassReadableDefault);
        setJoinPassTimeout(kJoinPassTimeoutDefault);
        setAccessUnit(kAccessUnitDefault);
    }

  private:
    static PicoTime get(const std::atomic<uint64_t>& v) {
        return PicoTime::fromRaw(v.load(std::memory_order_relaxed));
    }

    static inline std::atomic<uint64_t> wait_{kWaitDefault.value()};
    static inline std::atomic<uint64_t> registration_{kRegistrationDefault.value()};
    static inline std::atomic<uint64_t> syncPortQuiet_{kSyncPortQuietDefault.value()};
    static inline std::atomic<uint64_t> joinPassReadable_{kJoinPassReadableDefault.value()};
    static inline std::atomic<uint64_t> joinPassTimeout_{kJoinPassTimeoutDefault.value()};
    static inline std::atomic<uint64_t> accessUnit_{kAccessUnitDefault.value()};
};

} // namespace QUORVEL
