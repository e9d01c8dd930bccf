#include "vorpa/PicoTime.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

constexpr uint64_t kMax = ~0ull;
constexpr uint64_t kHalf = 1ull << 63;

PicoTime raw(uint64_t n) {
    return PicoTime::fromRaw(n);
}

class PicoTimeClock : public ::testing::Test {
  protected:
    void TearDown() override { platform::resetCounterForTest(); }
};

} // namespace

TEST(PicoTime, Arithmetic) {
    EXPECT_EQ(PicoTime().value(), 0u);
    EXPECT_EQ(PicoTime::add(raw(0), raw(0)).value(), 1u);
    EXPECT_EQ(PicoTime::subtract(raw(5), raw(5)).value(), 1u);
    EXPECT_EQ(PicoTime::add(raw(2), raw(4)).value(), 7u);
    EXPECT_EQ(PicoTime::add(raw(kMax), raw(2)).value(), 1u);     // wraps, bit 0 set
    EXPECT_EQ(PicoTime::subtract(raw(1), raw(3)).value(), kMax); // 2^64 - 2, then bit 0 set
    EXPECT_EQ(PicoTime::add(raw(3), raw(5)).value(), 9u);

    EXPECT_EQ(PicoTime::fromMicroseconds(100).value(), 100000000u);
    EXPECT_EQ(PicoTime::fromMilliseconds(30).value(), 30000000000u);
    EXPECT_EQ(PicoTime::fromSeconds(10).value(), 10000000000000u);
    EXPECT_EQ(raw(1999999999).toMilliseconds(), 1u);
    EXPECT_EQ(raw(1999999).toMicroseconds(), 1u);
    EXPECT_EQ(raw(999999).toMicroseconds(), 0u);

    PicoTime t;
    t.assign(raw(42));
    EXPECT_TRUE(t.copy().equals(raw(42)));
    EXPECT_TRUE(t.differs(raw(43)));
    EXPECT_FALSE(t.differs(raw(42)));
}

TEST(PicoTime, WrapAwareCompare) {
    struct Case {
        uint64_t a, b;
        int expected;
    };
    const Case cases[] = {
        {5, 5, 0},
        {2, 1, 1},
        {1, 2, -1},
        {1, kMax, 1}, // two picoseconds after the
                      // wrap
        {kMax, 1, -1},
        {0, kHalf, 1}, // exactly half the range: the smaller value is later
        {kHalf, 0, -1},
        {kHalf - 1, 0, 1}, // just below half the range ahead
        {0, kHalf - 1, -1},
        {kHalf + 1, 0, -1},
        {0, kHalf + 1, 1},
        {kMax, 0, -1},
        {0, kMax, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PicoTime::compare(raw(c.a), raw(c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST_F(PicoTimeClock, TickAndConversionFromCounter) {
    EXPECT_EQ(platform::performanceFrequency(), 1000000000u);
    EXPECT_EQ(PicoTime::tick(), 1000u);
    EXPECT_EQ(PicoTime::fromCounter(0).value(), 1u);          // never 0
    EXPECT_EQ(PicoTime::fromCounter(1ull << 61).value(), 1u); // 1000 x 2^61 is 0 modulo 2^64
    EXPECT_EQ(PicoTime::fromCounter(12345).value(), 12345000u);
}

TEST_F(PicoTimeClock, NowNeverZeroEvenWhenTheCounterReadsZero) {
    platform::freezeCounterForTest(0);
    EXPECT_EQ(platform::performanceCounter(), 0u);
    EXPECT_EQ(PicoTime::now().value(), 1u);
    platform::freezeCounterForTest(1ull << 61);
    EXPECT_EQ(PicoTime::now().value(), 1u);
    platform::freezeCounterForTest(7);
    PicoTime t;
    t.setNow();
    EXPECT_EQ(t.value(), 7000u);
}

TEST_F(PicoTimeClock, NowRunsForwardAcrossTheWrap) {
    // Hold the counter where picosecond time is 1 ms before 2^64: tick x counter wraps
    // at 2^64 / 1000 ticks. Deadlines computed before the wrap are reached after it.
    // The counter is held, not set running: a reading taken more than 1 ms after a
    // running start (a busy machine, an emulator) would already be past the wrap.
    const uint64_t wrapCounter = kMax / 1000 + 1;          // first counter value whose time has wrapped
    platform::freezeCounterForTest(wrapCounter - 1000000); // 1 ms of counter ticks before it
    const PicoTime start = PicoTime::now();
    EXPECT_GT(start.value(), kMax - PicoTime::fromMilliseconds(2).value());
    const PicoTime deadline = PicoTime::add(start, PicoTime::fromMilliseconds(5));
    EXPECT_LT(deadline.value(), start.value()); // numerically wrapped
    EXPECT_EQ(PicoTime::compare(deadline, start), 1);

    platform::freezeCounterForTest(wrapCounter + 10); // jump past the wrap
    const PicoTime after = PicoTime::now();
    EXPECT_LT(after.value(), start.value());
    EXPECT_EQ(PicoTime::compare(after, start), 1);
    EXPECT_EQ(PicoTime::compare(start, after), -1);
    EXPECT_EQ(PicoTime::compare(after, deadline), -1); // 5 ms not yet over

    platform::freezeCounterForTest(wrapCounter + 6000000);
    EXPECT_EQ(PicoTime::compare(PicoTime::now(), deadline), 1);
}

TEST_F(PicoTimeClock, CounterOffsetWrapsTheCounterItself) {
    platform::setCounterOffsetForTest(kMax - 1000);
    EXPECT_EQ(platform::counterOffsetForTest(), kMax - 1000);
    const uint64_t c = platform::performanceCounter();
    // The raw monotonic clock has run well over 1000 ns since boot: the counter wrapped.
    EXPECT_LT(c, kMax - 1000);
    platform::resetCounterForTest();
    EXPECT_EQ(platform::counterOffsetForTest(), 0u);
    const uint64_t a = platform::performanceCounter();
    const uint64_t b = platform::performanceCounter();
    EXPECT_LE(a, b);
}
