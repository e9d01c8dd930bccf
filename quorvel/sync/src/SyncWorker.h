#pragma once
// The session worker's stream loop: opens the stream at the target, sends one
// batch of audio packets per cycle at the cycle's send time, reads the target's
// feedback and resend requests between batches and runs the closing steps and
// the disconnect exchange. Everything here runs on the worker thread only.

#include "PolarityKernel.h"
#include "quorvel/message/ConnectionBuffer.h"
#include "quorvel/message/EthernetPeer.h"
#include "quorvel/sync/Sync.h"

#include "vorpa/BufferList.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/TransferClock.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace QUORVEL {

// Feedback value of an audio answer (1/16384 units, saturated to 16 bits) and
// how it was coded (0-3).
int16_t decodeFeedback(uint16_t p0, uint16_t p1, uint16_t p2, uint32_t& kind);
// The rate correction after one feedback average, kept in [-1638, 491].
int16_t nextCorrection(int16_t correction, int16_t average, int16_t previousAverage);
// The socket's wait mode for a ThredMode word.
uint32_t waitModeFor(uint32_t thredMode);

// Flag bits of the audio packets and of the target's audio answers.
namespace AudioFlag {
inline constexpr uint16_t InfoRequest = 0x20;                   // asks the target for feedback
inline constexpr uint16_t LastOfCycle = 0x40;                   // the last packet of a cycle
inline constexpr uint16_t CycleEnd = InfoRequest | LastOfCycle; // both bits, cleared before either is set
inline constexpr uint16_t Resend = 0x8;                         // answer: a resend request, not feedback
inline constexpr uint16_t PhaseKeep = 0x80;                     // answer: overrides PhaseInvert
inline constexpr uint16_t PhaseInvert = 0x100;                  // answer: play with inverted polarity
} // namespace AudioFlag

// The steps that end a stream, in the order they are gone through.
enum class Closing : uint8_t {
    Open = 0,       // the audio goes on
    AudioEnded = 1, // the last data (or silence) is going out
    OneMore = 2,    // one packet made after that
    FinalInfo = 3,  // the final info request is out
    Disconnect = 4, // its answer came: the disconnect exchange runs
};

class SyncWorker {
  public:
    explicit SyncWorker(Sync& session) : s_(session) {}
    // The stream loop: false after a socket or buffer failure, true otherwise.
    bool run();

    // Packet ring size for a first profile and the largest send list.
    static size_t ringSizeFor(PicoTime cycle, uint32_t packets, uint32_t thredMode, uint32_t leadCycles,
                              size_t sendCapacity);

  private:
    enum class Open { Answered, Empty, Failed, Aborted };
    // The steps of run, in their order.
    // Ring and send list sizes for the profiles; returns the ring size.
    size_t sizeSendList();
    // Frame size, random source, feedback count and the first profile.
    void prepareProfiles();
    // The transport the play answer chose, and the packet ring over it.
    void buildStreamPeer(size_t ringSize);
    // Info period and the target's silence that ends the stream.
    void prepareTimes();
    // Silent cycles ahead of the audio; false on a socket failure.
    bool preRoll();
    // The receive messages and the prebuilt requests of the loop.
    void prepareReceive();
    enum class Cycle { Next, Done, Failed };
    // One cycle: its packets, the timed transfer and the answers.
    Cycle cycle();
    // The send time of the next cycle.
    void advanceSendTime();
    // Moves the send time past the cycles that can no longer be on time.
    void dropLateCycles(PicoTime now);
    // Counts a late cycle (behind: ps past its send time).
    void noteLateCycle(uint64_t behind);
    // The summary line of the late and dropped cycles: once a period has
    // passed since the last one, or as the stream ends.
    void logLateCycles(PicoTime now, bool streamEnds);
    // The packet count of this cycle after the late and resend rules.
    size_t packetsThisCycle(PicoTime now);
    // The receive messages waiting in the transfer, and their senders.
    bool transferCycle(VORPA::IPAddress* senders, size_t& received);
    // True when the target stopped answering the stream.
    bool streamSilent(PicoTime now) const;
    // The stream's opening exchange, given up when the session stops meanwhile.
    Open openExchange(ConnectionBuffer& request, uint16_t expected, ConnectionBuffer& answer);
    bool openStream();
    void loadProfile(uint32_t index);
    // Builds and queues one new audio packet; false on "buffer timeout".
    bool newPacket(bool last, bool infoDue, SessionState state, PicoTime now);
    void queueResend(bool last);
    // Copies the next audio into a payload, silence where none is due;
    // Failed when the ring ended while the stream plays ("buffer timeout").
    enum class Fill { Filled, Failed };
    Fill fillPayload(uint8_t* dst, uint32_t bytes, SessionState state);
    bool infoRequest(PicoTime now);
    // Handles one received message; EndStream ends the stream.
    enum class Received { Continue, EndStream };
    Received handleReceived(ConnectionBuffer& message, const VORPA::IPAddress& sender, PicoTime now);
    void handleFeedback(const ConnectionBuffer& message);
    void choosePhase(uint8_t playPhase);
    void disconnectExchange();
    bool fromTarget(const VORPA::IPAddress& sender) const;

    Sync& s_;
    // The clock of the cycles: the connection socket's transfer clock, so the
    // send times and the transfer's waits read the same time.
    VORPA::TransferClock* clock_ = &VORPA::TransferClock::system();
    VORPA::EthernetSocket* control_ = nullptr; // the connection's socket (receives)
    VORPA::EthernetSocket* stream_ = nullptr;  // sends the audio
    std::unique_ptr<EthernetPeer> ring_;
    size_t ringMask_ = 0;
    uint64_t packetsMade_ = 0;
    std::vector<VORPA::EthernetBuffer*> sendList_;
    size_t sendCount_ = 0;
    std::unique_ptr<EthernetPeer> receive_;
    VORPA::EthernetBuffer* receiveList_[4] = {};
    std::unique_ptr<ConnectionBuffer> statusRequest_;
    std::unique_ptr<ConnectionBuffer> disconnectRequest_;
    bool multiStream_ = false;
    uint32_t layout_ = 0;
    uint16_t payloadLimit_ = 0;
    uint32_t frameBytes_ = 0;
    uint64_t sessionFormat_ = 0;

    // Audio answer fields.
    uint16_t streamPort_ = 0, multiPort_ = 0;
    uint8_t subType_ = 0;
    uint8_t targetHardware_[6] = {};

    uint16_t sequence_ = 0;
    uint32_t accumulator_ = 0;
    std::mt19937 random_;
    bool randomKind_ = false;
    uint32_t profileIndex_ = 0;
    uint64_t cycleTime_ = 0;       // ps, possibly corrected
    uint32_t framesPerPacket_ = 0; // x16384, possibly corrected
    PicoTime sendTime_;
    PicoTime lastReceive_; // any valid message from the target
    // The last answer that belongs to this stream (feedback or a resend
    // request): what shows that the target still plays it.
    PicoTime lastStreamAnswer_;
    PicoTime lastInfo_;
    uint64_t infoPeriod_ = 0;
    uint64_t receiveTimeout_ = 0;
    int32_t late_ = 0;
    uint64_t catchUpLimit_ = 0;  // ps a cycle may be late and still be played in time
    uint64_t droppedCycles_ = 0; // cycles left out after holds
    // Since the last summary line (logLateCycles).
    uint64_t lateCycles_ = 0;
    uint64_t worstLate_ = 0; // ps
    uint64_t droppedLogged_ = 0;
    PicoTime lateLogged_;
    uint16_t pending_ = 0;
    Closing closing_ = Closing::Open;
    float ratio_ = 1.0f;

    // Feedback.
    int16_t history_[8] = {};
    uint32_t feedbackCount_ = 1;
    int16_t average_ = 0;
    int16_t correction_ = 0;

    // Polarity and copying.
    uint8_t playPhase_ = 0;
    uint8_t hostPhase_ = 0;
    CopyKernel base_ = copyPlain;
    CopyKernel kernel_ = copyPlain;
    uint8_t silence_ = 0;

    // The current block.
    BlockRecord block_;
    uint64_t blockOffset_ = 0;
};

} // namespace QUORVEL
