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
//   iconFetch        10 s    the whole of one icon's fetch (with its alternatives)
//   controlPass      250 ms  the whole of one control-table read or refresh
//   findWhole        300 ms  the exchanges after one discovery's queries (the
//                            configuration program's sync names, sinks, status)
//   findTarget       2 s     all exchanges of one answering target after a
//                            discovery (its name, sinks and status), each
//                            target on its own bound: far above what a device
//                            with a few sinks takes at the answer time
//   findAllWhole     3 s     the whole of a side-by-side discovery after its
//                            queries (every sender's name, then the targets
//                            served in turn, each also on findTarget): what a
//                            host's init can wait, whatever the crowd
//   targetRead       200 ms  the reads of one target's update information in
//                            the configuration program's update dialog
//   settingsFetch    10 s    the reads of one target's setting items (and its
//                            sinks') by the target configuration dialog's
//                            worker, off the window's thread: far above what a
//                            healthy device with many items takes
//
// Every build reads the same values: nothing from a user's environment
// changes them. Tests shorten or lengthen a time through the setters, in their
// own process. The trees built for testing alone (the sanitizer presets define
// QV_TEST_TIME_SEAM, no shipped build does) also read a whole factor from
// QV_TEST_TIME_SCALE, so the programs a test starts there (the configuration
// program, the test host, the demo's tools) run as slowly as the test itself;
// the tests' set-up gives it. Tests of the windows themselves run on an
// injectable clock or compare with the values read here.

#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>
#if defined(QV_TEST_TIME_SEAM)
#include <cstdlib>
#endif

namespace QUORVEL {

class ProtocolTimes {
  public:
    static constexpr PicoTime kAnswerDefault = PicoTime::fromMilliseconds(30);
    static constexpr PicoTime kStreamOpenDefault = PicoTime::fromSeconds(10);
    static constexpr PicoTime kDiscoveryWindowDefault = PicoTime::fromMilliseconds(30);
    static constexpr PicoTime kMtuProbeDefault = PicoTime::fromMilliseconds(10);
    static constexpr PicoTime kRequestPairLimitDefault = PicoTime::fromSeconds(10);
    static constexpr PicoTime kRequestPairWaitDefault = PicoTime::fromMilliseconds(300);
    static constexpr PicoTime kIconFetchDefault = PicoTime::fromSeconds(10);
    static constexpr PicoTime kControlPassDefault = PicoTime::fromMilliseconds(250);
    static constexpr PicoTime kFindWholeDefault = PicoTime::fromMilliseconds(300);
    static constexpr PicoTime kFindTargetDefault = PicoTime::fromSeconds(2);
    static constexpr PicoTime kFindAllWholeDefault = PicoTime::fromSeconds(3);
    static constexpr PicoTime kTargetReadDefault = PicoTime::fromMilliseconds(200);
    static constexpr PicoTime kSettingsFetchDefault = PicoTime::fromSeconds(10);
    // Tries of an acknowledged exchange.
    static constexpr int kTries = 3;

    static PicoTime answer() { return read(answer_); }
    static PicoTime streamOpen() { return read(streamOpen_); }
    static PicoTime discoveryWindow() { return read(discoveryWindow_); }
    static PicoTime mtuProbe() { return read(mtuProbe_); }
    static PicoTime requestPairLimit() { return read(requestPairLimit_); }
    static PicoTime requestPairWait() { return read(requestPairWait_); }
    static PicoTime iconFetch() { return read(iconFetch_); }
    static PicoTime controlPass() { return read(controlPass_); }
    static PicoTime findWhole() { return read(findWhole_); }
    static PicoTime findTarget() { return read(findTarget_); }
    static PicoTime findAllWhole() { return read(findAllWhole_); }
    static PicoTime targetRead() { return read(targetRead_); }
    static PicoTime settingsFetch() { return read(settingsFetch_); }

    // The factor every window is read with: 1 in every shipped build.
#if defined(QV_TEST_TIME_SEAM)
    static uint64_t scale() {
        static const uint64_t factor = [] {
            uint64_t f = 1;
            if (const char* text = std::getenv("QV_TEST_TIME_SCALE")) {
                const unsigned long long v = std::strtoull(text, nullptr, 10);
                if (v >= 1 && v <= 100) f = v;
            }
            return f;
        }();
        return factor;
    }
#else
    static constexpr uint64_t scale() {
        return 1;
    }
#endif

    static void setAnswer(PicoTime t) {
        answer_.store(t.value(), std::memory_order_relaxed);
    }
    static void setStreamOpen(PicoTime t) {
        streamOpen_.store(t.value(), std::memory_order_relaxed);
    }
    static void setDiscoveryWindow(PicoTime t) {
        discoveryWindow_.store(t.value(), std::memory_order_relaxed);
    }
    static void setMtuProbe(PicoTime t) {
        mtuProbe_.store(t.value(), std::memory_order_relaxed);
    }
    static void setRequestPairLimit(PicoTime t) {
        requestPairLimit_.store(t.value(), std::memory_order_relaxed);
    }
    static void setRequestPairWait(PicoTime t) {
        requestPairWait_.store(t.value(), std::memory_order_relaxed);
    }
    static void setIconFetch(PicoTime t) {
        iconFetch_.store(t.value(), std::memory_order_relaxed);
    }
    static void setControlPass(PicoTime t) {
        controlPass_.store(t.value(), std::memory_order_relaxed);
    }
    static void setFindWhole(PicoTime t) {
        findWhole_.store(t.value(), std::memory_order_relaxed);
    }
    static void setFindTarget(PicoTime t) {
        findTarget_.store(t.value(), std::memory_order_relaxed);
    }
    static void setFindAllWhole(PicoTime t) {
        findAllWhole_.store(t.value(), std::memory_order_relaxed);
    }
    static void setTargetRead(PicoTime t) {
        targetRead_.store(t.value(), std::memory_order_relaxed);
    }
    static void setSettingsFetch(PicoTime t) {
        settingsFetch_.store(t.value(), std::memory_order_relaxed);
    }
    // Back to the protocol's values.
    static void restoreDefaults() {
        setAnswer(kAnswerDefault);
        setStreamOpen(kStreamOpenDefault);
        setDiscoveryWindow(kDiscoveryWindowDefault);
        setMtuProbe(kMtuProbeDefault);
        setRequestPairLimit(kRequestPairLimitDefault);
        setRequestPairWait(kRequestPairWaitDefault);
        setIconFetch(kIconFetchDefault);
        setControlPass(kControlPassDefault);
        setFindWhole(kFindWholeDefault);
        setFindTarget(kFindTargetDefault);
        setFindAllWhole(kFindAllWholeDefault);
        setTargetRead(kTargetReadDefault);
        setSettingsFetch(kSettingsFetchDefault);
    }

  private:
    static PicoTime read(const std::atomic<uint64_t>& t) {
        return PicoTime::fromRaw(t.load(std::memory_order_relaxed) * scale());
    }
    static inline std::atomic<uint64_t> answer_{kAnswerDefault.value()};
    static inline std::atomic<uint64_t> streamOpen_{kStreamOpenDefault.value()};
    static inline std::atomic<uint64_t> discoveryWindow_{kDiscoveryWindowDefault.value()};
    static inline std::atomic<uint64_t> mtuProbe_{kMtuProbeDefault.value()};
    static inline std::atomic<uint64_t> requestPairLimit_{kRequestPairLimitDefault.value()};
    static inline std::atomic<uint64_t> requestPairWait_{kRequestPairWaitDefault.value()};
    static inline std::atomic<uint64_t> iconFetch_{kIconFetchDefault.value()};
    static inline std::atomic<uint64_t> controlPass_{kControlPassDefault.value()};
    static inline std::atomic<uint64_t> findWhole_{kFindWholeDefault.value()};
    static inline std::atomic<uint64_t> findTarget_{kFindTargetDefault.value()};
    static inline std::atomic<uint64_t> findAllWhole_{kFindAllWholeDefault.value()};
    static inline std::atomic<uint64_t> targetRead_{kTargetReadDefault.value()};
    static inline std::atomic<uint64_t> settingsFetch_{kSettingsFetchDefault.value()};
};

} // namespace QUORVEL
