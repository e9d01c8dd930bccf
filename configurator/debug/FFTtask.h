#pragma once
// The spectrum analysis of timing samples. Samples arrive in non-text datagrams
// on the debug monitor's port (the 31-byte line prefix, byte 31 = 0, byte 33 =
// the sample count n, byte 34 = 1, then n samples of a signed 32-bit time in
// microseconds and a 32-bit float value, little-endian). Every 81,920 us of
// samples are summed into 16,384 bins of 5 us, transformed, and reduced to one
// point per bucket of a logarithmic frequency axis (500 buckets a decade).

#include "debug/SpectralPoint.h"

#include <QObject>
#include <QPair>
#include <QVector>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

class QByteArray;

struct SpectralSample {
    int32_t timeUs = 0;
    float value = 0;
};

class FFTtask : public QObject {
    Q_OBJECT

  public:
    static constexpr size_t kBins = 16384;
    static constexpr int64_t kBinUs = 5;
    // One window: 16,384 bins of 5 us.
    static constexpr int64_t kWindowUs = static_cast<int64_t>(kBins) * kBinUs;
    // A window is analysed once samples reach this far past its start.
    static constexpr int64_t kReadyUs = 91920;
    // Samples kept at most; beyond it the oldest are dropped.
    static constexpr size_t kMaxSamples = 1u << 18;
    // Byte offsets of the sample datagram.
    static constexpr int kPrefixBytes = 31;
    static constexpr int kCountByte = 33;
    static constexpr int kKindByte = 34;
    static constexpr int kFirstSample = 35;
    static constexpr int kSampleBytes = 8;

    explicit FFTtask(QObject* parent = nullptr);

    // The samples of a sample datagram. False, with nothing read, unless byte 31
    // is 0, byte 34 is 1 and the datagram holds every sample its count announces.
    static bool readSamples(const QByteArray& datagram, std::vector<SpectralSample>& out);

    // Appends samples in arrival order. A sample earlier than the one before it
    // (a restart or a wrapped clock) drops what was stored and starts anew from it.
    void append(const std::vector<SpectralSample>& samples);
    // Whether the stored samples reach kReadyUs past the first one.
    bool windowReady() const;
    // Bins, transforms and reduces the first window, and removes its samples
    // (every sample up to and including the window's end). Empty when no window
    // is ready.
    SpectralTrace takeWindow();
    size_t storedSamples() const { return samples_.size() - first_; }

    // The bins of one window starting at t0: bin k sums the values with time - t0
    // in (5k, 5(k+1)] (bin 0 also takes time - t0 = 0). Returns how many of the
    // samples were used (they lie at the front, in time order).
    static size_t fillBins(const SpectralSample* samples, size_t count, int64_t t0,
                           std::vector<std::complex<double>>& bins);
    // In-place radix-2 decimation-in-frequency FFT (forward, e^-i) with the
    // bit-reversal permutation at the end; the size must be a power of two.
    static void transform(std::vector<std::complex<double>>& bins);
    // The points of a transformed window: bins 1 .. n/2 - 1 (bin 0 has no
    // frequency on a logarithmic axis), grouped by bucket.
    static SpectralTrace reduce(const std::vector<std::complex<double>>& bins);

  signals:
    void finish(QVector<QPair<float, float>> points);

  private:
    void compact();

    std::vector<SpectralSample> samples_;
    // Samples before this index are used and wait to be erased in one go.
    size_t first_ = 0;
};
