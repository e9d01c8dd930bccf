// The rate of a packet stream as the clock benchmark reads it: packets of 1 ms
// of audio at 48 kHz sent as a target's clock asks for them, 50 ppm fast, 50 ppm
// slow and exact. The fitted line and the plain count both give the clock's
// own ppm, with its sign.

#include "support/ArrivalRate.h"

#include <gtest/gtest.h>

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
