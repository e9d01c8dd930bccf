// Picoseconds as an unsigned 64-bit count: the time unit of the network and stream code.
//
// Absolute times come from the performance counter and wrap modulo 2^64 (about 213.5
// days); order them with compare(), never with <. A deadline of 0 means "no deadline",
// so add() and subtract() set bit 0 of their result and now() never returns 0.
#pragma once

#include <cstdint>

class PicoTime {
  public:
    static constexpr uint64_t kPerMicrosecond = 1000000ull;
    static constexpr uint64_t kPerMillisecond = 1000000000ull;
    static constexpr uint64_t kPerSecond = 1000000000000ull;

    constexpr PicoTime() = default;

    static constexpr PicoTime fromRaw(uint64_t count) { return PicoTime(count); }
    constexpr PicoTime copy() const { return *this; }
    constexpr void assign(PicoTime other) { count_ = other.count_; }
    constexpr uint64_t value() const { return count_; }

    // Current absolute time from the performance counter; never 0.
    static PicoTime now();
    // Assigns now() to this value.
    void setNow() { *this = now(); }

    // Picoseconds per counter tick: 10^12 / frequency, truncated. Every absolute time
    // of the process is tick() x counter, so all of them agree with each other.
    static uint64_t tick();
    // The absolute time of a counter reading: tick() x counter modulo 2^64, 1 for 0.
    static PicoTime fromCounter(uint64_t counter);

    static constexpr PicoTime fromMicroseconds(uint64_t us) { return PicoTime(us * kPerMicrosecond); }
    static constexpr PicoTime fromMilliseconds(uint64_t ms) { return PicoTime(ms * kPerMillisecond); }
    static constexpr PicoTime fromSeconds(uint64_t s) { return PicoTime(s * kPerSecond); }
    constexpr uint64_t toMicroseconds() const { return count_ / kPerMicrosecond; }
    constexpr uint64_t toMilliseconds() const { return count_ / kPerMillisecond; }

    // (a + b) and (a - b) modulo 2^64, then bit 0 set.
    static constexpr PicoTime add(PicoTime a, PicoTime b) { return PicoTime((a.count_ + b.count_) | 1u); }
    static constexpr PicoTime subtract(PicoTime a, PicoTime b) {
        return PicoTime((a.count_ - b.count_) | 1u);
    }

    constexpr bool equals(PicoTime other) const { return count_ == other.count_; }
    constexpr bool differs(PicoTime other) const { return count_ != other.count_; }
    constexpr bool operator==(const PicoTime& other) const { return count_ == other.count_; }

    // Wrap-aware order: 1 when a is later than b (less than half the range ahead of it),
    // -1 when earlier, 0 when equal. At exactly half the range the numerically smaller
    // value counts as the later one.
    static constexpr int compare(PicoTime a, PicoTime b) {
        constexpr uint64_t half = 1ull << 63;
        if (a.count_ == b.count_) return 0;
        if (a.count_ > b.count_) return (a.count_ - b.count_) < half ? 1 : -1;
        return (b.count_ - a.count_) >= half ? 1 : -1;
    }

  private:
    constexpr explicit PicoTime(uint64_t count) : count_(count) {}
    uint64_t count_ = 0;
};
