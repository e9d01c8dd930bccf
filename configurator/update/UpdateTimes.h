#pragma once
// The pauses of the firmware update and the update server's request time-out,
// kept in one place so that tests can shorten them; the defaults are the
// program's own values.
//
//   pause       1 s     between the update's steps
//   retryPause  3 s     before a failed transfer is tried again
//   writeStep 200 ms    between two write-step requests
//   request    30 s     longest silence of the update server during one request
//   whole      30 min   longest whole time of one request, its body included
//   rateSpan   30 s     span over which a body must come at the lowest rate

#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>

class UpdateTimes {
  public:
    static constexpr PicoTime kPauseDefault = PicoTime::fromSeconds(1);
    static constexpr PicoTime kRetryPauseDefault = PicoTime::fromSeconds(3);
    static constexpr PicoTime kWriteStepDefault = PicoTime::fromMilliseconds(200);
    static constexpr PicoTime kRequestDefault = PicoTime::fromSeconds(30);
    static constexpr PicoTime kWholeDefault = PicoTime::fromSeconds(30 * 60);
    static constexpr PicoTime kRateSpanDefault = PicoTime::fromSeconds(30);

    static PicoTime pause() { return get(pause_); }
    static PicoTime retryPause() { return get(retryPause_); }
    static PicoTime writeStep() { return get(writeStep_); }
    static PicoTime request() { return get(request_); }
    static PicoTime whole() { return get(whole_); }
    static PicoTime rateSpan() { return get(rateSpan_); }
    static void setPause(PicoTime t) { pause_.store(t.value(), std::memory_order_relaxed); }
    static void setRetryPause(PicoTime t) { retryPause_.store(t.value(), std::memory_order_relaxed); }
    static void setWriteStep(PicoTime t) { writeStep_.store(t.value(), std::memory_order_relaxed); }
    static void setRequest(PicoTime t) { request_.store(t.value(), std::memory_order_relaxed); }
    static void setWhole(PicoTime t) { whole_.store(t.value(), std::memory_order_relaxed); }
    static void setRateSpan(PicoTime t) { rateSpan_.store(t.value(), std::memory_order_relaxed); }
    static void restoreDefaults() {
        setPause(kPauseDefault);
        setRetryPause(kRetryPauseDefault);
        setWriteStep(kWriteStepDefault);
        setRequest(kRequestDefault);
        setWhole(kWholeDefault);
        setRateSpan(kRateSpanDefault);
    }

  private:
    static PicoTime get(const std::atomic<uint64_t>& v) {
        return PicoTime::fromRaw(v.load(std::memory_order_relaxed));
    }
    static inline std::atomic<uint64_t> pause_{kPauseDefault.value()};
    static inline std::atomic<uint64_t> retryPause_{kRetryPauseDefault.value()};
    static inline std::atomic<uint64_t> writeStep_{kWriteStepDefault.value()};
    static inline std::atomic<uint64_t> request_{kRequestDefault.value()};
    static inline std::atomic<uint64_t> whole_{kWholeDefault.value()};
    static inline std::atomic<uint64_t> rateSpan_{kRateSpanDefault.value()};
};
