#include "SyncWorker.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/EthernetSocket.h"
#include "vorpa/LogLine.h"
#include "vorpa/ThreadGuard.h"
#include "vorpa/ThreadUtil.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace QUORVEL {

namespace {

constexpr uint64_t kMs = PicoTime::kPerMillisecond;
constexpr size_t kReceiveMessages = 4;
constexpr size_t kMinRing = 32;
constexpr size_t kMaxRing = 65536; // the sequence is 16 bits: more slots are never used
constexpr int kMaxBlocksPerPacket = 64;
// The packets one late batch may carry: the cycles still due after a hold
// go out together, up to this many packets at a time.
constexpr size_t kCatchUpPackets = 128;
// The late cycles of this long are told in one log line.
constexpr uint64_t kLateSummaryPeriod = 1000 * kMs;

bool samePeer(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
    return std::memcmp(a.bytes(), b.bytes(), 16) == 0 && a.port() == b.port() && a.scope() == b.scope();
}

int16_t saturate16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// sign, integer digit and four decimals of a 1/16384 fixed-point value.
void appendFixed(LogLine& line, int32_t value) {
    const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -int64_t{value} : value);
    char text[16];
    const uint32_t fraction = ((magnitude & 0x3FFF) * 100000u >> 14) + 5;
    std::snprintf(text, sizeof text, "%c%c.%04u", value < 0 ? '-' : ' ', (magnitude & 0x4000) ? '1' : '0',
                  (fraction / 10) % 10000);
    line << text;
}

void appendFrames(LogLine& line, uint64_t fixed) {
    char text[32];
    const uint32_t fraction = (static_cast<uint32_t>(fixed & 0x3FFF) * 100000u >> 14) + 5;
    std::snprintf(text, sizeof text, "%llu.%04u", static_cast<unsigned long long>(fixed >> 14),
                  (fraction / 10) % 10000);
    line << text;
}

} // namespace

// ---- Small rules ----

int16_t decodeFeedback(uint16_t p0, uint16_t p1, uint16_t p2, uint32_t& kind) {
    if (p0 & 0x8000) {
        kind = 2;
        // A 15-bit signed value widened: bit 15 takes bit 14.
        return static_cast<int16_t>((p0 & 0x7FFF) | ((p0 & 0x4000) << 1));
    }
    if (p0 != 0) {
        kind = 1;
        return saturate16((int64_t{p0} - 0x2000) * 2);
    }
    if (p2 != 0) {
        kind = 3;
        return saturate16((int64_t{p1} - int64_t{p2}) * 16384 / int64_t{p2});
    }
    kind = 0;
    return 0;
}

int16_t nextCorrection(int16_t correction, int16_t average, int16_t previousAverage) {
    const int32_t change = saturate16(int32_t{average} - previousAverage);
    const int32_t c = int32_t{correction} - ((change * 1638) >> 14) - ((int32_t{average} * 655) >> 14);
    return static_cast<int16_t>(std::clamp(c, -1638, 491));
}

uint32_t waitModeFor(uint32_t m) {
    if (m & (ThredBit::NoSleep4Core | ThredBit::NoSleepForce))
        return (m & ThredBit::WaitSelect400) ? 5 : (m & ThredBit::WaitSelect200) ? 6 : 4;
    if (m & ThredBit::NoShortSleep)
        return (m & ThredBit::WaitSelect400) ? 2 : (m & ThredBit::WaitSelect200) ? 3 : 1;
    return 0;
}

size_t SyncWorker::ringSizeFor(PicoTime cycle, uint32_t packets, uint32_t thredMode, uint32_t leadCycles,
                               size_t sendCapacity) {
    const uint64_t cycleUs = std::max<uint64_t>(cycle.value() / 1000000, 1);
    const uint64_t period = (thredMode & ThredBit::ShortRing) ? 100000 : 1000000;
    const uint64_t n = std::max<uint64_t>((period / cycleUs) * packets + leadCycles, sendCapacity);
    size_t size = kMinRing;
    while (size < n && size < kMaxRing)
        size <<= 1;
    return size;
}

// ---- Thread body ----

void Sync::runWorker() {
    if (VORPA::runGuarded("Worker Thread", [this] { workerBody(); })) return;
    // The stream ends as when its target is lost: the session stops, and its
    // waiters and its owner (wake) hear of it.
    enterState(SessionState::Stopped);
}

void Sync::workerBody() {
    lowCpu_ = 0;
    const uint16_t processors = VORPA::processorCount();
    uint32_t mode = thredMode();
    if ((mode & ThredBit::NoSleepForce) == 0 && processors < 3) {
        mode &= ~ThredBit::NoSleep4Core;
        thredMode_.store(mode, std::memory_order_relaxed);
        if (PicoTime::compare(profiles_[0].cycle, PicoTime::fromMilliseconds(1)) < 0) lowCpu_ = 1;
    }
    if (LogLine::enabled(6)) {
        LogLine line(6);
        line << "wth start ";
        if (mode & ThredBit::Critical) line << "CRITICAL ";
        if (mode & ThredBit::NoShortSleep) line << "NOSHORTSLEEP ";
        if (mode & ThredBit::NoSleep4Core) line << "NOSLEEP4CORE ";
        if (mode & ThredBit::NoSleepForce) line << "NOSLEEPFORCE ";
        if (mode & ThredBit::Occupied) line << "OCCUPIED ";
        line << "CPU:" << uint32_t{processors} << " FEEDBACK:" << (((mode >> 5) & 7) + 1)
             << ((mode & ThredBit::NoFastFeedback) ? " NOFASTFEEDBACK " : " ")
             << " Info=" << infoPeriod_.toMilliseconds();
    }

    if (VORPA::processPriorityLevel() != 0) {
        const bool critical = (mode & ThredBit::Critical) != 0;
        // Every wait mode sleeps for part of each cycle (the spinning ones
        // until shortly before the send time), so the real-time priority
        // stays well inside the system's real-time budget. A refused priority
        // (no privileges) costs timing, not the stream.
        // One line says what the thread got.
        std::string fellBackTo;
        if (!VORPA::setCurrentThreadPriority(critical ? 0 : 1, fellBackTo))
            LogLine(4) << "Worker Thread Priority set Error";
        else if (fellBackTo.empty())
            LogLine(6) << "Worker Thread Priority change " << (critical ? "CRITICAL" : "HIGH");
        else
            LogLine(4) << "Worker Thread Priority " << (critical ? "CRITICAL" : "HIGH")
                       << " not allowed: " << fellBackTo;
    } else {
        LogLine(6) << "wth Realtime Class not change priority";
    }
    // Timed waits end as close to the send time as the system allows (this
    // matters where the priority fell back to an ordinary one: real-time
    // threads have no slack anyway).
    VORPA::setCurrentThreadTimerSlack(1);

    if (mode & ThredBit::Occupied) {
        const VORPA::ThreadId self = VORPA::currentThreadId();
        bool pinned;
        if (cpuSend_ != ~0u) {
            pinned = VORPA::setThreadAffinity(self, {VORPA::CoreRange{static_cast<uint16_t>(cpuSend_), 1}});
            if (!pinned)
                LogLine(3) << "Worker Thread CPU set error " << cpuSend_;
            else
                LogLine(6) << "Worker Thread CPU change " << cpuSend_;
        } else {
            pinned = VORPA::setThreadAffinity(self, {VORPA::CoreRange{2, 1}}) ||
                     VORPA::setThreadAffinity(self, {VORPA::CoreRange{1, 1}});
            if (!pinned) LogLine(3) << "Worker Thread CPU set error 2 1";
        }
        if (!pinned) {
            enterState(SessionState::Stopped);
            return;
        }
    }

    const bool debug = LogLine::enabled(6);
    if (debug) {
        ConnectionBuffer on =
            ConnectionBuffer::request4(*socket(), peerDebug_, SyncCode::HostDebugReq, 0, 1, 0, 0, 0);
        ConnectionBuffer answer(*socket());
        sendAck(on, peerDebug_, SyncCode::HostDebugReq + 1, answer, times().answer);
    }
    {
        SyncWorker worker(*this);
        worker.run();
    }
    if (debug) {
        ConnectionBuffer off =
            ConnectionBuffer::request4(*socket(), peerDebug_, SyncCode::HostDebugReq, 0, 0, 0, 0, 0);
        ConnectionBuffer answer(*socket());
        sendAck(off, peerDebug_, SyncCode::HostDebugReq + 1, answer, times().answer);
    }
    enterState(SessionState::Stopped);
    LogLine(6) << "wth end";
}

// ---- Opening ----

SyncWorker::Open SyncWorker::openExchange(ConnectionBuffer& request, uint16_t expected,
                                          ConnectionBuffer& answer) {
    // sendAck's rules, but waited in short slices so that a stop is seen at once.
    const uint64_t slice = 20 * kMs;
    const uint16_t requestCommand = request.header().command;
    const VORPA::IPAddress& peer = s_.peer();
    for (int attempt = 0; attempt < ProtocolTimes::kTries; ++attempt) {
        if (!control_->send(&request.transport())) return Open::Failed;
        const PicoTime deadline = PicoTime::add(PicoTime::now(), s_.times().streamOpen);
        for (;;) {
            if (s_.state() != SessionState::Connecting) return Open::Aborted;
            const PicoTime now = PicoTime::now();
            if (PicoTime::compare(now, deadline) >= 0) break;
            const PicoTime wait = PicoTime::fromRaw(std::min(deadline.value() - now.value(), slice) | 1);
            VORPA::IPAddress sender;
            if (!control_->receiveFrom(&answer.transport(), &sender, &wait)) return Open::Failed;
            if (answer.isEmpty() || !answer.isValid() || !samePeer(sender, peer)) continue;
            const uint16_t command = answer.command();
            if (command == requestCommand) return Open::Empty; // echoed: the target does not know it
            if (command == expected) return (answer.flags() & 1) != 0 ? Open::Answered : Open::Empty;
        }
    }
    return Open::Empty;
}

bool SyncWorker::openStream() {
    const uint32_t mode = s_.multiStreamMode();
    ConnectionBuffer answer(*control_);
    Open result;
    uint16_t expected;
    if (mode == MultiStreamOff) {
        expected = SyncCode::SessionReq + 1;
        ConnectionBuffer request =
            ConnectionBuffer::request64(*control_, s_.peer(), SyncCode::SessionReq, 0, sessionFormat_);
        result = openExchange(request, expected, answer);
    } else {
        uint8_t own[6] = {};
        if (mode == MultiStreamRaw) {
            std::vector<InterfaceEntry> list;
            s_.getLocalAddresses(list, true, true);
            for (const InterfaceEntry& e : list)
                if (e.interfaceIndex == s_.peer().scope()) {
                    std::memcpy(own, e.hardwareAddress.data(), 6);
                    break;
                }
        }
        expected = SyncCode::PlayReq + 1;
        ConnectionBuffer request(*control_, s_.peer());
        const uint16_t flags = mode == MultiStreamRaw ? 3 : mode == MultiStreamMode2 ? 2 : 1;
        request.setHeader64(SyncCode::PlayReq, flags, sessionFormat_);
        request.setPayloadSize(14);
        std::memset(request.payload(), 0, 8);
        std::memcpy(request.payload() + 8, own, 6);
        request.finish();
        result = openExchange(request, expected, answer);
    }
    if (result == Open::Aborted) return false;
    if (result == Open::Failed) {
        LogLine(3) << "wth CR send err";
        s_.failStep(mode == MultiStreamOff ? "SESSION_REQ" : "PLAY_REQ");
        s_.enterState(SessionState::Stopped);
        return false;
    }
    if (result == Open::Empty) {
        LogLine(6) << "wth CR ack none";
        s_.failStep(mode == MultiStreamOff ? "SESSION_REQ" : "PLAY_REQ");
        s_.enterState(SessionState::Stopped);
        return false;
    }
    streamPort_ = answer.param(0);
    multiPort_ = answer.param(1);
    subType_ = static_cast<uint8_t>(answer.param(2));
    const uint16_t flags = answer.flags();
    playPhase_ = ((flags & AudioFlag::PhaseInvert) != 0 && (flags & AudioFlag::PhaseKeep) == 0) ? 1 : 0;
    if (mode == MultiStreamRaw && answer.payloadSize() >= 6)
        std::memcpy(targetHardware_, answer.payload(), 6);
    return true;
}

void SyncWorker::choosePhase(uint8_t playPhase) {
    const uint8_t host = s_.hostPhaseInvert() ? 1 : 0;
    playPhase_ = playPhase;
    hostPhase_ = host;
    const bool inverted = (host ^ playPhase) != 0;
    LogLine(6) << "Host Phase " << (host ? "Invert" : "Normal");
    LogLine(6) << "Play Phase " << (inverted ? "Invert" : "Normal");
    kernel_ = polarityKernel(base_, inverted, sessionFormat_);
    silence_ = silenceByteFor(sessionFormat_, inverted);
}

void SyncWorker::loadProfile(uint32_t index) {
    profileIndex_ = index;
    const ProfileEntry& p = s_.profile(index);
    cycleTime_ = p.cycle.value();
    framesPerPacket_ = p.framesPerPacket;
    randomKind_ = p.kind == ProfileKind::RandomCycle && PicoTime::compare(p.cycle, p.secondCycle) > 0;
}

// ---- The loop ----

bool SyncWorker::run() {
    s_.resetCycleCounts();
    control_ = s_.socket();
    if (auto* udp = dynamic_cast<VORPA::UDPV6*>(control_)) clock_ = &udp->transferClock();
    sessionFormat_ = s_.sessionFormat();
    base_ = s_.copyKernel();
    const size_t ringSize = sizeSendList();
    prepareProfiles();

    if (!openStream()) return true;

    choosePhase(playPhase_);
    if (!s_.changeState(SessionState::Connecting, SessionState::Playing)) return true; // stopped meanwhile

    buildStreamPeer(ringSize);
    prepareTimes();
    if (!preRoll()) return false;

    s_.notifyReady();
    LogLine(6) << "redy to play loop start" << uint32_t{s_.isPlaying() ? 1u : 0u};
    control_->waitMode = waitModeFor(s_.thredMode());
    prepareReceive();

    for (;;) {
        const Cycle c = cycle();
        if (c == Cycle::Next) continue;
        logLateCycles(clock_->now(), true);
        return c == Cycle::Done;
    }
}

void SyncWorker::noteLateCycle(uint64_t behind) {
    s_.countLate();
    ++lateCycles_;
    worstLate_ = std::max(worstLate_, behind);
}

void SyncWorker::logLateCycles(PicoTime now, bool streamEnds) {
    // One line for all the late cycles and the cycles dropped since the last
    // one, at most once per period: a line per late cycle would format and
    // allocate on the audio path just when it is behind.
    const uint64_t dropped = droppedCycles_ - droppedLogged_;
    if (lateCycles_ == 0 && dropped == 0) return;
    const uint64_t since = PicoTime::subtract(now, lateLogged_).value();
    if (!streamEnds && since < kLateSummaryPeriod) return;
    LogLine(4) << "over time " << worstLate_ / 1000000 << " " << late_ << " late cycles " << lateCycles_
               << " dropped " << dropped << " (" << droppedCycles_ << " in all) in " << since / kMs << " ms";
    lateCycles_ = 0;
    worstLate_ = 0;
    droppedLogged_ = droppedCycles_;
    lateLogged_ = now;
}

size_t SyncWorker::sizeSendList() {
    // The send list holds the largest cycle of any profile, doubled for a late
    // cycle or resends, and at least kCatchUpPackets, so that the cycles
    // still due after a hold go out in few batches; the ring is never
    // smaller than it.
    const uint32_t profiles = std::max<uint32_t>(s_.profileCount(), 1);
    const ProfileEntry& first = s_.profile(0);
    uint32_t maxPackets = 1;
    for (uint32_t i = 0; i < profiles; ++i)
        maxPackets = std::max<uint32_t>(maxPackets, s_.profile(i).packetsPerCycle);
    const size_t wantedCapacity = std::max<size_t>(size_t{maxPackets} * 2, kCatchUpPackets);
    const size_t ringSize = ringSizeFor(first.cycle, std::max<uint16_t>(first.packetsPerCycle, 1),
                                        s_.thredMode(), control_->leadCycles(), wantedCapacity);
    ringMask_ = ringSize - 1;
    sendList_.assign(std::min(wantedCapacity, ringSize), nullptr);
    return ringSize;
}

void SyncWorker::prepareProfiles() {
    const uint32_t profiles = std::max<uint32_t>(s_.profileCount(), 1);
    frameBytes_ = StreamFormat(sessionFormat_).frameBytes();
    if (s_.profile(0).kind == ProfileKind::RandomCycle) {
        std::random_device device;
        random_.seed(device());
    }
    feedbackCount_ = ((s_.thredMode() >> 5) & 7) + 1;
    if (s_.lowCpu() && profiles >= 2) {
        LogLine(6) << "low cpu change profile " << (profiles - 1);
        loadProfile(profiles - 1);
    } else {
        loadProfile(0);
    }
}

void SyncWorker::buildStreamPeer(size_t ringSize) {
    // The transport the answer asks for. Without a multi-stream port the
    // stream falls back to plain UDP on the connection socket.
    const uint32_t mode = s_.multiStreamMode();
    multiStream_ = mode != MultiStreamOff && multiPort_ != 0;
    VORPA::IPAddress destination = s_.peer();
    uint16_t etherType = 0;
    uint8_t subType = 0;
    if (multiStream_) {
        destination.setHostPort(multiPort_);
        layout_ = mode == MultiStreamMode1   ? ConnectionBuffer::CompactTrailing
                  : mode == MultiStreamMode2 ? ConnectionBuffer::CompactLeading
                                             : ConnectionBuffer::RawFrame;
        payloadLimit_ = s_.maximumPayload();
    } else {
        destination.setHostPort(streamPort_);
        layout_ = ConnectionBuffer::Udp;
        payloadLimit_ = std::min(s_.maximumPayload(), Sync::payloadLimit(s_.mtu(), MultiStreamOff));
    }
    stream_ = control_;
    if (multiStream_ && mode == MultiStreamRaw && s_.secondSocket() != nullptr) {
        stream_ = s_.secondSocket();
        etherType = multiPort_;
        subType = subType_;
    }
    uint8_t own[6] = {};
    if (layout_ == ConnectionBuffer::RawFrame) {
        std::vector<InterfaceEntry> list;
        s_.getLocalAddresses(list, true, false);
        for (const InterfaceEntry& e : list)
            if (e.interfaceIndex == s_.peer().scope()) std::memcpy(own, e.hardwareAddress.data(), 6);
    }
    ring_ = std::make_unique<EthernetPeer>(stream_, destination, own, targetHardware_, etherType, subType,
                                           layout_);
    ring_->refill(ringSize);
    // Every slot gets its largest storage now: the cycles only rewrite it.
    for (size_t i = 0; i < ring_->size(); ++i)
        (*ring_)[i].setPayloadSize(payloadLimit_);

    LogLine(6) << "MS "
               << (!multiStream_              ? "disable"
                   : mode == MultiStreamMode1 ? "mode1"
                   : mode == MultiStreamMode2 ? "mode2"
                                              : "QDS(mode3)");
}

void SyncWorker::prepareTimes() {
    const uint64_t minInfo = (cycleTime_ * 16) | 1;
    infoPeriod_ = s_.infoPeriod().value();
    if (infoPeriod_ < minInfo) {
        LogLine(6) << "infoRequestTime change " << infoPeriod_ / kMs << "ms to " << minInfo / kMs << "ms";
        infoPeriod_ = minInfo;
    }
    receiveTimeout_ = std::max<uint64_t>((infoPeriod_ * 8) | 1, s_.syncTimes_.minReceiveTimeout.value());

    // The longest a cycle may be late and still be played in time: the
    // latency the target agreed to (the one asked for when it gave none).
    const uint16_t agreed = s_.agreedLatency() != 0 ? s_.agreedLatency() : s_.streamLatency();
    catchUpLimit_ = std::max<uint64_t>(uint64_t{agreed} * 100 * PicoTime::kPerMicrosecond, 2 * cycleTime_);

    const PicoTime start = clock_->now();
    sendTime_ = start;
    lastReceive_ = start;
    lastStreamAnswer_ = start;
    lastInfo_ = start;
    lateLogged_ = start;
}

bool SyncWorker::preRoll() {
    // Silent cycles ahead of the audio, without reading blocks.
    const ProfileEntry& first = s_.profile(0);
    const uint32_t lead = control_->leadCycles();
    for (uint32_t c = 0; c < lead; ++c) {
        if (c != 0) sendTime_ = PicoTime::add(sendTime_, PicoTime::fromRaw(cycleTime_));
        size_t n = 0;
        const size_t packets =
            std::min<size_t>(std::max<uint16_t>(first.packetsPerCycle, 1), sendList_.size());
        for (size_t i = 0; i < packets; ++i) {
            uint32_t bytes;
            if (first.fixedBytesPerPacket != 0) {
                bytes = first.fixedBytesPerPacket;
            } else {
                accumulator_ += first.framesPerPacket;
                bytes = (accumulator_ >> 14) * frameBytes_;
                accumulator_ &= 0x3FFF;
            }
            const uint32_t cap = frameBytes_ != 0 ? payloadLimit_ / frameBytes_ * frameBytes_ : payloadLimit_;
            bytes = std::min(bytes, cap);
            ConnectionBuffer& m = (*ring_)[sequence_ & ringMask_];
            m.setHeader(SyncCode::AudioData, 0, sequence_, 0, 0, 0);
            m.setPayloadSize(bytes);
            if (bytes != 0) std::memset(m.payload(), silence_, bytes);
            m.finish();
            sendList_[n++] = &m.transport();
            ++sequence_;
            ++packetsMade_;
        }
        const PicoTime at = sendTime_;
        if (!stream_->transfer(VORPA::BufferList(sendList_.data(), n), &at, VORPA::BufferList(), nullptr,
                               nullptr)) {
            LogLine(3) << "udp stream socket error";
            return false;
        }
    }
    return true;
}

void SyncWorker::prepareReceive() {
    receive_ = std::make_unique<EthernetPeer>(control_);
    receive_->refillReceive(kReceiveMessages);
    // Every receive message gets storage for the largest datagram now, so no
    // cycle allocates when answers arrive (also several in one cycle).
    const auto* socket = dynamic_cast<const VORPA::Socket*>(control_);
    const uint32_t room = socket != nullptr ? static_cast<uint32_t>(socket->packetSize()) : 65536u;
    for (size_t i = 0; i < kReceiveMessages; ++i) {
        (*receive_)[i].transport().reserve(room, 0);
        (*receive_)[i].clearReceived();
    }
    statusRequest_ = std::make_unique<ConnectionBuffer>(*control_, s_.peer());
    statusRequest_->setHeader64(SyncCode::SynchroStatusReq, 0, 0);
    statusRequest_->finish();
    disconnectRequest_ = std::make_unique<ConnectionBuffer>(*control_, s_.peer());
    disconnectRequest_->setHeader64(SyncCode::DisconnectReq, 0, 0);
    disconnectRequest_->finish();
}

void SyncWorker::advanceSendTime() {
    ratio_ = 1.0f;
    if (randomKind_) {
        const ProfileEntry& p = s_.profile(profileIndex_);
        const uint64_t cycleUs = cycleTime_ / 1000000;
        const uint64_t spanUs = ((p.cycle.value() - p.secondCycle.value()) | 1) / 1000000;
        const uint64_t thisUs = cycleUs - (uint64_t{random_()} % (spanUs + 1));
        ratio_ = cycleUs != 0 ? static_cast<float>(thisUs) / static_cast<float>(cycleUs) : 1.0f;
        sendTime_ = PicoTime::add(sendTime_, PicoTime::fromRaw(thisUs * 1000000));
    } else {
        sendTime_ = PicoTime::add(sendTime_, PicoTime::fromRaw(cycleTime_));
    }
}

size_t SyncWorker::packetsThisCycle(PicoTime now) {
    // A late cycle carries at least two cycles' audio: itself and the next
    // one. After a hold it carries every cycle still due by now (as many as
    // the send list holds), so the stream is back on its schedule with the
    // next cycle instead of catching up one cycle per cycle for as long as
    // the hold was: on a busy processor, where a cycle's work leaves little
    // room for a second one, that took longer than the target's latency and
    // the cycles were then dropped in their thousands.
    const size_t perCycle = std::max<uint16_t>(s_.profile(profileIndex_).packetsPerCycle, 1);
    size_t packets = perCycle;
    bool doubled = false;
    if (PicoTime::compare(now, sendTime_) >= 0) {
        dropLateCycles(now);
        const uint64_t behind = now.value() - sendTime_.value();
        noteLateCycle(behind);
        if ((s_.thredMode() & ThredBit::NoFastFeedback) == 0) {
            const uint64_t due = cycleTime_ != 0 ? behind / cycleTime_ + 1 : 1;
            const uint64_t room = std::max<uint64_t>(sendList_.size() / perCycle, 2);
            const uint64_t cycles = std::clamp<uint64_t>(due, 2, room);
            packets *= cycles;
            doubled = true;
            sendTime_ = PicoTime::add(sendTime_, PicoTime::fromRaw((cycles - 1) * cycleTime_));
        }
        if (late_ < 1000) late_ += 10;
    } else if (late_ > 0) {
        --late_;
    }
    if (multiStream_ && pending_ != 0 && !doubled) packets *= 2;
    return std::min(packets, sendList_.size());
}

void SyncWorker::dropLateCycles(PicoTime now) {
    // After a hold (the thread or the machine stopped for many cycles) the
    // cycles older than the target's latency would arrive after their time
    // whatever is done: they are left out, so the stream is back on time at
    // once instead of catching up one cycle per cycle for as long as the hold
    // was, or never where a cycle's work leaves no room for two. Their audio
    // is not taken from the blocks either, and the sequence goes on without a
    // gap (nothing is missing that could be asked for again). What is still
    // due within the latency goes out by the late-cycle rule.
    const uint64_t behind = PicoTime::subtract(now, sendTime_).value();
    if (behind <= catchUpLimit_ || cycleTime_ == 0) return;
    const uint64_t cycles = (behind - catchUpLimit_) / cycleTime_ + 1;
    sendTime_ = PicoTime::add(sendTime_, PicoTime::fromRaw(cycles * cycleTime_));
    droppedCycles_ += cycles;
    s_.countDropped(cycles);
}

bool SyncWorker::transferCycle(VORPA::IPAddress* senders, size_t& received) {
    // All receive messages wait in the transfer: each answer that comes
    // while it waits for the send time fills the next one, so nothing is
    // left to look for afterwards. Each keeps its own sender.
    for (size_t i = 0; i < kReceiveMessages; ++i) {
        (*receive_)[i].clearReceived();
        receiveList_[i] = &(*receive_)[i].transport();
    }
    VORPA::IPAddress lastSender;
    const PicoTime at = sendTime_;
    VORPA::EthernetSocket* relay = stream_ != control_ ? control_ : nullptr;
    if (!stream_->transfer(VORPA::BufferList(sendList_.data(), sendCount_), &at,
                           VORPA::BufferList(receiveList_, kReceiveMessages), &lastSender, relay)) {
        LogLine(3) << "udp stream socket error";
        return false;
    }
    // The filled messages come first, in arrival order.
    received = 0;
    while (received < kReceiveMessages && !(*receive_)[received].isEmpty()) {
        if (!(*receive_)[received].transport().source(senders[received])) senders[received] = lastSender;
        ++received;
    }
    return true;
}

bool SyncWorker::streamSilent(PicoTime now) const {
    // The stream lives while the target answers it. Its other answers
    // (status, its log text) come from the target whatever became of this
    // stream: a target that took another host's stream request in its
    // place answers them still, and they must not keep a closed stream
    // going.
    const uint64_t unanswered = PicoTime::subtract(now, lastStreamAnswer_).value();
    if (unanswered < receiveTimeout_) return false;
    LogLine(6) << "   timeout " << unanswered / 1000000;
    if (PicoTime::compare(lastReceive_, lastStreamAnswer_) > 0)
        LogLine(4) << "stream closed at the target: no answer to the stream for " << unanswered / kMs
                   << " ms while the target answered other requests "
                   << PicoTime::subtract(now, lastReceive_).value() / kMs << " ms ago";
    return true;
}

SyncWorker::Cycle SyncWorker::cycle() {
    const SessionState state = s_.state();
    if (state != SessionState::Playing && state != SessionState::Disconnecting) return Cycle::Done;
    PicoTime now;
    if (closing_ == Closing::Disconnect) {
        disconnectExchange();
        return Cycle::Done;
    }
    now = clock_->now();

    advanceSendTime();
    const size_t packets = packetsThisCycle(now);
    logLateCycles(now, false);

    bool infoDue;
    if (closing_ == Closing::AudioEnded || closing_ == Closing::OneMore)
        infoDue = true;
    else if (closing_ >= Closing::FinalInfo)
        infoDue = false;
    else
        infoDue = PicoTime::subtract(now, lastInfo_).value() >= infoPeriod_;

    sendCount_ = 0;
    for (size_t i = 1; i <= packets; ++i) {
        const bool last = i == packets;
        if (pending_ != 0) {
            queueResend(last);
            continue;
        }
        if (!newPacket(last, infoDue, state, now)) return Cycle::Failed;
    }

    s_.ready();

    VORPA::IPAddress senders[kReceiveMessages];
    size_t received = 0;
    if (!transferCycle(senders, received)) return Cycle::Failed;

    now = clock_->now();
    for (size_t i = 0; i < received; ++i)
        if (handleReceived((*receive_)[i], senders[i], now) == Received::EndStream) return Cycle::Done;
    return streamSilent(now) ? Cycle::Done : Cycle::Next;
}

bool SyncWorker::fromTarget(const VORPA::IPAddress& sender) const {
    const VORPA::IPAddress& peer = s_.peer();
    return std::memcmp(sender.bytes(), peer.bytes(), 16) == 0 && sender.scope() == peer.scope();
}

void SyncWorker::queueResend(bool last) {
    ConnectionBuffer& m = (*ring_)[static_cast<uint16_t>(sequence_ - pending_) & ringMask_];
    uint16_t flags = static_cast<uint16_t>(m.header().flags & ~AudioFlag::CycleEnd);
    if (last) flags |= AudioFlag::LastOfCycle;
    m.setFlags(flags);
    m.finish();
    sendList_[sendCount_++] = &m.transport();
    --pending_;
}

bool SyncWorker::newPacket(bool last, bool infoDue, SessionState state, PicoTime now) {
    const ProfileEntry& p = s_.profile(profileIndex_);
    uint32_t bytes;
    if (p.fixedBytesPerPacket != 0) {
        bytes = p.fixedBytesPerPacket;
    } else {
        uint32_t add = framesPerPacket_;
        if (randomKind_) add = static_cast<uint32_t>(static_cast<float>(framesPerPacket_) * ratio_ + 0.5f);
        accumulator_ += add;
        bytes = (accumulator_ >> 14) * frameBytes_;
        accumulator_ &= 0x3FFF;
    }
    if (bytes > payloadLimit_)
        bytes = frameBytes_ != 0 ? payloadLimit_ / frameBytes_ * frameBytes_ : payloadLimit_;

    ConnectionBuffer& m = (*ring_)[sequence_ & ringMask_];
    m.setHeader(SyncCode::AudioData, 0, sequence_, 0, 0, 0);
    m.setPayloadSize(bytes);
    if (fillPayload(m.payload(), bytes, state) == Fill::Failed) return false;

    uint16_t flags = 0;
    if (last) {
        flags = AudioFlag::LastOfCycle;
        if (infoDue) {
            if (!infoRequest(now)) return false;
            flags = AudioFlag::CycleEnd;
        }
    }
    m.setFlags(flags);
    m.finish();
    sendList_[sendCount_++] = &m.transport();
    ++sequence_;
    ++packetsMade_;
    if (closing_ == Closing::AudioEnded) closing_ = Closing::OneMore;
    return true;
}

SyncWorker::Fill SyncWorker::fillPayload(uint8_t* dst, uint32_t bytes, SessionState state) {
    uint64_t remaining = bytes;
    int blocks = 0;
    while (remaining != 0) {
        if (blockOffset_ >= block_.bytes) {
            const bool playing = s_.isPlaying();
            if (!playing || (closing_ >= Closing::AudioEnded && closing_ <= Closing::FinalInfo)) {
                if (closing_ == Closing::Open && !playing && state == SessionState::Disconnecting) {
                    LogLine(6) << "buffer disconnect";
                    closing_ = Closing::AudioEnded;
                }
                break;
            }
            if (++blocks > kMaxBlocksPerPacket) break; // only empty blocks came: silence
            BlockRecord next;
            if (!s_.nextBlock(next, remaining, dst)) {
                block_ = BlockRecord();
                blockOffset_ = 0;
                // The state now, not the cycle's: a host that asks for the
                // disconnect and then hands out no more blocks may do so
                // while this cycle runs, and its stream ends with the
                // disconnect exchange, not as a ring that ran dry.
                if (s_.state() == SessionState::Disconnecting) {
                    LogLine(6) << "buffer Final";
                    closing_ = Closing::AudioEnded;
                    break;
                }
                LogLine(4) << "buffer timeout";
                return Fill::Failed;
            }
            if (next.data == nullptr) {
                LogLine(3) << "buffer falt";
                next.bytes = 0;
            }
            block_ = next;
            blockOffset_ = 0;
            continue;
        }
        const uint64_t n = std::min<uint64_t>(block_.bytes - blockOffset_, remaining);
        kernel_(dst, block_.data + blockOffset_, static_cast<size_t>(n));
        blockOffset_ += n;
        dst += n;
        remaining -= n;
    }
    if (remaining != 0) std::memset(dst, silence_, static_cast<size_t>(remaining));
    return Fill::Filled;
}

bool SyncWorker::infoRequest(PicoTime now) {
    if ((s_.thredMode() & ThredBit::NoStatusReq) == 0 &&
        PicoTime::subtract(now, lastReceive_).value() >= 4 * infoPeriod_) {
        if (!control_->send(&statusRequest_->transport())) {
            LogLine(3) << "wth udp send error";
            return false;
        }
    }
    lastInfo_ = now;
    LogLine(7) << "Request Info " << now.toMicroseconds();
    if (closing_ == Closing::OneMore) closing_ = Closing::FinalInfo;
    return true;
}

SyncWorker::Received SyncWorker::handleReceived(ConnectionBuffer& message, const VORPA::IPAddress& sender,
                                                PicoTime now) {
    if (!message.isValid()) return Received::Continue;
    // Only the target steers the stream; anything else on the socket is ignored.
    if (!fromTarget(sender)) return Received::Continue;
    lastReceive_ = now;
    switch (message.command()) {
    case SyncCode::AudioAns:
        lastStreamAnswer_ = now;
        if (closing_ == Closing::FinalInfo) closing_ = Closing::Disconnect;
        if (message.flags() & AudioFlag::Resend) {
            const uint16_t p1 = message.param(1), p2 = message.param(2);
            uint32_t n = static_cast<uint16_t>(sequence_ - p1);
            if (n >= ringMask_ + 1) {
                LogLine(6) << "   count error " << uint32_t{p1} << "   " << uint32_t{p2} << " " << n;
                return Received::EndStream;
            }
            // Packets never made cannot be repeated.
            if (n > packetsMade_) n = static_cast<uint32_t>(packetsMade_);
            pending_ = static_cast<uint16_t>(n);
            if (multiStream_)
                LogLine(6) << "   count resend " << uint32_t{p1} << "(" << (p1 & 127u) << ")   "
                           << uint32_t{p2} << " " << n;
            else
                LogLine(6) << "   count resend " << uint32_t{p1} << "   " << uint32_t{p2} << " " << n;
        } else {
            handleFeedback(message);
        }
        return Received::Continue;
    case SyncCode::SynchroStatusAns:
        LogLine(7) << "SYNCHRO_STATUS_ANS ";
        return Received::Continue;
    case SyncCode::HostDebugReq + 1:
        if (message.param(0) == 2 && LogLine::enabled(6)) {
            const size_t n = message.payloadSize();
            if (n + 9 < LogRecord::kCapacity - LogRecord::kPrefixLength) {
                LogLine line(6);
                line << "Target: ";
                line.appendView(reinterpret_cast<const char*>(message.payload()), n);
            }
        }
        return Received::Continue;
    case SyncCode::DisconnectAns:
        LogLine(6) << "DISCONNECT_ANS ";
        // The rest of this cycle's messages are not looked at.
        for (size_t i = 0; i < kReceiveMessages; ++i)
            if (&(*receive_)[i] != &message) (*receive_)[i].clearReceived();
        return Received::Continue;
    default:
        return Received::Continue;
    }
}

void SyncWorker::handleFeedback(const ConnectionBuffer& message) {
    uint32_t kind = 0;
    const int16_t v = decodeFeedback(message.param(0), message.param(1), message.param(2), kind);
    for (int i = 7; i > 0; --i)
        history_[i] = history_[i - 1];
    history_[0] = v;
    int32_t sum = 0;
    for (uint32_t i = 0; i < feedbackCount_; ++i)
        sum += history_[i];
    const int16_t previous = average_;
    average_ = static_cast<int16_t>(sum / static_cast<int32_t>(feedbackCount_));
    correction_ = nextCorrection(correction_, average_, previous);

    const uint32_t profiles = std::max<uint32_t>(s_.profileCount(), 1);
    if (late_ >= 200 && profileIndex_ + 1 < profiles) {
        late_ = 10;
        LogLine(4) << "over time change profile " << profileIndex_ << " to " << profileIndex_ + 1;
        loadProfile(profileIndex_ + 1);
    } else if (late_ == 0 && profileIndex_ >= 1) {
        LogLine(4) << "over time recover profile " << profileIndex_ << " to " << profileIndex_ - 1;
        loadProfile(profileIndex_ - 1);
    }

    const ProfileEntry& p = s_.profile(profileIndex_);
    if (p.fixedBytesPerPacket != 0) {
        const int64_t cycle = static_cast<int64_t>(p.cycle.value());
        cycleTime_ = static_cast<uint64_t>(cycle - ((int64_t{correction_} * cycle) >> 14));
    } else {
        const int64_t frames = p.framesPerPacket;
        framesPerPacket_ = static_cast<uint32_t>(frames + ((int64_t{correction_} * frames) >> 14));
    }

    const uint16_t flags = message.flags();
    const uint8_t play =
        ((flags & AudioFlag::PhaseInvert) != 0 && (flags & AudioFlag::PhaseKeep) == 0) ? 1 : 0;
    const uint8_t host = s_.hostPhaseInvert() ? 1 : 0;
    if (play != playPhase_ || host != hostPhase_) choosePhase(play);

    if (LogLine::enabled(6)) {
        LogLine line(6);
        line << "info rcv " << kind;
        appendFixed(line, v);
        appendFixed(line, average_);
        appendFixed(line, correction_);
        if (p.fixedBytesPerPacket == 0) {
            line << " fs=";
            appendFrames(line, uint64_t{p.packetsPerCycle} * framesPerPacket_);
        } else {
            line << " cy=" << cycleTime_;
        }
    }
}

void SyncWorker::disconnectExchange() {
    const PicoTime t0 = PicoTime::now();
    const uint64_t limit = s_.syncTimes_.disconnectLimit.value();
    const uint64_t interval10 = 10 * kMs, interval100 = 100 * kMs;
    PicoTime lastSend = PicoTime::subtract(t0, PicoTime::fromRaw(interval10));
    ConnectionBuffer& message = (*receive_)[0];
    for (;;) {
        const PicoTime t = PicoTime::now();
        const uint64_t elapsed = PicoTime::subtract(t, t0).value();
        if (elapsed > limit || s_.state() == SessionState::Stopped) {
            LogLine(6) << "DISCONNECT_REQ ERROR ";
            return;
        }
        const uint64_t interval = elapsed <= interval100 ? interval10 : interval100;
        uint64_t sinceSend = PicoTime::subtract(t, lastSend).value();
        if (sinceSend > interval) {
            LogLine(6) << "DISCONNECT_REQ sent";
            if (!control_->send(&disconnectRequest_->transport())) {
                LogLine(6) << "DISCONNECT_REQ ERROR ";
                return;
            }
            lastSend = t;
            sinceSend = 0;
        }
        // Waits at most until the next request is due, so the interval holds.
        const uint64_t wait = std::min<uint64_t>(interval100, interval - std::min(interval, sinceSend)) | 1;
        const PicoTime timeout = PicoTime::fromRaw(wait);
        VORPA::IPAddress sender;
        if (!control_->receiveFrom(&message.transport(), &sender, &timeout)) {
            LogLine(6) << "DISCONNECT_REQ ERROR ";
            return;
        }
        if (message.isEmpty() || !message.isValid() || !fromTarget(sender)) continue;
        const uint16_t code = message.command();
        if (code == SyncCode::DisconnectAns) {
            LogLine(6) << "DISCONNECT_REQ done";
            return;
        }
        if (code == SyncCode::HostDebugReq + 1 || code == SyncCode::AudioAns) continue;
        LogLine(6) << "DISCONNECT_REQ err rcv " << static_cast<int32_t>(static_cast<int16_t>(code));
    }
}

} // namespace QUORVEL
