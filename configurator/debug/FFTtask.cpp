/*
 * Turns sample datagrams into spectrum traces. readSamples appends a datagram's samples to a
 * caller's vector, append stores them, and takeWindow, once windowReady holds, runs the oldest
 * window through fillBins, transform and reduce. Stored samples sit in samples_, with first_
 * marking the first unused one; used samples are skipped by index and erased later by compact. The
 * static steps share no state and can be called alone.
 */
#include "debug/FFTtask.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Builds the value from p[3] down to p[0], so bytes are read little-endian on any host: 01 00 00
// 00 gives 1.
int32_t readInt32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    return static_cast<int32_t>(v);
}

float readFloat(const char* p) {
    // The float's bits are read as the same little-endian word, then copied bit for bit.
    const uint32_t bits = static_cast<uint32_t>(readInt32(p));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

FFTtask::FFTtask(QObject* parent) : QObject(parent) {}

bool FFTtask::readSamples(const QByteArray& datagram, std::vector<SpectralSample>& out) {
    const qsizetype size = datagram.size();
    // Checked before any header byte is indexed.
    if (size < kFirstSample) return false;
    if (datagram[kPrefixBytes] != 0 || datagram[kKindByte] != 1) return false;
    const int n = static_cast<uint8_t>(datagram[kCountByte]);
    // n is at most 255, so a full datagram needs up to 35 + 255 * 8 = 2075 bytes; a short one is
    // refused before anything is appended.
    if (size < kFirstSample + qsizetype{n} * kSampleBytes) return false;
    const char* p = datagram.constData() + kFirstSample;
    out.reserve(out.size() + static_cast<size_t>(n));
    for (int i = 0; i < n; ++i, p += kSampleBytes)
        out.push_back({readInt32(p), readFloat(p + 4)});
    return true;
}

void FFTtask::append(const std::vector<SpectralSample>& samples) {
    for (const SpectralSample& s : samples) {
        // Only compared while unused samples remain; later samples of the same batch follow the
        // one that restarted the store.
        if (first_ < samples_.size() && s.timeUs < samples_.back().timeUs) {
            samples_.clear();
            first_ = 0;
        }
        samples_.push_back(s);
    }
    // The oldest surplus is only marked used here; compact erases it once it is half the vector.
    if (storedSamples() > kMaxSamples) first_ = samples_.size() - kMaxSamples;
    compact();
}

bool FFTtask::windowReady() const {
    if (first_ >= samples_.size()) return false;
    const int64_t t0 = samples_[first_].timeUs;
    // Widened to 64 bits so the difference of two 32-bit times cannot overflow.
    return int64_t{samples_.back().timeUs} - t0 >= kReadyUs;
}

SpectralTrace FFTtask::takeWindow() {
    if (!windowReady()) return {};
    std::vector<std::complex<double>> bins(kBins);
    // fillBins stops at the first sample past the window, and first_ moves past exactly the
    // samples it used.
    const size_t used = fillBins(samples_.data() + first_, storedSamples(), samples_[first_].timeUs, bins);
    first_ += used;
    compact();
    transform(bins);
    return reduce(bins);
}

void FFTtask::compact() {
    // Erase used samples only once they are half the vector, so a window costs
    // no more than its own samples.
    if (first_ == samples_.size()) {
        samples_.clear();
        first_ = 0;
    } else if (first_ > 0 && first_ * 2 >= samples_.size()) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(first_));
        first_ = 0;
    }
}

size_t FFTtask::fillBins(const SpectralSample* samples, size_t count, int64_t t0,
                         std::vector<std::complex<double>>& bins) {
    std::fill(bins.begin(), bins.end(), std::complex<double>{});
    const int64_t span = static_cast<int64_t>(bins.size()) * kBinUs;
    size_t i = 0;
    for (; i < count; ++i) {
        const int64_t d = int64_t{samples[i].timeUs} - t0;
        // Samples come in time order from t0, so the first one past the span ends the window.
        if (d > span) break;
        // (5k, 5(k+1)] -> k; 0 also goes to bin 0.
        const int64_t k = d <= kBinUs ? 0 : (d + kBinUs - 1) / kBinUs - 1;
        bins[static_cast<size_t>(k)] += samples[i].value;
    }
    return i;
}

void FFTtask::transform(std::vector<std::complex<double>>& bins) {
    const size_t n = bins.size();
    if (n < 2) return;
    // Each stage pairs k with k + half in every block, keeping the sum and putting the difference
    // times e^(-2 pi i k / span) in the upper slot.
    for (size_t span = n; span >= 2; span /= 2) {
        const size_t half = span / 2;
        for (size_t k = 0; k < half; ++k) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(span);
            const std::complex<double> w(std::cos(angle), std::sin(angle));
            for (size_t start = 0; start < n; start += span) {
                std::complex<double>& a = bins[start + k];
                std::complex<double>& b = bins[start + k + half];
                const std::complex<double> sum = a + b;
                b = (a - b) * w;
                a = sum;
            }
        }
    }
    // Bit reversal.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j) std::swap(bins[i], bins[j]);
    }
}

SpectralTrace FFTtask::reduce(const std::vector<std::complex<double>>& bins) {
    SpectralTrace points;
    const size_t half = bins.size() / 2;
    // Frequency step: one window of 5 us bins.
    const double step = 1000000.0 / (static_cast<double>(bins.size()) * static_cast<double>(kBinUs));
    constexpr double kScale = 1.0 / 8192.0;
    int64_t bucket = 0;
    double sum = 0;
    size_t inBucket = 0;
    float high = 0, low = 0;
    auto close = [&] {
        if (inBucket == 0) return;
        points.push_back({static_cast<float>(std::log10(sum / static_cast<double>(inBucket))), high, low});
    };
    for (size_t l = 1; l < half; ++l) {
        const double frequency = static_cast<double>(l) * step;
        const float magnitude = static_cast<float>(std::abs(bins[l]) * kScale);
        // Truncated: bin 1 at 12.207 Hz has log10 1.0866 and falls in bucket 543; neighbouring
        // bins with the same bucket merge into one point.
        const int64_t b = static_cast<int64_t>(500.0 * std::log10(frequency));
        if (inBucket != 0 && b == bucket) {
            sum += frequency;
            ++inBucket;
            high = std::max(high, magnitude);
            low = std::min(low, magnitude);
            continue;
        }
        close();
        bucket = b;
        sum = frequency;
        inBucket = 1;
        high = low = magnitude;
    }
    close();
    return points;
}
