// The driver object: one audio stream to one target, driven by a host through
// the operations of the driver interface (slots 3 to 23), here as a plain C++
// class. The COM side (AsioQuorvelCom) is a thin shell that forwards every
// call to it; tests construct AsioQuorvel directly.
//
// Life: constructed (settings read, process control announced, timer raised)
// -> init -> createBuffers -> start ... stop -> disposeBuffers -> destroyed
// (stop, buffers released, timer back, process control released).
//
// Objects are independent of each other; they share only the process-wide
// log sender (which is never freed, so no object's log line can meet a freed
// sender) and the module's live-object count (kept by the COM shell).
#pragma once

#include "driver/DriverSettings.h"
#include "driver/HostNotifier.h"
#include "driver/SamplePacking.h"

#include "driver/DriverTimes.h"
#include "platform/asio.h"
#include "quorvel/find/TargetInfo.h"
#include "quorvel/sync/RingBlock.h"
#include "quorvel/sync/SyncBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace VORPA {
class UDPV6;
}

// The two sockets of a session, made before the session over them and freed
// after it.
struct AsioQuorvelSockets {
    AsioQuorvelSockets();
    ~AsioQuorvelSockets();
    std::unique_ptr<VORPA::UDPV6> raw;     // raw Ethernet (kind 6, opened by the handshake)
    std::unique_ptr<VORPA::UDPV6> control; // UDP over IPv6, non-blocking, bound to [::]:0
};

class AsioQuorvel {
  public:
    // The stream session with its block ring and buffer thread. It changes only
    // the block fill, which becomes the owner's buffer switch.
    class Sync : private AsioQuorvelSockets, public QUORVEL::SyncBuffer {
      public:
        explicit Sync(AsioQuorvel& owner);
        // Stops the threads while the owner's fill can still run.
        ~Sync() override;

        // One block for the worker: AsioQuorvel::renderBlock of the owner.
        void fillBlock(QUORVEL::RingBlock& block, bool first) override;
        // The ring's waiters; and when the session has stopped while the
        // stream was watched (see watch), the owner's reset request to the host.
        void wake() override;

        // From a successful start on: a stream that ends without the host's
        // stop (its target went silent, or closed it) is told to the host.
        // Ends with the first end seen, or with unwatch.
        void watch();
        void unwatch() { watching_.store(false, std::memory_order_release); }

        // The session socket opened and bound.
        bool controlSocketReady() const;

        AsioQuorvel& owner;
        // The name getDriverName reports; set by init.
        std::string name;
        // Runs AsioQuorvel::askHostReset of the owner. Here, not in the owner:
        // the worker, which posts to it, ends before the session's members go.
        HostNotifier notifier;

      private:
        // The session stopped: once per watched stream, a reset request.
        void streamEnded();
        std::atomic<bool> watching_{false};
    };

    static constexpr const char* kDisplayName = "PLAVENOR Quorvel";
    static constexpr const char* kVersionText = "3_148_9";
    static constexpr uint32_t kChannelBufferSlots = 8;
    static constexpr size_t kErrorTextSize = 128;
    // The build's product-id list: entries up to the all-ones end mark.
    static const uint64_t kProductIds[];

    // driverFolder (ending in the separator) is where the shared files lie;
    // empty: the folder of the module that holds this code. times: those of
    // every exchange the object makes (the shipped ones unless a test gives
    // others).
    explicit AsioQuorvel(const std::string& driverFolder = std::string(), const DriverTimes& times = {});
    ~AsioQuorvel();
    // The host's release of the driver: destroys it here, or, when the host
    // releases it from inside its buffer switch (on the buffer thread, which
    // returns into renderBlock afterwards), ends the stream now, so that the
    // host is called no more, and leaves the destruction to the buffer thread
    // once it has left the switch and the ring.
    static void release(std::unique_ptr<AsioQuorvel> driver);
    AsioQuorvel(const AsioQuorvel&) = delete;
    AsioQuorvel& operator=(const AsioQuorvel&) = delete;

    // ---- The driver interface's operations (slots 3 to 23) ----
    ASIOBool init(void* sysHandle);
    void getDriverName(char* name);
    int32_t getDriverVersion();
    void getErrorMessage(char* text);
    ASIOError start();
    ASIOError stop();
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels);
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency);
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity);
    ASIOError canSampleRate(ASIOSampleRate sampleRate);
    ASIOError getSampleRate(ASIOSampleRate* sampleRate);
    ASIOError setSampleRate(ASIOSampleRate sampleRate);
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources);
    ASIOError setClockSource(int32_t reference);
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp);
    ASIOError getChannelInfo(ASIOChannelInfo* info);
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks);
    ASIOError disposeBuffers();
    ASIOError controlPanel();
    ASIOError future(int32_t selector, void* opt);
    ASIOError outputReady();

    // ---- Own operations ----
    // Rereads the settings file (DriverSettings::load): the one construction
    // chose, or the user file that the program's first save made (controlPanel).
    bool loadSettings();
    // A session socket (raw clear: UDP over IPv6, non-blocking, packet size
    // 4,096, bound to [::]:0; failures leave it as it is) or the raw-Ethernet
    // socket (raw set: closed, kind 6).
    static std::unique_ptr<VORPA::UDPV6> makeSocket(bool raw);
    // The buffer switch for one block of the ring (buffer thread only).
    void renderBlock(QUORVEL::RingBlock& block);
    // The text getErrorMessage returns from now on (cut to 127 characters).
    void setErrorText(const char* text);
    // Whether a stream at this rate is DSD: the DSD mode flag, or a rate above
    // 1,536,000 Hz. The one answer start, canSampleRate, getChannelInfo,
    // createBuffers, getBufferSize and the buffer switch all use.
    bool dsdStream(uint32_t rate) const;
    bool dsdStream() const { return dsdStream(currentRate_); }
    // A host's rate as a whole number of hertz; false for NaN, negative rates
    // and rates beyond 32 bits.
    static bool rateFromHost(ASIOSampleRate rate, uint32_t& hz);
    // The blocks the ring holds: the configured count, raised so that the ring
    // holds at least kMinimumRingReserve of audio. With small host buffers at
    // high rates a few blocks are a few milliseconds, less than a loaded
    // machine may keep the buffer thread from running.
    static constexpr uint32_t kMinimumRingReserveUs = 20000;
    static uint32_t ringBlocks(uint32_t configured, uint64_t framesPerBlock, uint32_t rate, bool dsd);
    // The ring's multiple of SyncBufferCount at a rate: 1, or with
    // ASIOBufferMulti the rate's multiple of its base rate.
    uint32_t ringFactor(uint32_t rate, bool dsd) const;
    // What lies between a host's write and its sound at the target, in
    // samples at the current rate (getLatencies' output latency): the half
    // the host fills, which is packed at the next switch; the ring's blocks
    // ahead of the worker, one host buffer each; the latency the target keeps
    // (agreed at start, before it the one start will ask for) and the
    // target's hardware latency. 0 before init succeeded.
    uint64_t outputLatencySamples() const;
    // The packing chosen by the last start (Row::None before).
    SamplePacking::Row packingRow() const { return packRow_; }
    // What init chose.
    uint32_t sinkSampleFormat() const { return sinkSampleFormat_; }
    uint32_t hostBytesPerSample() const { return hostBytesPerSample_; }
    uint32_t channelCount() const { return channelCount_; }
    const VORPA::IPAddress& sinkAddress() const { return sinkAddress_; }
    const QUORVEL::TargetInfo& targetInfo() const { return targetInfo_; }
    uint32_t currentRate() const { return currentRate_; }
    bool running() const { return running_.load(std::memory_order_acquire); }
    // Thread ids whose affinity start changed and stop will put back.
    const std::map<uint32_t, uint64_t>& savedAffinities() const { return savedAffinities_; }

    // ---- What construction fixed (for the COM shell, tools and tests) ----
    const DriverSettings& settings() const { return settings_; }
    const std::string& driverFolder() const { return driverFolder_; }
    const std::string& settingsPath() const { return settingsPath_; }
    const std::string& factoryPath() const { return factoryPath_; }
    const std::string& configProgramPath() const { return configProgramPath_; }
    bool userFileExists() const { return userFileExists_; }
    // The factory values were copied over the user file.
    bool factoryCopied() const { return factoryCopied_; }
    // The process-control peer was told about this process.
    bool processControlAnnounced() const { return announced_; }
    bool sessionSocketReady() const { return session_.controlSocketReady(); }
    Sync& session() { return session_; }

  private:
    // The process-control exchange with the local peer on [::1]:19639:
    // announcing this process and its cores, or releasing them.
    void processControl(bool releasing);
    // The play thread: waits for the connection, the start delay, then plays.
    void playThread();
    // The module's folder (see the constructor).
    static std::string moduleFolder();
    // The stream ended without the host's stop: asks the host, through its
    // message callback, for a reset (when it says it takes one), so that it
    // stops, disposes and brings the driver up again, instead of waiting for
    // buffer switches that never come. Runs on the session's notifier thread;
    // stop (and so disposeBuffers and release) on any other thread waits for
    // it to end. The host may stop, dispose of and even release the driver
    // from inside either call: after each call only `run` is asked, never
    // the object, and nothing at all after the request itself.
    void askHostReset(const HostNotifier::Run& run);
    // init's failure path: the log line (severity 3) and the kept text; 0.
    ASIOBool initFailed(const char* logText, const char* errorText);
    // Sample format and host bytes from the requested width and the sink's
    // PCM mask; false when none of the widths tried is offered.
    bool chooseSampleFormat(uint64_t pcmMask);
    // The transfer profile of start; false after its error line.
    bool chooseProfile(uint32_t ringFactor, uint64_t hostFormat);
    // Pins the host's threads / puts their masks back.
    void pinHostThreads(uint64_t mask);
    void restoreHostThreads();
    // Fixes the packing kernel and the half pointers for the created buffers.
    bool preparePacking();
    // Bytes of one half of a channel buffer of bufferSize samples in the
    // sample format the driver now reports (1 bit per sample for DSD).
    uint64_t halfBytesFor(int64_t bufferSize) const;
    // The created buffers' halves hold a buffer of the format reported now
    // (true without buffers). A re-init that changed the width, or a rate
    // that switched between PCM and DSD, leaves halves of the old size: a
    // host writing the new width into them would write past their end.
    bool buffersFitFormat() const;
    void disposeBufferMemory();

    // ---- Session and identity ----
    Sync session_;
    uint64_t productTag_ = 0;
    const uint64_t* productIds_ = nullptr;

    // ---- Settings ----
    DriverSettings settings_;
    std::string driverFolder_;
    const DriverTimes times_;
    std::string settingsPath_;
    std::string factoryPath_;
    std::string configProgramPath_;
    const char* displayName_ = kDisplayName;
    bool userFileExists_ = false;
    bool factoryCopied_ = false;
    bool announced_ = false;

    // ---- Chosen by init ----
    void* sysHandle_ = nullptr;
    QUORVEL::TargetInfo targetInfo_;
    VORPA::IPAddress sinkAddress_;
    uint32_t sinkSampleFormat_ = 0;
    uint32_t hostBytesPerSample_ = 0;
    uint32_t channelCount_ = 0;

    // ---- Host buffers and stream state ----
    std::atomic<ASIOCallbacks*> callbacks_{nullptr}; // read by the buffer thread
    ASIOTime timeInfo_ = {};
    uint32_t currentRate_ = 44100;
    std::atomic<uint64_t> samplePosition_{0}; // whole on the 32-bit build too
    // Record flags set by host threads (rate or clock changed) and handed
    // once to the next time-info buffer switch.
    std::atomic<uint32_t> pendingTimeFlags_{0};
    // The rate the time record carries, set by setSampleRate for the buffer thread.
    std::atomic<uint32_t> recordRate_{44100};
    // ---- Packing, fixed by start ----
    SamplePacking::Row packRow_ = SamplePacking::Row::None;
    SamplePacking::Kernel packKernel_ = nullptr;
    size_t packFrames_ = 0;     // frames packed per block
    uint64_t positionStep_ = 0; // sample position advance per switch
    const uint8_t* packHalves_[2][kChannelBufferSlots] = {};
    std::unique_ptr<uint8_t[]> channelBuffers_[kChannelBufferSlots];
    uint32_t bytesPerHalf_ = 1024;
    uint32_t hostBufferSize_ = 0; // createBuffers' size (samples per channel), 0 without buffers
    uint32_t createdChannels_ = 0;
    uint32_t currentHalf_ = 0;
    PicoTime startTime_;

    // ---- Flags ----
    bool initialised_ = false;
    uint64_t ringFactor_ = 1;
    std::atomic<bool> running_{false}; // written by host threads, read by the buffer thread
    bool timeInfoMode_ = false;
    // Set by host threads (future), read by the buffer thread in every time-info switch.
    std::atomic<bool> timeCodeRead_{false};
    bool dsdMode_ = false;

    char lastError_[kErrorTextSize] = {};
    std::map<uint32_t, uint64_t> savedAffinities_;
    std::thread playThread_;
};
