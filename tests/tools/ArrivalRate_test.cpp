// The rate of a packet stream as the clock benchmark reads it: packets of 1 ms
// of audio at 48 kHz sent as a target's clock asks for them, 50 ppm fast, 50 ppm
// slow and exact. The fitted line and the plain count both give the clock's
// own ppm, with its sign.

#include "support/ArrivalRate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace {

TEST(ArrivalRate, FitAndCountGiveTheClocksPpmWithItsSign) {
    for (const double ppm : {50.0, -50.0, 0.0, 500.0}) {
        qvtest::ArrivalRate rate(48000.0);
        // 48 frames a packet, 10 s of them, at 48000 x (1 + ppm) frames a second.
        const double interval = 48.0 / (48000.0 * (1.0 + ppm * 1e-6));
        for (int i = 0; i < 10000; ++i)
            rate.add(3.0 + i * interval, 48.0);
        EXPECT_EQ(rate.packets(), 10000u);
        EXPECT_NEAR(rate.span(), 9999 * interval, 1e-9);
        EXPECT_NEAR(rate.fittedPpm(), ppm, 0.01) << ppm;
        EXPECT_NEAR(rate.countedPpm(), ppm, 0.01) << ppm;
        EXPECT_NEAR(rate.endsPpm(), ppm, 0.01) << ppm;
    }
}

// A loaded machine: the sender is held up for 5 ms once in the middle and
// catches up (the packets of the hold arrive together at its end), and every
// packet arrives up to 0.8 ms late at random, the last one 0.8 ms late. The
// rate between the ends' median lateness still reads the clock's ppm, where
// the plain count, which hangs on its two end packets, reads tens of ppm off.
TEST(ArrivalRate, MedianEndsReadTheRateThroughHoldsAndLateArrivals) {
    for (const double ppm : {50.0, -50.0}) {
        qvtest::ArrivalRate rate(48000.0);
        const double interval = 48.0 / (48000.0 * (1.0 + ppm * 1e-6));
        uint32_t seed = 1;
        const int count = 20000; // 20 s
        for (int i = 0; i < count; ++i) {
            double at = 3.0 + i * interval;
            if (at > 13.0 && at < 13.005) at = 13.005; // the hold
            seed = seed * 1103515245u + 12345u;
            double late = (seed >> 16) % 800 * 1e-6;
            if (i == count - 1) late = 0.0008;
            rate.add(at + late, 48.0);
        }
        EXPECT_NEAR(rate.endsPpm(), ppm, 1.0) << ppm;
        // What the other two read here (for the record, not a bound).
        std::printf("clock %+.0f ppm: median ends %+.2f, fitted %+.2f, counted %+.2f ppm\n", ppm,
                    rate.endsPpm(), rate.fittedPpm(), rate.countedPpm());
    }
}

TEST(ArrivalRate, NoRateFromFewerThanTwoPackets) {
    qvtest::ArrivalRate rate(48000.0);
    EXPECT_EQ(rate.countedPpm(), 0.0);
    rate.add(1.0, 48);
    EXPECT_EQ(rate.fittedPpm(), 0.0);
    EXPECT_EQ(rate.countedPpm(), 0.0);
}

} // namespace
