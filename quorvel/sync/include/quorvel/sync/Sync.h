#pragma once
// One streaming session between the driver and one target: the handshake that
// negotiates formats, latency, transport and packet sizes, the transfer
// profiles, and the worker thread that sends the audio every cycle.
//
// Life of a session:
//     open -> connect (handshake) -> [profiles chosen] -> connectPre -> startStream
//     (worker: Connecting -> Playing) -> connectWait (play thread) -> setPlaying ...
//     requestDisconnect -> disconnectWait (or stopWorker).
//
// The state is one atomic word changed only by compare-exchange, each change
// made under the state lock and announced on the state signal, so a waiter can
// never miss the change it waits for; every wait has a bound.
//
// Subclasses feed the worker through the virtual slots: nextBlock hands out
// audio, ready is called once per cycle, wake whenever the state changes.

#include "quorvel/message/Connection.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/CopyKernel.h"
#include "quorvel/sync/DsdConversion.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/sync/TransferProfile.h"

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace VORPA {
class EthernetSocket;
class UDPV6;
} // namespace VORPA

namespace QUORVEL {

enum class SessionState : uint32_t { Stopped = 0, Connecting = 1, Playing = 2, Disconnecting = 3 };

// The transport chosen by the handshake (values of the target's protocol).
enum MultiStreamMode : uint32_t {
    MultiStreamOff = 0, // plain UDP, header in front of the payload
    MultiStreamMode1 = 1,
    MultiStreamMode2 = 2,
    MultiStreamRaw = 4, // raw Ethernet frames
};

// Session message codes (answer = request + 1).
namespace SyncCode {
inline constexpr uint16_t SinkFormatReq = 4;
inline constexpr uint16_t LatencyReq = 6;
inline constexpr uint16_t SessionReq = 8;
inline constexpr uint16_t AudioData = 10;
inline constexpr uint16_t AudioAns = 11;
inline constexpr uint16_t DisconnectReq = 12;
inline constexpr uint16_t DisconnectAns = 13;
inline constexpr uint16_t DatasizeReq = 14;
inline constexpr uint16_t ConnectPreReq = 18;
inline constexpr uint16_t TargetInfoReq = 20;
inline constexpr uint16_t ClientNameReq = 24;
inline constexpr uint16_t HostDebugReq = 40;
inline constexpr uint16_t NopBreak = 42;
inline constexpr uint16_t PlayReq = 72;
inline constexpr uint16_t SynchroChannelReq = 74;
inline constexpr uint16_t SynchroStatusReq = 76;
inline constexpr uint16_t SynchroStatusAns = 77;
} // namespace SyncCode

// ThredMode bits (the worker's flag word).
namespace ThredBit {
inline constexpr uint32_t Critical = 0x1;
inline constexpr uint32_t NoShortSleep = 0x2;
inline constexpr uint32_t NoSleep4Core = 0x4;
inline constexpr uint32_t Occupied = 0x10;
inline constexpr uint32_t FeedbackMask = 0xE0; // bits 5-7: values averaged - 1
inline constexpr uint32_t NoFastFeedback = 0x100;
inline constexpr uint32_t WaitSelect200 = 0x200;
inline constexpr uint32_t WaitSelect400 = 0x400;
inline constexpr uint32_t NoSleepForce = 0x800;
inline constexpr uint32_t ShortRing = 0x1000;
inline constexpr uint32_t NoMtuRaise = 0x2000;
inline constexpr uint32_t NoStatusReq = 0x4000;
inline constexpr uint32_t NoRaw = 0x8000;
} // namespace ThredBit

// The session's long waits. A session holds them by value (Sync::setSyncTimes);
// the defaults here are the shipped values. The request time-outs themselves
// are the session's ProtocolTimes (answer, streamOpen).
struct SyncTimes {
    // connectWait's bound while the session is connecting.
    PicoTime connectWait = PicoTime::fromSeconds(50);
    // The whole disconnect exchange.
    PicoTime disconnectLimit = PicoTime::fromSeconds(2);
    // The least time of target silence that ends a stream.
    PicoTime minReceiveTimeout = PicoTime::fromSeconds(1);
};

// What nextBlock hands the worker: audio bytes it may read until the next call.
struct BlockRecord {
    const uint8_t* data = nullptr;
    uint64_t bytes = 0;
};

class SyncWorker;

class Sync : public Connection {
  public:
    static constexpr uint32_t kReleaseNo = 148;
    static constexpr size_t kProfileTableSize = 10;
    static constexpr uint16_t kDefaultMtu = 1500;

    // Over the caller's sockets (neither owned): the control socket and the
    // raw-Ethernet second socket (may be null: no raw mode).
    Sync(VORPA::EthernetSocket* control, VORPA::UDPV6* second);
    // Makes both sockets itself.
    Sync();
    virtual ~Sync();

    // ---- The four slots the worker calls ----
    // The next audio block; false when there is none any more (stream ends or
    // closes). `wanted` bytes still go into `destination`.
    virtual bool nextBlock(BlockRecord& block, uint64_t wanted, uint8_t* destination) = 0;
    // Once per cycle after its packets are queued.
    virtual bool ready() { return true; }
    // Starts the worker thread; true when started.
    virtual bool startWorker();
    // After every state change the worker or the session makes.
    virtual void wake() {}

    // ---- Set-up and handshake ----
    // The session's long waits: the shipped ones unless set here, before
    // open (the worker reads them while a stream runs).
    void setSyncTimes(const SyncTimes& times) { syncTimes_ = times; }
    const SyncTimes& syncTimes() const { return syncTimes_; }
    int open(uint32_t thredMode, PicoTime infoPeriod, uint16_t interfaceIndex, const std::string& clientName,
             uint64_t sessionValue, uint32_t cpuSend, uint32_t cpuOtherFirst, uint32_t cpuOtherCount);
    int connect(const VORPA::IPAddress& peer, PicoTime& latency, bool nopBreak, uint32_t adapterMtu);
    int connectPre();
    bool startStream();
    // The request of the start that failed last (connect, connectPre or the
    // worker's stream request), or null when none failed since the last start.
    const char* failedStep() const { return failedStep_.load(std::memory_order_relaxed); }
    bool connectWait();
    void requestDisconnect();
    bool disconnectWait();
    void stopWorker();

    void setPlaying();
    void clearPlaying();
    bool isPlaying() const { return play_.load(std::memory_order_acquire) != 0; }
    void setThredMode(uint32_t mode) { thredMode_.store(mode, std::memory_order_relaxed); }
    uint32_t thredMode() const { return thredMode_.load(std::memory_order_relaxed); }
    void setHostPhaseInvert(uint8_t invert) { hostPhaseInvert_.store(invert, std::memory_order_relaxed); }
    uint8_t hostPhaseInvert() const { return hostPhaseInvert_.load(std::memory_order_relaxed); }
    // The desired transports (value 1 mode 1, 2 mode 2, 4 raw); open sets 5.
    void setDesiredMultiStream(uint64_t mask) { desiredMultiStream_ = mask; }

    // ---- The worker's late cycles, counted over the last stream ----
    // Cycles that began at or past their send time.
    uint64_t lateCycles() const { return lateCount_.load(std::memory_order_relaxed); }
    // Cycles left out after holds, in all and the most at once.
    uint64_t droppedCycles() const { return droppedCount_.load(std::memory_order_relaxed); }
    uint64_t largestDrop() const { return largestDrop_.load(std::memory_order_relaxed); }

    // ---- State ----
    SessionState state() const { return state_.load(std::memory_order_acquire); }
    bool disconnectRequested() const { return disconnectRequested_.load(std::memory_order_acquire) != 0; }
    void setDisconnectRequested() { disconnectRequested_.store(1, std::memory_order_release); }

    // ---- Formats ----
    // Whether the sink takes the format (support masks of the handshake).
    bool sinkSupports(uint64_t format) const;
    // Chooses the wire format and copy kernel for a host format and records
    // both formats; false (nothing changed) when the sink takes no form of it.
    bool selectDsdConversion(uint64_t hostFormat);
    void setFormats(uint64_t hostFormat, uint64_t sessionFormat);
    void setSinkMasks(const SinkFormatMasks& masks);
    uint64_t hostFormat() const { return hostFormat_; }
    uint64_t sessionFormat() const { return sessionFormat_; }
    uint64_t pcmMask() const { return masks_.pcm; }
    uint64_t dsdLsbMask() const { return masks_.dsdLsb; }
    uint64_t dsdMsbMask() const { return masks_.dsdMsb; }
    const SinkFormatMasks& sinkMasks() const { return masks_; }
    uint32_t maxFrameBytes() const;
    uint32_t minFrameBytes() const;
    CopyKernel copyKernel() const { return copyKernel_; }

    // ---- Transfer profiles ----
    bool configTransferAutoLimits(PicoTime limitCycle, PicoTime startCycle, PicoTime fragmentLimitCycle);
    bool fitCycleProfile(PicoTime cycle);
    bool fromCycleProfile(PicoTime cycle, uint32_t packetLimit);
    bool fitCycleEvenProfile(PicoTime cycle);
    bool fromCycleEvenProfile(PicoTime cycle, uint32_t packetLimit);
    bool fixCycleProfile(PicoTime fixedCycle, PicoTime cycle, uint32_t packetLimit);
    bool fromMaxPacketProfile(PicoTime limitCycle);
    // The work profile as profile 0, count 1.
    void storeProfile();
    // The work profile's inputs: session format, the limit, the handshake's limits.
    void prepareWorkProfile(PicoTime limitCycle);
    TransferProfile& workProfile() { return work_; }
    const ProfileEntry& profile(size_t i) const { return profiles_[i]; }
    ProfileEntry& profileEntry(size_t i) { return profiles_[i]; }
    uint32_t profileCount() const { return profileCount_; }
    void setProfileCount(uint32_t n) { profileCount_ = n <= kProfileTableSize ? n : kProfileTableSize; }
    // Profile 0's largest packet: the fixed size, else whole frames x frame bytes.
    uint32_t firstProfileBytesPerPacket() const;

    // ---- Negotiated values ----
    // (hardware latency + latency) x 100 us, bit 0 set.
    PicoTime totalLatency() const;
    uint16_t latency() const { return latency_; }
    // The latency the pre-connect request asks for with profile 0's cycle:
    // the negotiated one, raised to 8 cycles (at most the target's maximum).
    uint16_t streamLatency() const { return streamLatency(profiles_[0].cycle); }
    uint16_t streamLatency(PicoTime cycle) const;
    // The latency the target agreed to in its pre-connect answer (what it
    // was asked for when the answer carried none); 0 before that request.
    uint16_t agreedLatency() const { return agreedLatency_.load(std::memory_order_relaxed); }
    uint16_t maximumLatency() const { return maximumLatency_; }
    uint16_t hardwareLatency() const { return hardwareLatency_; }
    uint32_t multiStreamMode() const { return multiStreamMode_; }
    uint16_t targetMultiStream() const { return targetMultiStream_; }
    uint16_t maximumPayload() const { return maximumPayload_; }
    uint16_t maximumPackets() const { return maximumPackets_; }
    uint32_t mtu() const { return mtu_; }
    uint16_t targetByteLimit() const { return targetByteLimit_; }
    const VORPA::IPAddress& peer() const { return peer_; }
    const VORPA::IPAddress& peerDebugAddress() const { return peerDebug_; }
    uint32_t cpuSend() const { return cpuSend_; }
    uint32_t cpuOtherFirst() const { return cpuOtherFirst_; }
    uint32_t cpuOtherCount() const { return cpuOtherCount_; }
    PicoTime infoPeriod() const { return infoPeriod_; }
    uint8_t lowCpu() const { return lowCpu_; }
    VORPA::UDPV6* secondSocket() const { return second_; }

    // Largest audio payload of one packet for an MTU and a transport.
    static uint16_t payloadLimit(uint32_t mtu, uint32_t mode);
    // The MTU probe (candidate in/out: kept or 0); false when the exchange failed.
    bool probeDataSize(uint32_t& candidate);

  protected:
    // State changes: each made under the state lock by compare-exchange, then
    // the state signal is notified and wake() called.
    // from -> to; false (nothing changed) when the state was not `from`.
    bool changeState(SessionState from, SessionState to);
    // Any state -> to.
    void enterState(SessionState to);
    // Marks the stream as running (its first cycle is out) and notifies the
    // state signal: this releases connectWait.
    void notifyReady();

    // The worker's counts (its thread only writes them).
    void resetCycleCounts() {
        lateCount_.store(0, std::memory_order_relaxed);
        droppedCount_.store(0, std::memory_order_relaxed);
        largestDrop_.store(0, std::memory_order_relaxed);
    }
    void countLate() {
        lateCount_.store(lateCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void countDropped(uint64_t cycles) {
        droppedCount_.store(droppedCount_.load(std::memory_order_relaxed) + cycles,
                            std::memory_order_relaxed);
        if (cycles > largestDrop_.load(std::memory_order_relaxed))
            largestDrop_.store(cycles, std::memory_order_relaxed);
    }

    // Worker thread body: workerBody, and what escapes it ends the stream
    // (state Stopped) instead of the process.
    void runWorker();
    void workerBody();

  private:
    friend class SyncWorker;
    SyncTimes syncTimes_;

    bool querySinkFormats();
    bool queryTargetInfo();
    bool queryLatency(PicoTime latency);
    bool querySynchroChannel();
    void queryDataSize(uint32_t adapterMtu);
    bool exchange64(uint16_t command, uint64_t value, ConnectionBuffer& answer, PicoTime timeout);
    void failHard();
    // Records and logs the request a start failed at; returns 0.
    int failStep(const char* step);
    bool storeIf(bool ok);

    CopyKernel copyKernel_ = copyPlain;
    std::thread worker_;
    std::mutex workerLock_; // guards start and join of worker_
    std::mutex stateLock_;
    std::condition_variable stateSignal_;
    std::atomic<SessionState> state_{SessionState::Stopped};
    bool streamReady_ = false; // guarded by stateLock_
    std::atomic<uint8_t> play_{0};
    std::atomic<const char*> failedStep_{nullptr};
    std::atomic<uint64_t> lateCount_{0};
    std::atomic<uint64_t> droppedCount_{0};
    std::atomic<uint64_t> largestDrop_{0};
    std::atomic<uint8_t> disconnectRequested_{0};
    VORPA::IPAddress peer_;
    VORPA::IPAddress peerDebug_;
    uint64_t hostFormat_ = 0;
    uint64_t sessionFormat_ = 0;
    SinkFormatMasks masks_;
    uint16_t latency_ = 0;
    uint16_t maximumLatency_ = 0;
    uint16_t hardwareLatency_ = 0;
    std::atomic<uint16_t> agreedLatency_{0}; // read by host threads (the driver's latency query)
    uint16_t targetByteLimit_ = 15000;
    uint16_t minimumMtu_ = kDefaultMtu;
    uint16_t requestedMtu_ = kDefaultMtu;
    uint32_t maximumMtu_ = 0;
    uint32_t mtu_ = kDefaultMtu;
    uint16_t targetMultiStream_ = 0;
    std::atomic<uint32_t> thredMode_{1};
    uint32_t cpuSend_ = ~0u;
    uint32_t cpuOtherFirst_ = ~0u;
    uint32_t cpuOtherCount_ = 0;
    std::atomic<uint8_t> hostPhaseInvert_{0};
    PicoTime infoPeriod_;
    uint16_t maximumPayload_ = 1432;
    uint16_t maximumPackets_ = 10;
    ProfileEntry profiles_[kProfileTableSize];
    uint32_t profileCount_ = 0;
    TransferProfile work_;
    uint8_t lowCpu_ = 0;
    std::string clientName_;
    uint64_t sessionValue_ = 0;
    uint64_t desiredMultiStream_ = 5;
    uint32_t multiStreamMode_ = MultiStreamOff;
    VORPA::UDPV6* second_ = nullptr;
    std::unique_ptr<VORPA::UDPV6> ownedSecond_;
};

} // namespace QUORVEL
