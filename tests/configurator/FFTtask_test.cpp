// The spectrum analysis of timing samples: reading sample datagrams, the
// bounded sample window, the bins of a window, the transform and the reduction
// to points on a logarithmic axis.

#include "debug/FFTtask.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

// A sample datagram: the 31-byte prefix, byte 31 = 0, byte 32 unused, byte 33 =
// the announced count, byte 34 = kind, then the samples actually given.
QByteArray sampleDatagram(int announced, const std::vector<SpectralSample>& samples, char kind = 1) {
    QByteArray d("<134>Mar 05 14:02:09 localhost ");
    d.append('\0').append('\0').append(static_cast<char>(announced)).append(kind);
    for (const SpectralSample& s : samples) {
        char bytes[8];
        const uint32_t t = static_cast<uint32_t>(s.timeUs);
        uint32_t v;
        std::memcpy(&v, &s.value, 4);
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>(t >> (8 * i));
            bytes[4 + i] = static_cast<char>(v >> (8 * i));
        }
        d.append(bytes, 8);
    }
    return d;
}

std::vector<SpectralSample> ramp(int n, int32_t start = 0, int32_t step = 1) {
    std::vector<SpectralSample> out;
    for (int i = 0; i < n; ++i)
        out.push_back({start + i * step, static_cast<float>(i)});
    return out;
}

} // namespace

TEST(FFTtask, ReadsOnlyDatagramsThatHoldWhatTheyAnnounce) {
    const std::vector<SpectralSample> three = {{-7, 1.5f}, {100, -2.0f}, {2147483647, 0.25f}};
    std::vector<SpectralSample> out;
    ASSERT_TRUE(FFTtask::readSamples(sampleDatagram(3, three), out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].timeUs, -7);
    EXPECT_EQ(out[1].value, -2.0f);
    EXPECT_EQ(out[2].timeUs, 2147483647);

    struct Case {
        const char* name;
        QByteArray datagram;
    };
    const QByteArray full = sampleDatagram(3, three);
    const Case bad[] = {
        {"empty", QByteArray()},
        {"prefix only", full.left(31)},
        {"no count byte", full.left(33)},
        {"no kind byte", full.left(34)},
        {"one sample missing", full.left(full.size() - 8)},
        {"one byte missing", full.left(full.size() - 1)},
        {"count above the samples", sampleDatagram(255, three)},
        {"kind other than 1", sampleDatagram(3, three, 2)},
    };
    for (const Case& c : bad) {
        out.clear();
        EXPECT_FALSE(FFTtask::readSamples(c.datagram, out)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
    QByteArray text = full;
    text[31] = 'x';
    EXPECT_FALSE(FFTtask::readSamples(text, out));

    out.clear();
    EXPECT_TRUE(FFTtask::readSamples(sampleDatagram(0, {}), out));
    EXPECT_TRUE(out.empty());
}

TEST(FFTtask, BinsAreFiveMicrosecondsWithTheEndIncluded) {
    std::vector<std::complex<double>> bins(FFTtask::kBins);
    // time - t0: 0 and 5 -> bin 0, 6 and 10 -> bin 1, 81,920 -> the last bin, 81,921 -> next window.
    const std::vector<SpectralSample> s = {{1000, 1}, {1005, 2},          {1006, 4},
                                           {1010, 8}, {1000 + 81920, 16}, {1000 + 81921, 32}};
    EXPECT_EQ(FFTtask::fillBins(s.data(), s.size(), 1000, bins), 5u);
    EXPECT_EQ(bins[0].real(), 3);
    EXPECT_EQ(bins[1].real(), 12);
    EXPECT_EQ(bins[FFTtask::kBins - 1].real(), 16);
    double total = 0;
    for (const auto& b : bins)
        total += b.real();
    EXPECT_EQ(total, 31);
}

TEST(FFTtask, WindowsAreTakenOnlyWhenComplete) {
    FFTtask t;
    t.append({{0, 1}, {91919, 1}});
    EXPECT_FALSE(t.windowReady());
    EXPECT_TRUE(t.takeWindow().empty());
    EXPECT_EQ(t.storedSamples(), 2u);

    t.append({{91920, 1}});
    EXPECT_TRUE(t.windowReady());
    EXPECT_FALSE(t.takeWindow().empty());
    // The window's samples (0) are gone; 91,919 and 91,920 start the next one.
    EXPECT_EQ(t.storedSamples(), 2u);
    EXPECT_FALSE(t.windowReady());
}

TEST(FFTtask, SampleAtTheWindowEndIsUsedOnce) {
    FFTtask t;
    t.append({{0, 1}, {81920, 1}, {91920, 0}});
    ASSERT_TRUE(t.windowReady());
    t.takeWindow();
    // Only the sample after the window is left: the one at its end went into its last bin.
    EXPECT_EQ(t.storedSamples(), 1u);
}

TEST(FFTtask, TimeDifferencesUseSixtyFourBits) {
    FFTtask t;
    // 4,000,000,000 us apart: a 32-bit difference would be negative.
    t.append({{-2000000000, 1}, {2000000000, 1}});
    ASSERT_TRUE(t.windowReady());
    t.takeWindow();
    EXPECT_EQ(t.storedSamples(), 1u);
    EXPECT_FALSE(t.windowReady());
}

TEST(FFTtask, BackwardJumpStartsAnew) {
    FFTtask t;
    t.append(ramp(10, 1000, 100));
    EXPECT_EQ(t.storedSamples(), 10u);
    t.append({{500, 1}, {600, 1}});
    EXPECT_EQ(t.storedSamples(), 2u);
    // Equal times are no jump.
    t.append({{600, 1}});
    EXPECT_EQ(t.storedSamples(), 3u);
    // The new start counts: 500 + 91,920 completes the window.
    t.append({{500 + 91919, 1}});
    EXPECT_FALSE(t.windowReady());
    t.append({{500 + 91920, 1}});
    EXPECT_TRUE(t.windowReady());
}

TEST(FFTtask, StoredSamplesAreCapped) {
    FFTtask t;
    // Samples that never complete a window (all at one time) must not grow without bound.
    std::vector<SpectralSample> batch(4096, SpectralSample{7, 1});
    for (size_t i = 0; i < FFTtask::kMaxSamples / batch.size() + 4; ++i)
        t.append(batch);
    EXPECT_EQ(t.storedSamples(), FFTtask::kMaxSamples);
}

TEST(FFTtask, TransformMatchesTheDefinition) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dist(-1, 1);
    for (size_t n : {2u, 8u, 64u, 256u}) {
        std::vector<std::complex<double>> x(n);
        for (auto& v : x)
            v = {dist(rng), dist(rng)};
        std::vector<std::complex<double>> y = x;
        FFTtask::transform(y);
        for (size_t k = 0; k < n; ++k) {
            std::complex<double> sum;
            for (size_t j = 0; j < n; ++j)
                sum += x[j] * std::polar(1.0, -2 * std::numbers::pi * double(k * j % n) / double(n));
            EXPECT_NEAR(std::abs(y[k] - sum), 0, 1e-9) << "n " << n << " bin " << k;
        }
    }
}

TEST(FFTtask, ReducedPointsNeverIncludeTheZeroBin) {
    // A constant signal puts everything into bin 0.
    std::vector<std::complex<double>> bins(FFTtask::kBins, {1.0, 0.0});
    FFTtask::transform(bins);
    const SpectralTrace points = FFTtask::reduce(bins);
    ASSERT_FALSE(points.empty());
    for (const SpectralPoint& p : points) {
        ASSERT_TRUE(std::isfinite(p.x));
        EXPECT_NEAR(p.y, 0, 1e-6);
    }
    // The first point is bin 1 (12.2 Hz) alone, the last ends below 100 kHz.
    EXPECT_NEAR(points.front().x, std::log10(1000000.0 / 81920), 1e-6);
    EXPECT_LT(points.back().x, 5.0f);
    // Bins fall into strictly rising buckets, 500 to a decade.
    for (size_t i = 1; i < points.size(); ++i)
        EXPECT_GT(points[i].x, points[i - 1].x);
    // Below ~2.6 kHz every bin is a bucket of its own, above it buckets share bins.
    EXPECT_GT(points.size(), 900u);
    EXPECT_LT(points.size(), 1100u);
}

TEST(FFTtask, SineShowsItsAmplitudeAtItsFrequency) {
    // One sample per bin (the first, at t0, only opens the window), a sine of
    // amplitude 1 right on bin 82 (1,000.98 Hz), then the sample that completes the window.
    const double frequency = 82 * 1000000.0 / 81920;
    std::vector<SpectralSample> s = {{0, 0}};
    for (int k = 0; k < static_cast<int>(FFTtask::kBins); ++k) {
        const double t = 5.0 * k * 1e-6;
        s.push_back({5 * k + 2, static_cast<float>(std::sin(2 * std::numbers::pi * frequency * t))});
    }
    s.push_back({91920, 0});
    FFTtask task;
    task.append(s);
    ASSERT_TRUE(task.windowReady());
    const SpectralTrace points = task.takeWindow();
    ASSERT_FALSE(points.empty());
    const SpectralPoint* peak = &points[0];
    for (const SpectralPoint& p : points)
        if (p.y > peak->y) peak = &p;
    EXPECT_NEAR(peak->x, std::log10(frequency), 0.002);
    EXPECT_NEAR(peak->y, 1.0, 0.01);
    // Half the window remains stored at most: only the closing sample is left.
    EXPECT_EQ(task.storedSamples(), 1u);
}
