#pragma once
// The times of the slotted transfer, kept in one place so that tests can
// shorten them; the defaults are the protocol's own values.
//
//   acknowledgement  1 s     longest wait for the target's answer after a burst
//                            before it is asked again (the first burst waits
//                            all of it); three of it in silence end a transfer
//   drain            100 ms  wait for a stray datagram after a detected loss
// Both are read with the factor of the other protocol windows (ProtocolTimes::scale).

#include "quorvel/message/ProtocolTimes.h"
#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>

namespace QUORVEL {

class TransferTimes {
  public:
    static constexpr PicoTime kAcknowledgementDefault = PicoTime::fromSeconds(1);
    static constexpr PicoTime kDrainDefault = PicoTime::fromMilliseconds(100);

    static PicoTime acknowledgement() {
        return PicoTime::fromRaw(ack_.load(std::memory_order_relaxed) * ProtocolTimes::scale());
    }
    static PicoTime drain() {
        return PicoTime::fromRaw(drain_.load(std::memory_order_relaxed) * ProtocolTimes::scale());
    }
    static void setAcknowledgement(PicoTime t) { ack_.store(t.value(), std::memory_order_relaxed); }
    static void setDrain(PicoTime t) { drain_.store(t.value(), std::memory_order_relaxed); }
    static void restoreDefaults() {
        setAcknowledgement(kAcknowledgementDefault);
        setDrain(kDrainDefault);
    }

  private:
    static inline std::atomic<uint64_t> ack_{kAcknowledgementDefault.value()};
    static inline std::atomic<uint64_t> drain_{kDrainDefault.value()};
};

} // namespace QUORVEL
