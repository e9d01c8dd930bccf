/*
 * Sizes a transfer profile (cycle length, packets per cycle, bytes and frames per packet) from a
 * stream format, a per-packet payload and packet-count limit, a limit cycle and target bounds with
 * flags. setInputs and setTargetInfo store the inputs; build then picks a path by the flags:
 * sink-rate sizing in buildFromRate, or fixed-cycle or fixed-size construction through make,
 * either once at the longest cycle or searched upward in kSearchStep steps. Each from* method
 * writes the result fields directly, so a failed attempt can leave partial values.
 * configTransferAuto retries build with fragment set, then falls back with the packet limit
 * raised. The float and double helpers force exact rounding so every build computes the same
 * sizes.
 */
#include "quorvel/sync/TransferProfile.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "vorpa/LogLine.h"

namespace QUORVEL {

namespace {

// Raw PicoTime units per microsecond; c / kUs turns a raw cycle into whole microseconds.
constexpr uint64_t kUs = PicoTime::kPerMicrosecond;
// Raw cycle values must stay below this bit; fromCycle and cycleFromUs reject anything at or above
// it.
constexpr uint64_t kTopBit = 1ull << 63;
// The largest packet count, so it always fits the 16-bit packetsPerCycle.
constexpr uint32_t kMaxPacketCount = 65535;
// Byte counts beyond this exceed every capacity (65535 x 65535) many times over.
constexpr uint64_t kHugeBytes = 1ull << 48;

// Rounds to the exact type even where the compiler keeps wider intermediates (x87), so
// both builds compute the same sizes and cycles.
float toFloat(float x) {
    volatile float v = x;
    return v;
}
double toDouble(double x) {
    volatile double v = x;
    return v;
}

// A non-negative floating value as a count, saturated at kHugeBytes.
uint64_t saturate(double x) {
    // Values below the cap are truncated toward zero, e.g. 2.9 gives 2.
    return x >= static_cast<double>(kHugeBytes) ? kHugeBytes : static_cast<uint64_t>(x);
}

// floor(a x b / c) with a 128-bit product; false when c is 0 or the result exceeds 64 bits.
bool mulDiv(uint64_t a, uint64_t b, uint64_t c, uint64_t& out) {
    // Builds the 128-bit product from four 32x32 partial products, then divides it by restoring
    // long division, one bit of the low word per step.
    if (c == 0) return false;
    const uint64_t aL = a & 0xFFFFFFFFu, aH = a >> 32, bL = b & 0xFFFFFFFFu, bH = b >> 32;
    const uint64_t ll = aL * bL, lh = aL * bH, hl = aH * bL, hh = aH * bH;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    const uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    // rem starts as the high 64 bits of the product; when it is already at least c the quotient
    // needs more than 64 bits.
    uint64_t rem = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    if (rem >= c) return false;
    uint64_t q = 0;
    for (int i = 63; i >= 0; --i) {
        // A bit shifted out of rem's top means the true partial remainder is 2^64 + rem, which
        // always exceeds c; the unsigned subtraction then wraps to the right remainder.
        const bool carry = (rem >> 63) != 0;
        rem = (rem << 1) | ((lo >> i) & 1u);
        q <<= 1;
        if (carry || rem >= c) {
            rem -= c;
            q |= 1;
        }
    }
    out = q;
    return true;
}

// Both require unit != 0; e.g. roundDown(10, 4) = 8 and roundUp(10, 4) = 12.
uint64_t roundDown(uint64_t bytes, uint64_t unit) {
    return bytes / unit * unit;
}
uint64_t roundUp(uint64_t bytes, uint64_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

// Bytes of a cycle of `us` microseconds plus 3 %, rounded up to whole frames, in single
// precision: ceil(bps / (1e6 / us) x 1.03).
uint64_t marginCycleBytes(uint64_t bytesPerSecond, uint64_t us, uint32_t frameBytes) {
    const float perSecond = toFloat(static_cast<float>(bytesPerSecond));
    const float cyclesPerSecond = toFloat(1e6f / toFloat(static_cast<float>(us)));
    const float bytes = toFloat(std::ceil(toFloat(toFloat(perSecond / cyclesPerSecond) * 1.03f)));
    // Adding frameBytes - 1 before rounding down rounds up to whole frames. Example: 192000 B/s at
    // 1000 us gives 192, times 1.03 is 197.76, ceil 198, with 4-byte frames 200.
    return roundDown(saturate(bytes) + frameBytes - 1, frameBytes);
}

// Bytes of a cycle of `us` microseconds, rounded up to whole frames (double precision).
uint64_t cycleBytes(uint64_t bytesPerSecond, uint64_t us, uint32_t frameBytes) {
    const double cyclesPerSecond = toDouble(1e6 / static_cast<double>(us));
    const double bytes = toDouble(std::ceil(toDouble(static_cast<double>(bytesPerSecond) / cyclesPerSecond)));
    return roundDown(saturate(bytes) + frameBytes - 1, frameBytes);
}

// The cycle in whole microseconds (rounded up) that `bytes` fill: ceil(1e6 / (bps / bytes)).
uint64_t bytesCycleUs(uint64_t bytesPerSecond, uint64_t bytes) {
    const double perCycle = toDouble(static_cast<double>(bytesPerSecond) / static_cast<double>(bytes));
    // Example: 192000 B/s and 192 bytes give 1000 cycles per second, so 1000 us; 200 bytes give
    // 960 per second and ceil(1041.67) = 1042 us.
    return saturate(toDouble(std::ceil(toDouble(1e6 / perCycle))));
}

// The same in single precision.
uint64_t bytesCycleUsFloat(uint64_t bytesPerSecond, uint64_t bytes) {
    const float perCycle = toFloat(static_cast<float>(bytesPerSecond) / static_cast<float>(bytes));
    return saturate(toFloat(std::ceil(toFloat(1e6f / perCycle))));
}

// A computed cycle in microseconds as a PicoTime; false beyond the range of cycles.
bool cycleFromUs(uint64_t us, PicoTime& out) {
    // Zero is refused, and so is any count whose raw value us x kUs would reach the top bit.
    if (us == 0 || us >= kTopBit / kUs) return false;
    out = PicoTime::fromMicroseconds(us);
    return true;
}

// floor(limit us x 1.03) us: the shortest cycle a fixed-size profile is to reach.
PicoTime marginLimit(PicoTime limit) {
    // Example: a 1000 us limit gives 1030 us.
    const double us = toDouble(static_cast<double>(limit.toMicroseconds()) * 1.03);
    return PicoTime::fromMicroseconds(saturate(std::floor(us)));
}

PicoTime nextSearchCycle(PicoTime c) {
    return PicoTime::add(c, PicoTime::fromRaw(TransferProfile::kSearchStep));
}

// Linear membership test of the minimum, in the same 10 us units as minimumCycle, against a fixed
// list.
bool isStandardCycle(uint16_t minimum) {
    static constexpr uint16_t kStandard[] = {5,    10,   16,   20,   33,   41,    52,   83,
                                             104,  166,  208,  333,  416,  520,   833,  1041,
                                             1666, 2083, 3333, 4166, 8333, 16666, 33333};
    return std::find(std::begin(kStandard), std::end(kStandard), minimum) != std::end(kStandard);
}

} // namespace

// Stored unchecked; every later sizing call reads these.
void TransferProfile::setInputs(StreamFormat streamFormat, PicoTime limit, uint16_t maxPayload,
                                uint16_t maxPackets) {
    format = streamFormat;
    limitCycle = limit;
    maximumPayload = maxPayload;
    maximumPackets = maxPackets;
}

// Clears cycle first. All-zero minimum, maximum and flags means no target info: false, with
// standardCycle left as it was.
bool TransferProfile::setTargetInfo(uint16_t minimum, uint16_t maximum, uint16_t flags, uint32_t baseMin,
                                    uint32_t maxFrameBytes) {
    minimumCycle = minimum;
    maximumCycle = maximum;
    profileFlags = flags;
    baseMinimum = baseMin;
    maximumFrameBytes = maxFrameBytes;
    cycle = PicoTime();
    if (minimum == 0 && maximum == 0 && flags == 0) return false;
    // buildFromRate uses this flag to try the divided base-rate sizing before the minimum-cycle
    // sizing.
    standardCycle = (((flags & kSinkCycle) != 0 && minimum == 3) || isStandardCycle(minimum)) ? 1 : 0;
    return true;
}

ProfileEntry TransferProfile::toEntry() const {
    ProfileEntry e;
    e.cycle = cycle;
    e.fixedBytesPerPacket = fixedBytesPerPacket;
    e.bytesPerPacket = bytesPerPacket;
    e.framesPerPacket = framesPerPacket;
    e.packetsPerCycle = packetsPerCycle;
    e.secondCycle = secondCycle;
    e.kind = kind;
    return e;
}

// A limit of 0 means only maximumPackets applies; e.g. payload 1000, maximumPackets 8, limit 3
// gives 3000.
uint64_t TransferProfile::capacity(uint32_t packetLimit) const {
    const uint32_t count =
        packetLimit == 0 ? maximumPackets : std::min<uint32_t>(maximumPackets, packetLimit);
    return static_cast<uint64_t>(maximumPayload) * count;
}

// Fixed-cycle sizing: requested is in/out and receives the cycle actually used, shortened when 3 %
// over its bytes does not fit strictly below the capacity.
bool TransferProfile::fromCycle(PicoTime& requested, uint32_t packetLimit) {
    const uint64_t cap = capacity(packetLimit);
    if (cap == 0) return false;
    // Cleared before any check that can fail, so every fixed-cycle result, even a failed one,
    // leaves it 0.
    fixedBytesPerPacket = 0;
    const uint64_t bps = format.bytesPerSecond();
    const uint32_t fb = format.frameBytes();
    // A packet that cannot hold one frame is no packet.
    if (bps == 0 || maximumPayload < fb) return false;
    const uint64_t c0 = requested.value();
    if (c0 < kUs || c0 >= kTopBit) return false;

    uint64_t c = c0;
    uint64_t bytes = marginCycleBytes(bps, c / kUs, fb);
    if (bytes >= cap) {
        // Shortening in 50 us steps gives c_k = (c0 | 1) - k x 50 us. The bytes fall
        // monotonically with the cycle, so the first c_k that fits is found by bisection;
        // the search ends with a failure below 1 us.
        const uint64_t top = c0 | 1u;
        // kMax is the last step that stays at or above 1 us; k starts at 1 because the unshortened
        // cycle already failed to fit.
        const uint64_t kMax = (top - kUs) / kSearchStep;
        auto step = [&](uint64_t k) { return top - k * kSearchStep; };
        auto fits = [&](uint64_t k) { return marginCycleBytes(bps, step(k) / kUs, fb) < cap; };
        // If even the shortest candidate does not fit, no step does.
        if (kMax == 0 || !fits(kMax)) return false;
        uint64_t lo = 1, hi = kMax; // fits(hi) holds
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (fits(mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        c = step(hi);
        bytes = marginCycleBytes(bps, c / kUs, fb);
    }

    // Because bytes < payload x count, this ceiling never exceeds the packet limit, so it fits in
    // 16 bits.
    const uint64_t packets = std::max<uint64_t>(1, (bytes + maximumPayload - 1) / maximumPayload);
    const uint64_t us = c / kUs;
    uint64_t frames = 0;
    // frames is frames per packet in units of 1/16384: (frames per second << 14) x (us / packets)
    // / 1e6, with a 128-bit product.
    if (!mulDiv((bps / fb) << 14, us / packets, 1000000, frames) || frames > UINT32_MAX) return false;
    // Whole frames per packet plus 491/16384 (about 3 %), rounded up. Example: 48 frames is
    // 786432; (786432 + 16383 + 23568) >> 14 = 50, so 200 bytes with 4-byte frames.
    const uint64_t packetBytes = ((frames + 16383 + ((frames * 491) >> 14)) >> 14) * fb;

    requested = PicoTime::fromRaw(c);
    cycle = requested;
    packetsPerCycle = static_cast<uint16_t>(packets);
    framesPerPacket = static_cast<uint32_t>(frames);
    bytesPerPacket = static_cast<uint32_t>(packetBytes);
    kind = ProfileKind::FixedCycle;
    return true;
}

// Tries packet limits 1 to maximumPackets + 1 and takes the first whose cycle equals the request.
// When two successful limits in a row shorten to the same cycle, the extra packet gained nothing,
// so the profile is rebuilt with limit n - 1. requested itself is never changed.
bool TransferProfile::fitCycle(PicoTime requested) {
    // Beyond maximumPackets a larger limit changes nothing: one round more than that
    // settles every case.
    const uint32_t rounds = static_cast<uint32_t>(maximumPackets) + 1;
    PicoTime previous;
    for (uint32_t n = 1; n <= rounds; ++n) {
        PicoTime c = requested;
        if (!fromCycle(c, n)) continue;
        if (cycle == requested) return true;
        if (previous.value() != 0 && cycle == previous) {
            c = requested;
            return fromCycle(c, n - 1);
        }
        previous = cycle;
    }
    return false;
}

// Fixed-size sizing: bytes per cycle capped at capacity, split into equal whole-frame packets,
// with the cycle recomputed from the bytes actually sent, so it can differ from requested.
// Example: 192000 B/s, 1000 us, payload 100, 8 packets: 192 bytes, 2 packets of 96, cycle 1000 us.
bool TransferProfile::fromCycleEven(PicoTime requested, uint32_t packetLimit) {
    const uint64_t cap = capacity(packetLimit);
    if (cap == 0) return false;
    const uint64_t bps = format.bytesPerSecond();
    const uint32_t fb = format.frameBytes();
    const uint64_t us = requested.toMicroseconds();
    if (bps == 0 || us == 0) return false;

    const uint64_t bytes = std::min(cap, cycleBytes(bps, us, fb));
    const uint64_t packets = (bytes + maximumPayload - 1) / maximumPayload;
    if (packets == 0) return false;
    // 0 when the payload cannot hold one frame.
    const uint64_t fixed = roundDown(bytes / packets, fb);
    if (fixed == 0) return false;
    PicoTime c;
    if (!cycleFromUs(bytesCycleUs(bps, fixed * packets), c)) return false;

    fixedBytesPerPacket = static_cast<uint32_t>(fixed);
    bytesPerPacket = fixedBytesPerPacket;
    // Whole frames in the same 1/16384 units that fromCycle uses.
    framesPerPacket = static_cast<uint32_t>((fixed / fb) << 14);
    packetsPerCycle = static_cast<uint16_t>(packets);
    cycle = c;
    kind = ProfileKind::FixedSize;
    return true;
}

// The fixed-size counterpart of fitCycle, with the same stopping rules.
bool TransferProfile::fitCycleEven(PicoTime requested) {
    const uint32_t rounds = static_cast<uint32_t>(maximumPackets) + 1;
    PicoTime previous;
    for (uint32_t n = 1; n <= rounds; ++n) {
        if (!fromCycleEven(requested, n)) continue;
        if (cycle == requested) return true;
        if (previous.value() != 0 && cycle == previous) return fromCycleEven(requested, n - 1);
        previous = cycle;
    }
    return false;
}

// Splits a byte count into the fewest equal whole-frame packets of at most maximumPayload.
// Example: 2500 bytes, 4-byte frames, payload 1000: 2500, then 1250, then 832 x 3. The packet
// bound here is kMaxPacketCount, not maximumPackets.
bool TransferProfile::fromBytes(uint32_t bytes) {
    const uint64_t bps = format.bytesPerSecond();
    const uint32_t fb = format.frameBytes();
    if (bps == 0) return false;
    uint64_t fixed = roundDown(bytes, fb);
    // Not one frame, or a payload that cannot hold one: no packet size fits.
    if (fixed == 0 || maximumPayload < fb) return false;
    uint32_t packets = 1;
    while (fixed > maximumPayload) {
        if (++packets > kMaxPacketCount) return false;
        fixed = roundDown(bytes / packets, fb);
        if (fixed == 0) return false;
    }
    PicoTime c;
    if (!cycleFromUs(bytesCycleUs(bps, fixed * packets), c)) return false;

    fixedBytesPerPacket = static_cast<uint32_t>(fixed);
    bytesPerPacket = fixedBytesPerPacket;
    framesPerPacket = static_cast<uint32_t>((fixed / fb) << 14);
    packetsPerCycle = static_cast<uint16_t>(packets);
    cycle = c;
    kind = ProfileKind::FixedSize;
    return true;
}

// Uses the largest whole-frame packet and adds packets until the single-precision cycle reaches
// limitCycle. Example: payload 1000, 192000 B/s, limit 10000 us: 1 packet gives 5209 us, 2 give
// 10417 us. kind is not written here.
bool TransferProfile::fromMaxPacket() {
    const uint64_t bps = format.bytesPerSecond();
    const uint32_t fb = format.frameBytes();
    if (bps == 0) return false;
    const uint64_t fixed = roundDown(maximumPayload, fb);
    if (fixed == 0) return false;
    PicoTime c;
    uint32_t packets = 1;
    for (;; ++packets) {
        if (packets > kMaxPacketCount) return false;
        if (!cycleFromUs(bytesCycleUsFloat(bps, fixed * packets), c)) return false;
        if (c.value() >= limitCycle.value()) break;
    }

    fixedBytesPerPacket = static_cast<uint32_t>(fixed);
    bytesPerPacket = fixedBytesPerPacket;
    framesPerPacket = static_cast<uint32_t>((fixed / fb) << 14);
    packetsPerCycle = static_cast<uint16_t>(packets);
    cycle = c;
    return true;
}

// Sizes a fixed cycle under packetLimit and pairs it with fixedCycle, which must be at least 1 us
// and strictly shorter than the computed cycle.
bool TransferProfile::fixCycle(PicoTime fixedCycle, PicoTime requested, uint32_t packetLimit) {
    PicoTime c = requested;
    if (!fromCycle(c, packetLimit)) return false;
    if (fixedCycle.value() < kUs || cycle.value() <= fixedCycle.value()) return false;
    secondCycle = fixedCycle;
    kind = ProfileKind::RandomCycle;
    return true;
}

// Without fit, the packet limit is 1, so the whole cycle must fit one packet. requested is a copy,
// so the caller's value is unchanged.
bool TransferProfile::make(bool even, bool fit, PicoTime requested) {
    if (even) return fit ? fitCycleEven(requested) : fromCycleEven(requested, 1);
    if (fit) return fitCycle(requested);
    return fromCycle(requested, 1);
}

bool TransferProfile::build() {
    cycle = PicoTime();
    if (minimumCycle == 0 && maximumCycle == 0 && profileFlags == 0) return false;
    (LogLine(6) << "PROFILE min=" << minimumCycle << " max=" << maximumCycle << " prof" << profileFlags
                << " config")
            .appendHex64(format.value())
        << " PackDataSize" << maximumPayload << " PackDataCount" << maximumPackets << " limitCycle"
        << limitCycle.toMicroseconds() << " baseMin" << baseMinimum;

    if (profileFlags & kSinkCycle) return buildFromRate();

    const bool even = (profileFlags & kFixedSize) != 0;
    const bool any = (profileFlags & kAnyCycle) != 0;
    // fragment forces fitting; configTransferAuto sets it for its second attempt.
    const bool fit = (profileFlags & kFitPackets) != 0 || fragment != 0;
    const char* name = even ? "Var" : "Fix";
    // Fixed-size profiles must reach the limit plus 3 % (floored to whole us); fixed-cycle
    // profiles only the limit.
    const uint64_t target = even ? marginLimit(limitCycle).value() : limitCycle.value();
    // minimumCycle and maximumCycle count 10 us units; e.g. 104 gives 1040 us.
    const uint64_t shortest = static_cast<uint64_t>(minimumCycle) * 10 * kUs;
    const uint64_t longest = static_cast<uint64_t>(maximumCycle) * 10 * kUs;

    if ((profileFlags & kSearchUp) == 0) {
        // One attempt at the longest cycle; fromCycle may shorten it, so the result is checked
        // against the bounds below.
        if (!make(even, fit, PicoTime::fromRaw(longest))) return false;
        const uint64_t c = cycle.value();
        if (any) {
            if (c < target) {
                // A fixed-size profile is taken even below the target, without the final line.
                if (even) return true;
                return false;
            }
        } else if (c < target || c < shortest || c > longest) {
            return false;
        }
    } else {
        // Fixed-cycle profiles with any cycle start at the limit; all others at the larger of the
        // limit and the shortest cycle.
        PicoTime c = (!even && any) ? limitCycle : PicoTime::fromRaw(std::max(shortest, limitCycle.value()));
        PicoTime previous;
        for (uint32_t round = 0;; ++round) {
            if (round >= kMaxSearchRounds) return false;
            if (make(even, fit, c)) {
                const uint64_t got = cycle.value();
                const bool done =
                    any ? got >= target : got >= target && got >= shortest && (!even || got <= longest);
                if (done) break;
                // The same cycle as the last success means further lengthening changes nothing, so
                // the search fails.
                if (previous.value() != 0 && cycle == previous) return false;
                previous = cycle;
            } else if (c.value() >= kUs) {
                // With a cycle of 1 us or more a failure means the packets cannot hold the
                // data at all; a longer cycle only needs more.
                return false;
            }
            // Each round, whether make succeeded or failed below 1 us, moves up one step.
            c = nextSearchCycle(c);
        }
    }
    LogLine(6) << "PROFILE done " << name;
    return true;
}

// Sink-rate sizing: the base rate from the format flags times baseMinimum gives baseBytes, the
// per-packet bytes come from it in whole sink frames, and packets are then added until the exact
// cycle reaches the shortest allowed one.
bool TransferProfile::buildFromRate() {
    uint64_t base;
    if (format.value() & StreamFormat::kBase44100)
        base = 44100;
    else if (format.value() & StreamFormat::kBase48000)
        base = 48000;
    else if (format.value() & StreamFormat::kBase8000)
        base = 8000;
    else
        return false;
    // Packets are counted in the sink's largest frames; without them nothing can be sized.
    if (maximumFrameBytes == 0) return false;
    const uint64_t mfb = maximumFrameBytes;
    const uint64_t baseBytes = static_cast<uint64_t>(baseMinimum) * base;
    const char* name = "SinkCycle";

    uint64_t bytes = 0;
    uint32_t packets = 0;
    if (standardCycle) {
        if ((format.value() & (StreamFormat::kBase44100 | StreamFormat::kBase48000)) == 0) {
            LogLine(4) << "TriangoloMode base rate talt";
        } else {
            // Example: baseMinimum 2 at 48000 gives 96000, so 320 bytes; with payload 1000 that is
            // one packet.
            const uint64_t b = baseBytes / 300;
            if (b <= maximumPayload) {
                packets = 1;
                bytes = b;
            } else {
                // Halves the share up to 32768 packets, stopping as soon as a share is not whole
                // sink frames.
                for (uint32_t d = 2; d <= 32768; d *= 2) {
                    const uint64_t part = b / d;
                    if (part % mfb != 0) {
                        LogLine(4) << "TriangoloMode fragment talt";
                        break;
                    }
                    if (part <= maximumPayload) {
                        packets = d;
                        bytes = part;
                        break;
                    }
                }
            }
            if (packets != 0) name = "Triangolo";
        }
    }
    if (packets == 0) {
        uint64_t raw = 0;
        // Bytes of the minimum cycle: minimumCycle x 10 us x baseBytes / 1e6; e.g. 100 and 96000
        // give 96.
        if (!mulDiv(static_cast<uint64_t>(minimumCycle) * 10, baseBytes, 1000000, raw) || raw > kHugeBytes)
            return false;
        const uint64_t bytes0 = roundUp(raw, mfb);
        if (bytes0 > maximumPayload) {
            // Whole frames of at most the payload: impossible when one frame exceeds it.
            if (maximumPayload < mfb) return false;
            // Each of k packets is rounded up to whole sink frames, so k packets can carry
            // slightly more than bytes0.
            for (uint32_t k = 2; k <= kMaxPacketCount; ++k) {
                bytes = roundUp(bytes0 / k, mfb);
                if (bytes == 0) return false;
                if (bytes <= maximumPayload) {
                    packets = k;
                    break;
                }
            }
            if (packets == 0) return false;
        } else {
            packets = 1;
            bytes = bytes0;
        }
    }

    // Frames per packet; a packet without a frame would never fill a cycle.
    const uint64_t frames = bytes / mfb;
    const uint64_t bps = format.bytesPerSecond();
    const uint64_t fb = format.frameBytes();
    // Below 2^18 frames, frames << 14 still fits the 32-bit framesPerPacket.
    if (frames == 0 || frames >= (1u << 18) || bps == 0) return false;
    // The largest of the limit, the minimum cycle and 1 us.
    const uint64_t shortest = std::max<uint64_t>({limitCycle.value(), minimumCycle * 10 * kUs, kUs});
    uint64_t c = 0;
    for (;; ++packets) {
        if (packets > kMaxPacketCount) return false;
        // Exact cycle in raw units: bytes per cycle x kPerSecond / bps. Example: 4-byte frames, 40
        // frames, 192000 B/s give 833.33 us for one packet and 1666.67 us for two.
        if (!mulDiv(fb * packets * frames, PicoTime::kPerSecond, bps, c) || c >= kTopBit) return false;
        if (c >= shortest) break;
    }

    // Bytes per packet count the format's frames, while frames were counted in sink frames.
    fixedBytesPerPacket = static_cast<uint32_t>(fb * frames);
    bytesPerPacket = fixedBytesPerPacket;
    framesPerPacket = static_cast<uint32_t>(frames << 14);
    packetsPerCycle = static_cast<uint16_t>(packets);
    cycle = PicoTime::fromRaw(c);
    kind = ProfileKind::SinkCycle;
    LogLine(6) << "SINCCYCLE=" << bytesPerPacket << "x" << packetsPerCycle << " cycle=" << c << "ps";
    LogLine(6) << "PROFILE done " << name;
    return true;
}

// Tries build as configured, then with fragment set, then a fallback with maximumPackets raised to
// 65535: fromMaxPacket for sink-cycle profiles, otherwise an upward fit search from startCycle.
// fragment is 0 again on return whenever it was set.
bool configTransferAuto(TransferProfile& work, PicoTime startCycle) {
    LogLine(6) << "configTransferAuto " << startCycle.toMicroseconds();
    bool ok = work.build();
    if (!ok) {
        work.fragment = 1;
        ok = work.build();
        if (!ok) {
            LogLine(6) << "configTransferAuto falt";
            const uint16_t keptPackets = work.maximumPackets;
            work.maximumPackets = 65535;
            // A zero start cycle starts the search at the limit.
            PicoTime c = startCycle.value() != 0 ? startCycle : work.limitCycle;
            if (work.profileFlags & TransferProfile::kSinkCycle) {
                ok = work.fromMaxPacket();
            } else {
                const bool even = (work.profileFlags & TransferProfile::kFixedSize) != 0;
                // Here both kinds must reach the limit plus 3 %, unlike build, where only
                // fixed-size profiles do.
                const uint64_t target = marginLimit(work.limitCycle).value();
                for (uint32_t round = 0; round < TransferProfile::kMaxSearchRounds; ++round) {
                    const bool made = even ? work.fitCycleEven(c) : work.fitCycle(c);
                    if (made && work.cycle.value() >= target) {
                        ok = true;
                        break;
                    }
                    // A failure at 1 us or more holds for every longer cycle.
                    if (!made && c.value() >= kUs) break;
                    c = nextSearchCycle(c);
                }
            }
            // Restores the caller's limit; the profile sized under the raised limit stays.
            work.maximumPackets = keptPackets;
        }
        work.fragment = 0;
    }
    LogLine(6) << "configTransferAuto done";
    return ok;
}

} // namespace QUORVEL
