#pragma once
// The protocol's answer time-outs, kept in one place so that tests can shorten
// them; the defaults are the protocol's own values.
//
//   answer           30 ms  per try of most requests (three tries)
//   streamOpen       10 s   per try of the requests that open a stream
//   discoveryWindow  30 ms  answers collected per interface by a discovery query
//   mtuProbe         10 ms  per receive of an MTU probe's answer (three tries)
//   requestPairLimit 10 s    the whole loopback request pair
//   requestPairWait  300 ms  per wait for an answer of the loopback request pair

#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>

namespace QUORVEL {

class ProtocolTimes {
  public:
    static constexpr PicoTime kAnswerDefault = PicoTime::fromMilliseconds(30);
    static constexpr PicoTime kStreamOpenDefault = PicoTime::fromSeconds(10);
    static constexpr PicoTime kDiscoveryWindowDefault = PicoTime::fromMilliseconds(30);
    static constexpr PicoTime kMtuProbeDefault = PicoTime::fromMilliseconds(10);
    static constexpr PicoTime kRequestPairLimitDefault = PicoTime::fromSeconds(10);
    static constexpr PicoTime kRequestPairWaitDefault = PicoTime::fromMilliseconds(300);
    // Tries of an acknowledged exchange.
    static constexpr int kTries = 3;

    static PicoTime answer() { return PicoTime::fromRaw(answer_.load(std::memory_order_relaxed)); }
    static PicoTime streamOpen() { return PicoTime::fromRaw(streamOpen_.load(std::memory_order_relaxed)); }
    static PicoTime discoveryWindow() {
        return PicoTime::fromRaw(discoveryWindow_.load(std::memory_order_relaxed));
    }

    static PicoTime mtuProbe() { return PicoTime::fromRaw(mtuProbe_.load(std::memory_order_relaxed)); }
    static PicoTime requestPairLimit() {
        return PicoTime::fromRaw(requestPairLimit_.load(std::memory_order_relaxed));
    }
    static PicoTime requestPairWait() {
        return PicoTime::fromRaw(requestPairWait_.load(std::memory_order_relaxed));
    }

    static void setAnswer(PicoTime t) { answer_.store(t.value(), std::memory_order_relaxed); }
    static void setStreamOpen(PicoTime t) { streamOpen_.store(t.value(), std::memory_order_relaxed); }
    static void setDiscoveryWindow(PicoTime t) {
        discoveryWindow_.store(t.value(), std::memory_order_relaxed);
    }
    static void setMtuProbe(PicoTime t) { mtuProbe_.store(t.value(), std::memory_order_relaxed); }
    static void setRequestPairLimit(PicoTime t) {
        requestPairLimit_.store(t.value(), std::memory_order_relaxed);
    }
    static void setRequestPairWait(PicoTime t) {
        requestPairWait_.store(t.value(), std::memory_order_relaxed);
    }
    // Back to the protocol's values.
    static void restoreDefaults() {
        setAnswer(kAnswerDefault);
        setStreamOpen(kStreamOpenDefault);
        setDiscoveryWindow(kDiscoveryWindowDefault);
        setMtuProbe(kMtuProbeDefault);
        setRequestPairLimit(kRequestPairLimitDefault);
        setRequestPairWait(kRequestPairWaitDefault);
    }

  private:
    static inline std::atomic<uint64_t> answer_{kAnswerDefault.value()};
    static inline std::atomic<uint64_t> streamOpen_{kStreamOpenDefault.value()};
    static inline std::atomic<uint64_t> discoveryWindow_{kDiscoveryWindowDefault.value()};
    static inline std::atomic<uint64_t> mtuProbe_{kMtuProbeDefault.value()};
    static inline std::atomic<uint64_t> requestPairLimit_{kRequestPairLimitDefault.value()};
    static inline std::atomic<uint64_t> requestPairWait_{kRequestPairWaitDefault.value()};
};

} // namespace QUORVEL
