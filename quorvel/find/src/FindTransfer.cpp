// Slotted transfer: a block of bytes (a firmware image) cut into numbered
// packets, sent to one of a target's slots in bursts, each burst acknowledged
// by the target, lost packets sent again, the burst shrunk after losses, and
// the whole verified by the target's CRC-16.
//
// A burst whose acknowledgement does not come (its last packet or the
// acknowledgement was lost) is not the end of the transfer: the target answers
// every last packet of a burst, so the host sends that packet again and the
// target acknowledges once more, saying how many packets arrived. The wait
// before asking again follows the measured round trip; the transfer gives up
// with "Transfer Timeout error " only when the target has stayed silent for
// three acknowledgement times.
//
// The slot geometry comes from the target and is checked before it is used: a
// packet size above the largest message payload is refused, and the slot's
// size (packet x packets per block x blocks) is computed in 64 bits. Packet
// buffers are made once per transfer, only as many as one burst can use.
#include "quorvel/find/Find.h"

#include "quorvel/find/TransferTimes.h"
#include "quorvel/message/Crc16.h"

#include "vorpa/EthernetSocket.h"
#include "vorpa/LogLine.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace QUORVEL {

namespace {

constexpr uint16_t kLastOfBurst = 0x8000;
// The slot number travels in the low 15 bits of a data packet's p0.
constexpr int kHighestWireSlot = 0x7FFF;
constexpr int kMostResends = 10;
// A burst no limit bounds: as large as the largest limit a target can name
// (0xFFFF in the slot answer means none). A target has a receive queue all
// the same, and a whole block sent back to back (256 KB in a slot of 256
// packets of 1,024 bytes) is more than a system's socket buffer holds by
// default: the burst's tail was lost, with its last packet, the one that asks
// for the acknowledgement, and every such transfer ended on the time-out.
constexpr uint64_t kUnlimited = 0xFFFE;
constexpr uint64_t kShrinkStep = 1000;
// A target silent for this many acknowledgement times, however often it was
// asked again, is gone.
constexpr uint64_t kSilentAcknowledgementTimes = 3;

bool samePeer(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
    return std::memcmp(a.bytes(), b.bytes(), 16) == 0 && a.port() == b.port() && a.scope() == b.scope();
}

uint64_t leftUntil(PicoTime deadline) {
    const PicoTime now = PicoTime::now();
    if (PicoTime::compare(deadline, now) <= 0) return 0;
    return deadline.value() - now.value();
}

// How long to wait for a burst's acknowledgement before asking again. Until a
// round trip has been measured, the whole acknowledgement time; then the
// smoothed round trip plus four times its variation, at least 1/500 of the
// acknowledgement time (2 ms: a link that loses packets costs this about twice
// per loss, and asking too soon costs only one packet and one more wait) and
// at most all of it. A wait that runs out doubles it (up to the whole time)
// until a burst is acknowledged at its first asking, whose round trip is
// measured afresh; the round trip of a burst asked again is not measured, as
// its acknowledgement may answer either asking.
class AckPace {
  public:
    explicit AckPace(uint64_t full) : full_(full), least_(full / 500), wait_(full) {}
    uint64_t wait() const { return wait_; }
    void measured(uint64_t roundTrip) {
        if (!measured_) {
            smooth_ = roundTrip;
            variation_ = roundTrip / 2;
            measured_ = true;
        } else {
            const uint64_t off = roundTrip > smooth_ ? roundTrip - smooth_ : smooth_ - roundTrip;
            variation_ = (3 * variation_ + off) / 4;
            smooth_ = (7 * smooth_ + roundTrip) / 8;
        }
        wait_ = std::clamp(smooth_ + 4 * variation_, least_, full_);
    }
    void backOff() { wait_ = std::min(full_, 2 * wait_); }

  private:
    uint64_t full_, least_, wait_;
    uint64_t smooth_ = 0, variation_ = 0;
    bool measured_ = false;
};

bool isAcknowledgement(const ConnectionBuffer& m, const VORPA::IPAddress& sender,
                       const VORPA::IPAddress& target) {
    return !m.isEmpty() && m.isValid() && samePeer(sender, target) && m.command() == Find::kTransferData + 1;
}

// The longest single wait of a transfer while a stop may come.
constexpr PicoTime kStopSlice = PicoTime::fromMilliseconds(10);

struct BurstPacket {
    std::unique_ptr<ConnectionBuffer> buffer;
    uint16_t number = 0;
    uint16_t indexInBlock = 0;
    size_t size = 0;
};

} // namespace

bool Find::slotSize(const VORPA::IPAddress& target, int slot, uint64_t& bytes) {
    if (slot < 0 || slot + 1 > kHighestWireSlot) return false;
    const uint16_t wireSlot = static_cast<uint16_t>(slot + 1);
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kTransferSlot, 0, 0, 0, 0, answer) || answer.isEmpty() || answer.param(0) <= slot)
        return false;
    if (!exchange4(target, kTransferSlot, wireSlot, 0, 0, 0, answer) || answer.isEmpty() ||
        answer.param(0) != wireSlot)
        return false;
    bytes =
        (uint64_t{answer.param(1)} + 1) * (uint64_t{answer.param(2)} + 1) * (uint64_t{answer.param(3)} + 1);
    return true;
}

bool Find::Transfer(const VORPA::IPAddress& target, int slot, VORPA::BufferCS_const data, size_t limit) {
    return Transfer(target, slot, data, limit, [](uint16_t blockIndex, uint16_t blocks) {
        LogLine(7) << "Transfer " << blockIndex << "/" << blocks;
    });
}

bool Find::Transfer(const VORPA::IPAddress& target, int slot, VORPA::BufferCS_const data, size_t limit,
                    const TransferProgress& progress) {
    LogLine(6) << "check Transfer " << target.toTextWithPort() << " index=" << slot;
    if (slot < 0 || slot + 1 > kHighestWireSlot) {
        LogLine(3) << "no support Transfer " << slot;
        return false;
    }
    const uint16_t wireSlot = static_cast<uint16_t>(slot + 1);

    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kTransferSlot, 0, 0, 0, 0, answer)) {
        LogLine(3) << "no support or scoket err ";
        return false;
    }
    if (answer.isEmpty()) {
        LogLine(3) << "no support Transfer ";
        return false;
    }
    if (answer.param(0) == 0 || answer.param(0) <= slot) {
        LogLine(3) << "no support Transfer " << answer.param(0);
        return false;
    }
    uint64_t burstLimit = answer.param(1) < 0xFFFF ? answer.param(1) : kUnlimited;
    if (limit != 0) burstLimit = std::min<uint64_t>(burstLimit, limit);

    if (!exchange4(target, kTransferSlot, wireSlot, 0, 0, 0, answer)) {
        LogLine(3) << "no support slot or scoket err ";
        return false;
    }
    if (answer.isEmpty()) {
        LogLine(3) << "no support slot ";
        return false;
    }
    if (answer.param(0) != wireSlot) {
        LogLine(3) << "no support slot " << answer.param(0);
        return false;
    }
    const uint16_t p1 = answer.param(1), p2 = answer.param(2), p3 = answer.param(3);
    const uint64_t a = uint64_t{p1} + 1, b = uint64_t{p2} + 1, c = uint64_t{p3} + 1;
    if (a > kMaxPayload) {
        LogLine(3) << "no support slot packet size " << a;
        return false;
    }
    const uint64_t capacity = a * b * c;
    const uint64_t size = data.length;
    if (capacity < size) {
        LogLine(3) << "slot siz miss " << capacity << "<" << size << " " << p1 << " " << p2 << p3;
        return false;
    }

    // One buffer per packet a burst can hold: a burst never leaves its block.
    const uint64_t packetsInData = (size + a - 1) / a;
    std::vector<BurstPacket> packets(static_cast<size_t>(std::min(b, packetsInData)));
    for (BurstPacket& p : packets)
        p.buffer = std::make_unique<ConnectionBuffer>(*socket(), target);
    LogLine(6) << "start Transfer " << size << " " << burstLimit;

    const PicoTime ackTime = config_.transfer.acknowledgement;
    AckPace pace(ackTime.value());
    const auto stopped = [&] {
        if (transferStop_ == nullptr || !transferStop_->load(std::memory_order_relaxed)) return false;
        LogLine(4) << "Transfer stopped";
        return true;
    };
    // Waits at most the time given, in slices short enough to see a stop.
    const auto slice = [&](uint64_t left) {
        if (transferStop_ != nullptr) left = std::min<uint64_t>(left, kStopSlice.value());
        return PicoTime::fromRaw(left | 1);
    };
    // An acknowledgement that may still come for an earlier burst reports a
    // number up to this burst's first packet: the target answers each sending
    // of a burst's last packet, and a link may repeat any answer. Those that
    // report a number before the burst are passed over; one that reports the
    // first packet of a one-packet burst reads like its acknowledgement, so
    // once such answers can be on their way (an earlier burst's last packet
    // went out more than once, or an answer of an earlier burst came again)
    // that burst counts as acknowledged only when asked again: the target then
    // reports the number after it, which no earlier answer can.
    bool repeatsSeen = false;
    // Answers the last burst's askings may still draw.
    int previousPending = 0;
    ConnectionBuffer ack(*socket());
    uint64_t remaining = size;
    uint64_t offset = 0;
    uint16_t packetNumber = 0;
    uint16_t blockIndex = 0;
    while (remaining != 0) {
        if (stopped()) return false;
        progress(blockIndex, static_cast<uint16_t>(c));
        uint64_t leftInBlock = std::min(b, (remaining + a - 1) / a);
        uint16_t indexInBlock = 0;
        while (leftInBlock != 0) {
            if (stopped()) return false;
            // Fill one burst.
            size_t count = 0;
            uint64_t inBurst = 0;
            bool last = false;
            while (!last) {
                BurstPacket& p = packets[count++];
                const uint64_t n = std::min(remaining, a);
                ConnectionBuffer& m = *p.buffer;
                m.resetHeader();
                remaining -= n;
                inBurst += n;
                --leftInBlock;
                last = inBurst >= burstLimit || remaining == 0 || leftInBlock == 0;
                m.setHeader(kTransferData, 0, static_cast<uint16_t>(wireSlot | (last ? kLastOfBurst : 0)),
                            packetNumber, indexInBlock, blockIndex);
                m.setPayloadSize(static_cast<uint32_t>(n));
                if (n != 0) std::memcpy(m.payload(), data.data + offset, static_cast<size_t>(n));
                m.finish();
                offset += n;
                p.number = packetNumber;
                p.indexInBlock = indexInBlock;
                p.size = static_cast<size_t>(n);
                ++indexInBlock;
                ++packetNumber;
            }
            const uint16_t first = packets[0].number;
            const uint16_t lastNumber = packets[count - 1].number;
            for (size_t i = 0; i < count; ++i) {
                if (!socket()->send(&packets[i].buffer->transport())) {
                    LogLine(3) << "UDP stream send error " << 682;
                    return false;
                }
            }
            const auto resend = [&](const BurstPacket& p) {
                LogLine(6) << "resend " << blockIndex << " " << p.indexInBlock << " " << p.number
                           << " data=" << p.size;
                if (socket()->send(&p.buffer->transport())) return true;
                LogLine(3) << "UDP stream send error " << 701;
                return false;
            };
            PicoTime lastSent = PicoTime::now();
            bool askedOnce = true, askedAfterTimeOut = false;
            uint64_t silent = 0;
            int askings = 1; // sendings of this burst's last packet
            int answers = 0; // its acknowledgements received
            const bool mayReadEarlier = repeatsSeen || previousPending > 0;
            bool confirmAsked = false, confirmedByAsking = false;

            int retries = 0;
            for (;;) {
                // Wait for the acknowledgement of this burst.
                const uint64_t wait = pace.wait();
                const PicoTime deadline = PicoTime::fromRaw(PicoTime::now().value() + wait);
                bool got = false;
                for (;;) {
                    if (stopped()) return false;
                    const uint64_t left = leftUntil(deadline);
                    if (left == 0) break;
                    VORPA::IPAddress sender;
                    if (!receiveFrom(ack, sender, slice(left))) {
                        LogLine(3) << "UDP stream send error " << 719;
                        return false;
                    }
                    if (ack.isEmpty()) continue; // the slice ended: the deadline decides
                    if (!isAcknowledgement(ack, sender, target)) continue;
                    if ((ack.flags() & 1) != 0 && ack.param(0) == wireSlot) {
                        const uint16_t before = static_cast<uint16_t>(first - ack.param(1));
                        if (before != 0 && before < 0x8000) {
                            // An earlier burst's answer, come again.
                            repeatsSeen = true;
                            continue;
                        }
                        if (count == 1 && ack.param(1) == lastNumber && mayReadEarlier) {
                            // Could be an earlier burst's answer: asked again
                            // (once per wait), the answer to that asking decides.
                            // The target answers: it is not silent.
                            silent = 0;
                            ++answers;
                            if (!confirmAsked) {
                                if (!resend(packets[0])) return false;
                                ++askings;
                                lastSent = PicoTime::now();
                                askedOnce = false;
                                confirmAsked = confirmedByAsking = true;
                            }
                            continue;
                        }
                    }
                    got = true;
                    break;
                }
                if (!got) {
                    silent += wait;
                    if (silent >= kSilentAcknowledgementTimes * ackTime.value()) {
                        LogLine(3) << "Transfer Timeout error ";
                        return false;
                    }
                    // The burst's last packet or its acknowledgement was lost:
                    // the last packet sent again asks for the acknowledgement.
                    pace.backOff();
                    if (!resend(packets[count - 1])) return false;
                    ++askings;
                    confirmAsked = true;
                    lastSent = PicoTime::now();
                    askedOnce = false;
                    askedAfterTimeOut = true;
                    continue;
                }
                silent = 0;
                ++answers;
                if ((ack.flags() & 1) == 0) {
                    LogLine(3) << "Transfer NAK error ";
                    return false;
                }
                if (ack.param(0) != wireSlot) {
                    LogLine(3) << "Transfer NO error ";
                    return false;
                }
                const uint16_t n = ack.param(1);
                if (n == lastNumber || n == static_cast<uint16_t>(lastNumber + 1)) {
                    if (n != lastNumber) LogLine(6) << "Retry Redy Pass " << lastNumber << " " << n;
                    // The answer to the one asking, or to the asking that
                    // confirmed an answer that read like an earlier one's.
                    if (askedOnce || (confirmedByAsking && !askedAfterTimeOut))
                        pace.measured(PicoTime::now().value() - lastSent.value());
                    break;
                }
                LogLine(6) << "Retry Detect err " << lastNumber << " " << n;
                VORPA::IPAddress ignored;
                if (!receiveFrom(ack, ignored, config_.transfer.drain)) {
                    LogLine(3) << "UDP stream send error " << 756;
                    return false;
                }
                if (burstLimit >= 2) burstLimit -= burstLimit > kShrinkStep ? kShrinkStep : 1;

                ++retries;
                LogLine(6) << "resend " << count;
                if (retries > kMostResends) {
                    LogLine(3) << "Transfer error " << retries;
                    return false;
                }
                // Packets before the one the target reports arrived; when the
                // reported number lies outside this burst, all are sent again.
                // Positions are counted from the burst's first packet, so
                // numbers that wrap past 65,535 inside a burst compare right.
                const uint16_t reported = static_cast<uint16_t>(n - first);
                const bool reportedInBurst = reported <= static_cast<uint16_t>(lastNumber - first);
                for (size_t i = 0; i < count; ++i) {
                    BurstPacket& p = packets[i];
                    const bool isLast = i + 1 == count;
                    if (!isLast && reportedInBurst && static_cast<uint16_t>(p.number - first) < reported)
                        continue;
                    if (!resend(p)) return false;
                }
                ++askings;
                lastSent = PicoTime::now();
                askedOnce = false;
            }
            previousPending = askings - answers;
            if (askedAfterTimeOut) {
                // The target answers every sending of the last packet, and an
                // asking whose wait ran out may only have been slow: its answer
                // may still come. Taken in the next burst's wait, it would
                // report a number of this burst, which for a burst of one
                // packet reads as that packet's acknowledgement. Such answers
                // are let in and passed over for one more wait.
                const PicoTime until = PicoTime::fromRaw(PicoTime::now().value() + pace.wait());
                for (uint64_t left = leftUntil(until); left != 0; left = leftUntil(until)) {
                    if (stopped()) return false;
                    VORPA::IPAddress sender;
                    if (!receiveFrom(ack, sender, slice(left))) {
                        LogLine(3) << "UDP stream send error " << 719;
                        return false;
                    }
                    if (ack.isEmpty() && transferStop_ == nullptr) break;
                }
            }
        }
        if (remaining != 0) ++blockIndex;
    }

    if (stopped()) return false;
    Crc16 crc;
    crc16Update(crc, data);
    const uint16_t value = crc.value();
    if (exchange4(target, kTransferCheck, wireSlot, value, 0xFFFF, 0, answer) && !answer.isEmpty() &&
        answer.param(0) == wireSlot && answer.param(1) == value) {
        if (answer.param(2) == 0xFFFF) {
            LogLine(6) << "compleat Transfer ";
            return true;
        }
        LogLine(3) << "TransferStrp error ";
        return false;
    }
    LogLine(3) << "TransferFinish error ";
    return false;
}

} // namespace QUORVEL
