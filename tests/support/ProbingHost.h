// A host that probes each device before it opens a stream on it, in the
// order a widely used host library calls the driver:
//
//   probe: create, init, getChannels, getBufferSize, canSampleRate for every
//          common rate and getSampleRate, getChannelInfo of channel 0 for
//          output and input, Release;
//   open:  a new instance: create, init, getChannels, canSampleRate,
//          getSampleRate, setSampleRate when different, getChannelInfo of each
//          channel opened (its type decides the bytes per sample), getBufferSize
//          (the request clamped to min/max and rounded to the granularity, a
//          power of two for -1), createBuffers (callbacks without a time-info
//          switch), getLatencies, outputReady once, start.
//
// In each buffer switch it copies one buffer of frames x bytes per sample (of
// the type it was told) from its own buffers into the half it is handed, then
// calls outputReady when the driver took the first call. The callbacks have no
// context: one ProbingHost streams at a time.
//
//     qvtest::ProbingHost host([&] { return makeComDriver(); });
//     ASSERT_TRUE(host.probe());
//     ASSERT_TRUE(host.open(48000, 2, 512));
//     ... host.switches() ...
//     host.close();
#pragma once

#include "platform/asio.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

class ProbingHost {
  public:
    // create makes a driver with one reference (released by the host).
    explicit ProbingHost(std::function<IASIO*()> create);
    // Stops, disposes and releases what is still there.
    ~ProbingHost();
    ProbingHost(const ProbingHost&) = delete;
    ProbingHost& operator=(const ProbingHost&) = delete;

    // The probe of the device on an instance of its own, released at the end;
    // false when create or init failed.
    bool probe();
    // A new instance, set up as above for channels outputs at the rate with
    // frames asked for; false (and error() says where) when a step failed.
    bool open(double rate, int32_t channels, int32_t frames);
    // stop, disposeBuffers, Release.
    void close();

    // Bytes one host sample of the type takes (0 for a type it does not play).
    static uint32_t bytesPerSample(ASIOSampleType type);

    // What the probe and open saw.
    int32_t probedOutputs() const { return probedOutputs_; }
    ASIOSampleType probedType() const { return probedType_; }
    ASIOSampleType openedType() const { return openedType_; }
    int32_t bufferFrames() const { return frames_; }
    uint64_t switches() const { return switches_.load(); }
    const std::string& error() const { return error_; }
    IASIO* driver() const { return driver_; }

  private:
    void bufferSwitch(int32_t half);
    static void onSwitch(int32_t half, ASIOBool);
    static void onRate(ASIOSampleRate) {}
    static int32_t onMessage(int32_t selector, int32_t value, void*, double*);
    bool fail(const std::string& text);

    std::function<IASIO*()> create_;
    IASIO* driver_ = nullptr;
    ASIOCallbacks callbacks_ = {};
    std::vector<ASIOBufferInfo> buffers_;
    std::vector<std::vector<uint8_t>> source_; // the host's own buffer of each channel
    uint32_t halfBytes_ = 0;
    int32_t frames_ = 0;
    bool readyAfterSwitch_ = false;
    bool started_ = false;
    int32_t probedOutputs_ = 0;
    ASIOSampleType probedType_ = -1;
    ASIOSampleType openedType_ = -1;
    std::atomic<uint64_t> switches_{0};
    std::string error_;
};

} // namespace qvtest
