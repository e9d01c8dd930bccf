// How one stream is cut into network traffic: the cycle time (how often a batch of
// packets is sent), the packets of a cycle and the audio frames each packet carries.
//
// A TransferProfile holds the results of one computation and its inputs (the stream
// format, the handshake's payload and packet limits, the target's cycle limits and
// profile flags). The start of a stream chooses one or two profiles with build(),
// configTransferAuto() or one of the single operations; the session keeps them as
// ProfileEntry values.
//
// Times are PicoTime durations; "us" means a time divided by 1,000,000, truncated.
// Frame counts per packet are fixed point with 14 fraction bits (1/16384 frames).
//
// Every operation returns false rather than produce an unusable profile: a computed
// cycle is never below 1 us and a profile never has 0 packets; a format without a rate
// (rate() == 0, the 8,000 Hz family included) is refused; every search ends, with a
// failure when its packets can never fit the target's limits.
#pragma once

#include <cstdint>

#include "quorvel/sync/StreamFormat.h"
#include "vorpa/PicoTime.h"

namespace QUORVEL {

enum class ProfileKind : uint32_t {
    FixedSize = 0,   // every packet has the same size; the cycle follows from the bytes
    FixedCycle = 1,  // fixed cycle; the packet size follows the frame accumulator
    RandomCycle = 2, // each cycle is drawn between the second cycle and the cycle
    SinkCycle = 3,   // packets sized from the target's minimum cycle at the base rate
};

// One row of the session's profile table.
struct ProfileEntry {
    PicoTime cycle;
    uint32_t fixedBytesPerPacket = 0; // 0: the packet size follows the frame accumulator
    uint32_t bytesPerPacket = 0;      // largest packet
    uint32_t framesPerPacket = 0;     // 1/16384 frames
    uint16_t packetsPerCycle = 0;
    PicoTime secondCycle; // RandomCycle: the shortest cycle drawn
    ProfileKind kind = ProfileKind::FixedSize;
};

class TransferProfile {
  public:
    // Target profile flags (from the target information answer).
    static constexpr uint16_t kAnyCycle = 0x1;   // any cycle at or above the limit, no min/max test
    static constexpr uint16_t kFixedSize = 0x2;  // fixed-size packets ("Var")
    static constexpr uint16_t kSearchUp = 0x4;   // search upward from the minimum cycle
    static constexpr uint16_t kFitPackets = 0x8; // let the packet count grow
    static constexpr uint16_t kSinkCycle = 0x20; // size from the minimum cycle at the base rate

    // Step of every cycle search.
    static constexpr uint64_t kSearchStep = 50 * PicoTime::kPerMicrosecond;
    // A cycle search gives up after this many steps (5 s of cycle span).
    static constexpr uint32_t kMaxSearchRounds = 100000;

    // Results.
    PicoTime cycle = PicoTime::fromSeconds(1);
    uint32_t fixedBytesPerPacket = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint16_t packetsPerCycle = 1;
    ProfileKind kind = ProfileKind::FixedSize;
    PicoTime secondCycle;
    // Inputs: the target's limits.
    uint16_t minimumCycle = 0; // 10 us units
    uint16_t maximumCycle = 0; // 10 us units
    uint16_t profileFlags = 0;
    uint32_t baseMinimum = 0;       // smallest frame bytes of the sink
    uint32_t maximumFrameBytes = 0; // largest frame bytes of the sink
    // Inputs: the stream and the handshake.
    StreamFormat format;
    PicoTime limitCycle; // shortest acceptable cycle
    uint16_t maximumPayload = 0;
    uint16_t maximumPackets = 0;
    uint8_t fragment = 0;      // 1 while the second (fragment) profile is built
    uint8_t standardCycle = 0; // the target's minimum cycle is one of the standard cycles

    // Cycle 1 s, 1 packet, everything else 0.
    TransferProfile() = default;

    void setInputs(StreamFormat streamFormat, PicoTime limit, uint16_t maxPayload, uint16_t maxPackets);
    // Stores the target's cycle limits (10 us units), flags, base minimum and maximum
    // frame bytes and sets the cycle to 0. When any of minimum, maximum and flags is
    // non-zero, standardCycle := (flag 0x20 and minimum 3) or minimum is one of the
    // standard cycles; returns false (standardCycle unchanged) when all three are 0.
    bool setTargetInfo(uint16_t minimum, uint16_t maximum, uint16_t flags, uint32_t baseMin,
                       uint32_t maxFrameBytes);
    ProfileEntry toEntry() const;

    // FixedCycle: the bytes of the cycle plus 3 % (single precision) in at most
    // min(maximumPackets, packetLimit) packets (0 = no limit); while they do not fit,
    // the cycle is shortened in 50 us steps. `requested` is updated to the cycle used.
    bool fromCycle(PicoTime& requested, uint32_t packetLimit);
    // fromCycle with packet limits 1, 2, 3 ... until the cycle is kept or stops changing.
    bool fitCycle(PicoTime requested);
    // FixedSize: whole-frame packets of equal size carrying the bytes of the cycle (at
    // most the capacity); the profile's cycle is the one those bytes fill.
    bool fromCycleEven(PicoTime requested, uint32_t packetLimit);
    bool fitCycleEven(PicoTime requested);
    // FixedSize: as few whole-frame packets of at most maximumPayload as carry `bytes`.
    bool fromBytes(uint32_t bytes);
    // Packets of maximumPayload (whole frames), as many as make the cycle reach
    // limitCycle; the kind is left as it was.
    bool fromMaxPacket();
    // RandomCycle: fromCycle, then the cycle is drawn between fixedCycle and the profile's
    // cycle, which must be strictly longer; fixedCycle must be at least 1 us.
    bool fixCycle(PicoTime fixedCycle, PicoTime requested, uint32_t packetLimit);
    // The profile the target's flags ask for; false when none fits the limits.
    bool build();

  private:
    bool make(bool even, bool fit, PicoTime requested);
    bool buildFromRate();
    uint64_t capacity(uint32_t packetLimit) const;
};

// build(); on failure build() as a fragment profile; on failure again a fallback search
// from startCycle (0: the limit cycle) with up to 65535 packets. Logs each step. False
// only when even the fallback finds no profile (a format without a rate, packets that
// can never hold one frame).
bool configTransferAuto(TransferProfile& work, PicoTime startCycle);

} // namespace QUORVEL
