/*
 * Runs one client session with a network target. open binds the control connection. connect runs
 * the fixed query chain (optional break, sink formats, target info, latency, synchro channel, data
 * size) and records what the target offers. connectPre announces the session format and client
 * name. startStream launches the worker thread, and other threads follow its progress with
 * connectWait and disconnectWait. The atomic state is also changed under stateLock_, so waiters on
 * stateSignal_ see it consistent with streamReady_; each change notifies them and wakes the
 * worker. The profile methods load work_ from the session format and payload limits and keep its
 * results in profiles_.
 */
#include "quorvel/sync/Sync.h"

#include "quorvel/message/ConnectionBuffer.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogLine.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

namespace QUORVEL {

namespace {

// This is the cycle limit for every single-profile builder; configTransferAutoLimits passes its
// own limits instead.
constexpr PicoTime kProfileLimitCycle = PicoTime::fromMicroseconds(400);

// Sample bits of the widest sample format of a mask (first match wins).
uint32_t maskSampleBits(uint64_t mask) {
    // The bit groups are tested from widest to narrowest, and the first hit returns.
    if (mask & (0x4000 | 0x1000)) return 64;
    if (mask & (0x2000 | 0x800)) return 32;
    if (mask & 0x400) return 24;
    if (mask & 0x200) return 16;
    if (mask & 0x100) return 8;
    if (mask & 0x20000) return 4;
    if (mask & 0x10000) return 1;
    return 0;
}

// Channels of the widest channel code of a mask.
uint32_t maskChannels(uint64_t mask) {
    // Unlike StreamFormat::channels, a mask with several channel bits gives its largest count.
    if (mask & 0x20) return 16;
    if (mask & 0x10) return 8;
    if (mask & 0x8) return 6;
    if (mask & 0x4) return 4;
    if (mask & 0x2) return 2;
    if (mask & 0x1) return 1;
    return 0;
}

// The lowest rate multiplier of a mask (1 ... 4096), 0 when none.
uint32_t maskLowestMultiplier(uint64_t mask) {
    // Scans upward from kMultiplierShift to bit 47, so the first hit is the smallest power of two.
    for (int bit = StreamFormat::kMultiplierShift; bit <= 47; ++bit)
        if (mask & (1ull << bit)) return 1u << (bit - StreamFormat::kMultiplierShift);
    return 0;
}

uint32_t readU32(const uint8_t* p) {
    // Little-endian read built from single bytes, independent of host byte order and alignment.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

// A target that was busy answers a try after its window closed, when the next
// request (often of the same code: the sink-format and latency queries come in
// pairs) may already wait: that answer must not stand for the next request's.
// The port stays (the driver's registrations name it), so the late answers are
// counted off.
Sync::Sync(VORPA::EthernetSocket* control, VORPA::UDPV6* second) : Connection(control), second_(second) {
    setSkipLateAnswers(true);
}

// Without a supplied socket, the object makes and owns a raw one; second_ points at the socket in
// both constructors, so later code uses second_ only.
Sync::Sync() : Connection(), ownedSecond_(std::make_unique<VORPA::UDPV6>()) {
    ownedSecond_->makeRaw();
    second_ = ownedSecond_.get();
    setSkipLateAnswers(true);
}

Sync::~Sync() {
    // The worker is stopped and joined before any member is destroyed.
    stopWorker();
}

bool Sync::startWorker() {
    std::lock_guard<std::mutex> lock(workerLock_);
    // A running worker, or a finished one not yet joined, blocks a second start; startStream joins
    // first for this reason.
    if (worker_.joinable()) return false;
    try {
        worker_ = std::thread([this] { runWorker(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// ---- State ----

bool Sync::changeState(SessionState from, SessionState to) {
    // Swaps from to to only when the state still equals from. Leaving Playing clears streamReady_,
    // and waiters and the worker are notified only when the swap happened.
    bool changed;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        SessionState expected = from;
        changed = state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
        if (changed && to != SessionState::Playing) streamReady_ = false;
    }
    if (changed) {
        stateSignal_.notify_all();
        wake();
    }
    return changed;
}

void Sync::enterState(SessionState to) {
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        SessionState current = state_.load(std::memory_order_acquire);
        // An unconditional store done as a compare-exchange loop under the lock; it notifies even
        // when the state was already to.
        while (!state_.compare_exchange_weak(current, to, std::memory_order_acq_rel)) {
        }
        if (to != SessionState::Playing) streamReady_ = false;
    }
    stateSignal_.notify_all();
    wake();
}

void Sync::notifyReady() {
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        // Set under stateLock_ so the predicate in connectWait can't miss it between its test and
        // its sleep.
        streamReady_ = true;
    }
    stateSignal_.notify_all();
}

int Sync::failStep(const char* step) {
    failedStep_.store(step, std::memory_order_relaxed);
    LogLine(3) << "stream start failed at " << step;
    // Returns 0 so callers can return it directly. The step name stays in failedStep_ until the
    // next connect or connectPre clears it.
    return 0;
}

void Sync::failHard() {
    // Only sets Stopped; joining the worker is left to stopWorker or startStream.
    enterState(SessionState::Stopped);
}

// ---- Set-up ----

int Sync::open(uint32_t thredMode, PicoTime infoPeriod, uint16_t interfaceIndex,
               const std::string& clientName, uint64_t sessionValue, uint32_t cpuSend, uint32_t cpuOtherFirst,
               uint32_t cpuOtherCount) {
    LogLine(6) << "Quorvel Sync Library ReleaseNo : " << kReleaseNo << " [" << interfaceIndex << "]";
    hostPhaseInvert_.store(0, std::memory_order_relaxed);
    thredMode_.store(thredMode, std::memory_order_relaxed);
    cpuSend_ = cpuSend;
    cpuOtherFirst_ = cpuOtherFirst;
    cpuOtherCount_ = cpuOtherCount;
    infoPeriod_ = infoPeriod;
    // The value 5 sets bits 1 and 4 but not 2. With it, querySynchroChannel won't demand mode 2
    // and opens the raw socket even without an answer.
    desiredMultiStream_ = 5;

    VORPA::IPAddress local;
    local.setScope(interfaceIndex);
    // If the open fails, 0 is returned before any later field is set.
    if (!Connection::open(local)) return 0;

    maximumPayload_ = 1432;
    maximumPackets_ = 10;
    clientName_ = clientName;
    sessionValue_ = sessionValue;
    // The session ends up Stopped, with the play and disconnect flags cleared.
    enterState(SessionState::Stopped);
    play_.store(0, std::memory_order_release);
    disconnectRequested_.store(0, std::memory_order_release);
    return 1;
}

bool Sync::exchange64(uint16_t command, uint64_t value, ConnectionBuffer& answer, PicoTime timeout) {
    ConnectionBuffer request = ConnectionBuffer::request64(*socket(), peer_, command, 0, value);
    // The answer is expected under code command + 1.
    return sendAck(request, peer_, static_cast<uint16_t>(command + 1), answer, timeout);
}

// The queries must succeed in this order, and the first failure returns 0 with its step recorded.
// latency is in and out: it carries the request into queryLatency and comes back as latency_ × 100
// microseconds.
int Sync::connect(const VORPA::IPAddress& peer, PicoTime& latency, bool nopBreak, uint32_t adapterMtu) {
    peer_ = peer;
    agreedLatency_.store(0, std::memory_order_relaxed);
    ConnectionBuffer answer(*socket());
    failedStep_.store(nullptr, std::memory_order_relaxed);
    if (nopBreak) {
        ConnectionBuffer request = ConnectionBuffer::request64(*socket(), peer_, SyncCode::NopBreak, 0, 0);
        // The break waits for the sink-format answer code, not its own code + 1.
        if (!sendAck(request, peer_, SyncCode::SinkFormatReq + 1, answer, times().answer))
            return failStep("NOP_BREAK");
    }
    if (!querySinkFormats()) return failStep("SINK_FORMAT_REQ");
    maxFrameBytes();
    minFrameBytes();
    if (!queryTargetInfo()) return failStep("TARGET_INFO_REQ");
    if (!queryLatency(latency)) return failStep("LATENCY_REQ");
    // Example: latency_ 25 gives 2500 microseconds.
    latency = PicoTime::fromMicroseconds(uint64_t{latency_} * 100);
    if (!querySynchroChannel()) return failStep("SYNCHRO_CHANNEL_REQ");
    queryDataSize(adapterMtu);
    peerDebug_ = peer_;
    // A copy of the peer address that uses the discovery port.
    peerDebug_.setHostPort(kDiscoveryPort);
    return 1;
}

// The first request, with value 0, returns a summary. One follow-up request is sent per group the
// summary names: the PCM bits, then LSB-first and MSB-first, each by its own bit. Any failed or
// empty answer returns false and leaves masks_ as it was.
bool Sync::querySinkFormats() {
    const PicoTime t = times().answer;
    ConnectionBuffer answer(*socket());
    if (!exchange64(SyncCode::SinkFormatReq, 0, answer, t) || answer.isEmpty()) return false;
    const uint64_t summary = answer.value64();
    if (summary == 0) return false;

    SinkFormatMasks masks;
    if (summary & StreamFormat::kPcmMask) {
        if (!exchange64(SyncCode::SinkFormatReq, summary & StreamFormat::kPcmMask, answer, t) ||
            answer.isEmpty())
            return false;
        masks.pcm = answer.value64();
    }
    if (summary & StreamFormat::kDsdMask) {
        if (summary & StreamFormat::kLsbFirst) {
            if (!exchange64(SyncCode::SinkFormatReq, StreamFormat::kLsbFirst, answer, t) || answer.isEmpty())
                return false;
            masks.dsdLsb = answer.value64();
        }
        if (summary & StreamFormat::kMsbFirst) {
            if (!exchange64(SyncCode::SinkFormatReq, StreamFormat::kMsbFirst, answer, t) || answer.isEmpty())
                return false;
            masks.dsdMsb = answer.value64();
        }
    }
    masks_ = masks;
    return masks.pcm != 0 || masks.dsdLsb != 0 || masks.dsdMsb != 0;
}

// The largest frame over the three masks, each taken as widest sample times most channels.
// Example: 24-bit and 8 channels give 24 bytes. PCM results under 8 bits are skipped, and DSD
// results floor, so 1-bit stereo gives 0.
uint32_t Sync::maxFrameBytes() const {
    struct Entry {
        const char* name;
        uint64_t mask;
        bool pcm;
    };
    const Entry entries[3] = {{"sinkSupportPCM=", masks_.pcm, true},
                              {"sinkSupportDSDlsb=", masks_.dsdLsb, false},
                              {"sinkSupportDSDmsb=", masks_.dsdMsb, false}};
    uint32_t best = 0;
    for (const Entry& e : entries) {
        if (e.mask == 0) continue;
        const uint32_t bits = maskSampleBits(e.mask), channels = maskChannels(e.mask);
        if (e.pcm && bits * channels < 8) continue;
        const uint32_t bytes = bits * channels / 8;
        LogLine(6) << e.name << e.mask << " si=" << bytes;
        best = std::max(best, bytes);
    }
    return best;
}

// The smallest nonzero bytes per frame times the lowest multiplier; the result stays ~0u when no
// mask yields a value. Example: 1-bit, 2 channels, × 64 gives 16.
uint32_t Sync::minFrameBytes() const {
    struct Entry {
        const char* name;
        uint64_t mask;
    };
    const Entry entries[3] = {{"sinkSupportPCM=", masks_.pcm},
                              {"sinkSupportDSDlsb=", masks_.dsdLsb},
                              {"sinkSupportDSDmsb=", masks_.dsdMsb}};
    uint32_t best = ~0u;
    for (const Entry& e : entries) {
        if (e.mask == 0) continue;
        const uint64_t value =
            uint64_t{maskSampleBits(e.mask)} * maskChannels(e.mask) * maskLowestMultiplier(e.mask) / 8;
        LogLine(6) << e.name << e.mask << " si=" << value;
        if (value != 0 && value < best) best = static_cast<uint32_t>(value);
    }
    return best;
}

// Uses masks_ through the frame sizes, so it must run after querySinkFormats. An empty answer
// still succeeds and passes zeros.
bool Sync::queryTargetInfo() {
    ConnectionBuffer answer(*socket());
    if (!exchange64(SyncCode::TargetInfoReq, sessionFormat_, answer, times().answer)) return false;
    uint16_t minimum = 0, maximum = 0, flags = 0;
    if (!answer.isEmpty()) {
        minimum = answer.param(0);
        maximum = answer.param(1);
        flags = answer.param(2);
    }
    work_.setTargetInfo(minimum, maximum, flags, minFrameBytes(), maxFrameBytes());
    return true;
}

// A first query with value 0 reads the target's values. A nonzero request, in 100-microsecond
// units, is sent as a second query and its answer wins. Example: 5 ms is 5000 µs, so the request
// is 50.
bool Sync::queryLatency(PicoTime latency) {
    const PicoTime t = times().answer;
    ConnectionBuffer answer(*socket());
    if (!exchange64(SyncCode::LatencyReq, 0, answer, t) || answer.isEmpty()) return false;
    hardwareLatency_ = answer.param(1);
    maximumLatency_ = answer.param(2);
    const uint16_t first = answer.param(0);
    const uint16_t requested = static_cast<uint16_t>(latency.value() / 1000000 / 100);
    if (requested != 0) {
        if (!exchange64(SyncCode::LatencyReq, requested, answer, t) || answer.isEmpty()) return false;
        latency_ = answer.param(0);
        LogLine(6) << "LATENCY_REQ hw=" << uint32_t{hardwareLatency_} * 100
                   << "us request=" << uint32_t{requested} * 100 << "us latency=" << uint32_t{latency_} * 100
                   << "us";
    } else {
        latency_ = first;
        LogLine(6) << "LATENCY_REQ hw=" << uint32_t{hardwareLatency_} * 100
                   << "us latency=" << uint32_t{latency_} * 100 << "us";
    }
    return true;
}

bool Sync::querySynchroChannel() {
    ConnectionBuffer request = ConnectionBuffer::request(*socket(), peer_, SyncCode::SynchroChannelReq);
    ConnectionBuffer answer(*socket());
    if (!sendAck(request, peer_, SyncCode::SynchroChannelReq + 1, answer, times().answer)) return false;
    const bool answered = !answer.isEmpty();
    const uint16_t capability = answered ? answer.param(0) : 0;
    bool mode2Offered = false, rawOffered = false;
    // The capability bits are read only when mode 2 or raw is desired, and the raw bit only when
    // raw is desired.
    if (answered && (desiredMultiStream_ & (2 | 4)) != 0) {
        mode2Offered = (capability & 2) != 0;
        if (desiredMultiStream_ & 4) rawOffered = (capability & 4) != 0;
    }
    targetMultiStream_ = capability;
    // With a desired mode, the raw socket opens on the peer's scope when the target answered or
    // the desire is 5. Raw is then dropped unless it is desired and the open worked. A wanted mode
    // 2 the target lacks, or no answer with a desire other than 5, stops the session.
    if (desiredMultiStream_ != 0) {
        if (answered || desiredMultiStream_ == 5) {
            const bool opened = second_ != nullptr && second_->openRaw(static_cast<uint16_t>(peer_.scope()));
            if ((desiredMultiStream_ & 4) == 0 || !opened) rawOffered = false;
            if ((desiredMultiStream_ & 2) != 0 && !mode2Offered) {
                LogLine(3) << "can not support target MS mode2";
                failHard();
                return false;
            }
        } else {
            LogLine(3) << "can not support target MS mode";
            failHard();
            return false;
        }
    }
    // The modes are chosen in this order: off without an answer or a desire, raw unless
    // ThredBit::NoRaw, then mode 2, else mode 1.
    if (!answered || desiredMultiStream_ == 0)
        multiStreamMode_ = MultiStreamOff;
    else if (rawOffered && (thredMode() & ThredBit::NoRaw) == 0)
        multiStreamMode_ = MultiStreamRaw;
    else if (mode2Offered)
        multiStreamMode_ = MultiStreamMode2;
    else
        multiStreamMode_ = MultiStreamMode1;
    LogLine(6) << "SYNCHRO_CHANNEL_REQ msa=" << capability;
    return true;
}

// Reserves header room per mode; the default mode rounds down to a multiple of 8. Example: MTU
// 1500 gives 1432 by default, 1451 in mode 1 and 1498 raw, each capped at kMaxPayload.
uint16_t Sync::payloadLimit(uint32_t mtu, uint32_t mode) {
    uint32_t limit;
    switch (mode) {
    case MultiStreamMode1:
        limit = mtu > 49 ? mtu - 49 : 0;
        break;
    case MultiStreamMode2:
        limit = mtu > 50 ? mtu - 50 : 0;
        break;
    case MultiStreamRaw:
        limit = mtu > 2 ? mtu - 2 : 0;
        break;
    default:
        limit = mtu > 64 ? (mtu - 64) & ~7u : 0;
        break;
    }
    return static_cast<uint16_t>(std::min<uint32_t>(limit, kMaxPayload));
}

void Sync::queryDataSize(uint32_t adapterMtu) {
    // An adapter with a smaller MTU bounds every candidate, the default included.
    const auto bounded = [adapterMtu](uint32_t mtu) {
        return adapterMtu != 0 && adapterMtu < mtu ? adapterMtu : mtu;
    };
    // These defaults leave a usable kDefaultMtu, bounded by the adapter, when the answer is
    // missing or empty.
    targetByteLimit_ = 15000;
    minimumMtu_ = kDefaultMtu;
    requestedMtu_ = kDefaultMtu;
    maximumMtu_ = 0;
    mtu_ = bounded(kDefaultMtu);

    ConnectionBuffer request = ConnectionBuffer::request(*socket(), peer_, SyncCode::DatasizeReq);
    ConnectionBuffer answer(*socket());
    const bool answered =
        sendAck(request, peer_, SyncCode::DatasizeReq + 1, answer, times().answer) && !answer.isEmpty();
    if (answered) {
        minimumMtu_ = answer.param(0);
        targetByteLimit_ = answer.param(1);
        requestedMtu_ = answer.param(2);
        // maximumMtu_ is set only from an answer with at least 8 payload bytes, read from bytes 4
        // to 7.
        if (answer.payloadSize() >= 8) maximumMtu_ = readU32(answer.payload() + 4);

        if ((thredMode() & ThredBit::NoMtuRaise) == 0 &&
            (requestedMtu_ > kDefaultMtu || maximumMtu_ > kDefaultMtu) && adapterMtu > kDefaultMtu) {
            // A datagram's total must fit the 16-bit length word as well.
            const uint32_t ceiling = std::min<uint32_t>(adapterMtu, 0xFFFF);
            // The larger of max and requested is probed first. If that probe zeroes the candidate,
            // requested alone is tried. Example: max 9000, req 4000, adapter 9000: probe 9000,
            // then 4000.
            uint32_t candidate = std::min<uint32_t>(std::max<uint32_t>(maximumMtu_, requestedMtu_), ceiling);
            if (candidate > kDefaultMtu) {
                probeDataSize(candidate);
                if (candidate == 0) {
                    candidate = std::min<uint32_t>(requestedMtu_, ceiling);
                    if (candidate > kDefaultMtu)
                        probeDataSize(candidate);
                    else
                        candidate = 0;
                }
                if (candidate != 0) mtu_ = candidate;
            }
        }
        LogLine(6) << "DATASIZE_REQ smtu=" << mtu_ << " amtu=" << adapterMtu << " min=" << minimumMtu_
                   << " req=" << requestedMtu_ << " max=" << maximumMtu_;
    }
    maximumPayload_ = payloadLimit(mtu_, multiStreamMode_);
    // 0xFFFF passes through unchanged. Example: 15000 / 1500 gives 10 packets.
    maximumPackets_ = targetByteLimit_ == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(targetByteLimit_ / mtu_);
}

// Sends a DatasizeReq of candidate − 48 bytes, filled after the header with pseudo-random bytes.
// The candidate is kept only if param 3 echoes the 16-bit byte sum and, when 4 or more payload
// bytes come back, the first four hold the size. An out-of-range candidate becomes 0 and returns
// true; a send failure sets 0 and returns false.
bool Sync::probeDataSize(uint32_t& candidate) {
    if (candidate <= 48 + kMessageHeaderSize || candidate > 0xFFFF + 48) {
        candidate = 0;
        return true;
    }
    const uint32_t size = candidate - 48;
    ConnectionBuffer request(*socket(), peer_);
    request.setTotalSize(size);
    request.setHeader(SyncCode::DatasizeReq, 0, 0, 0, 0, 0);
    uint8_t* bytes = request.transport().data + request.transport().offset;
    std::minstd_rand random(static_cast<uint32_t>(PicoTime::now().value()));
    uint16_t sum = 0;
    for (uint32_t i = kMessageHeaderSize; i < size; ++i) {
        // Uses bits 7 to 14 of each draw; the generator is seeded from the clock so each probe
        // differs.
        bytes[i] = static_cast<uint8_t>(random() >> 7);
        // The sum wraps at 16 bits to match the echoed parameter.
        sum = static_cast<uint16_t>(sum + bytes[i]);
    }
    request.finish();
    ConnectionBuffer answer(*socket());
    if (!sendAck(request, peer_, SyncCode::DatasizeReq + 1, answer, times().answer)) {
        candidate = 0;
        return false;
    }
    const bool kept = !answer.isEmpty() && answer.param(3) == sum &&
                      (answer.payloadSize() < 4 || readU32(answer.payload()) == size);
    if (!kept) candidate = 0;
    return true;
}

// When latency_ covers fewer than 8 cycles, it is raised to 8 cycles in 100-microsecond units,
// capped at maximumLatency_. Example: 10 (1000 µs) with a 250 µs cycle gives 4 < 8, so min(max,
// 20). A cycle under 1 µs keeps latency_.
uint16_t Sync::streamLatency(PicoTime cycle) const {
    const uint64_t cycleUs = cycle.value() / 1000000;
    if (cycleUs != 0 && uint64_t{latency_} * 100 / cycleUs < 8)
        return static_cast<uint16_t>(std::min<uint64_t>(maximumLatency_, cycleUs * 8 / 100));
    return latency_;
}

int Sync::connectPre() {
    const uint16_t latency = streamLatency();
    if (latency != latency_)
        LogLine(6) << "latency change " << uint32_t{latency_} * 100 << "us to " << uint32_t{latency} * 100
                   << "us";
    agreedLatency_.store(0, std::memory_order_relaxed);
    StreamFormat marker(sessionFormat_);
    marker.connectMarker(latency);

    ConnectionBuffer answer(*socket());
    failedStep_.store(nullptr, std::memory_order_relaxed);
    // The marker word carries the session format with its PCM field replaced and the latency
    // stored.
    if (!exchange64(SyncCode::ConnectPreReq, marker.value(), answer, times().streamOpen)) {
        LogLine(3) << "wth CR send err";
        // A failed send also forces Stopped before returning 0.
        enterState(SessionState::Stopped);
        return failStep("CONNECTPRE_REQ");
    }
    // An empty answer accepts the requested latency and skips the client name.
    if (answer.isEmpty()) {
        agreedLatency_.store(latency, std::memory_order_relaxed);
        return 1;
    }
    agreedLatency_.store(answer.param(1), std::memory_order_relaxed);
    LogLine(6) << "CONNECTPRE_REQ latency=" << uint32_t{answer.param(1)} * 100 << "us";

    ConnectionBuffer name(*socket(), peer_);
    name.setHeader64(SyncCode::ClientNameReq, 1, sessionValue_);
    // The name is cut to kMaxPayload bytes.
    const size_t n = std::min<size_t>(clientName_.size(), kMaxPayload);
    name.setPayloadSize(static_cast<uint32_t>(n));
    if (n != 0) std::memcpy(name.payload(), clientName_.data(), n);
    name.finish();
    ConnectionBuffer nameAnswer(*socket());
    if (!sendAck(name, peer_, SyncCode::ClientNameReq + 1, nameAnswer, times().answer))
        return failStep("CLIENT_NAME_REQ");
    return 1;
}

bool Sync::startStream() {
    // Any previous worker is stopped and joined first, so startWorker finds no leftover thread; an
    // invalid format then leaves the state Stopped.
    enterState(SessionState::Stopped);
    {
        std::lock_guard<std::mutex> lock(workerLock_);
        if (worker_.joinable()) worker_.join();
    }
    if (!StreamFormat(sessionFormat_).isValid()) {
        LogLine(3) << "sinkConfig invalid";
        return false;
    }
    play_.store(0, std::memory_order_release);
    disconnectRequested_.store(0, std::memory_order_release);
    // Connecting is set before the thread starts, so a connectWait called right after finds it.
    enterState(SessionState::Connecting);
    if (!startWorker()) {
        LogLine(3) << "Sync Worker Start Error";
        stopWorker();
        return false;
    }
    return true;
}

bool Sync::connectWait() {
    const SessionState s = state();
    if (s != SessionState::Connecting && s != SessionState::Playing) {
        LogLine(6) << "connectWait error";
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(syncTimes_.connectWait.value() / 1000);
    bool released;
    {
        std::unique_lock<std::mutex> lock(stateLock_);
        // Released once the worker has its first cycle out, or left connecting.
        released = stateSignal_.wait_until(lock, deadline, [this] {
            const SessionState now = state_.load(std::memory_order_acquire);
            return now != SessionState::Connecting && (now != SessionState::Playing || streamReady_);
        });
    }
    LogLine(6) << (released ? "connectWait notimeout" : "connectWait timeout");
    const SessionState after = state();
    LogLine(6) << "connectWait " << static_cast<int32_t>(after);
    // The result depends only on the final state, so a timeout while Playing but not yet ready
    // still returns true.
    return after == SessionState::Playing;
}

void Sync::requestDisconnect() {
    // Only a playing session moves on: a worker that has just stopped keeps its Stopped.
    if (changeState(SessionState::Playing, SessionState::Disconnecting)) {
        // The flag is set only after a successful change, so disconnectWait refuses when no
        // disconnect began.
        disconnectRequested_.store(1, std::memory_order_release);
        LogLine(6) << "discone flgset";
    }
}

bool Sync::disconnectWait() {
    if (disconnectRequested_.load(std::memory_order_acquire) == 0) {
        LogLine(6) << "discone wait cancel";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(workerLock_);
        // Blocks until runWorker returns.
        if (worker_.joinable()) worker_.join();
    }
    LogLine(6) << "discone done";
    return true;
}

void Sync::stopWorker() {
    enterState(SessionState::Stopped);
    play_.store(0, std::memory_order_release);
    {
        // The worker sees Stopped within a cycle or a wait slice and ends.
        std::lock_guard<std::mutex> lock(workerLock_);
        if (worker_.joinable()) worker_.join();
    }
    // Closed only after the join, so no thread still waits on it.
    if (ownsSocket()) close();
}

void Sync::setPlaying() {
    play_.store(1, std::memory_order_release);
    LogLine(6) << "play " << static_cast<uint32_t>(state());
}

void Sync::clearPlaying() {
    play_.store(0, std::memory_order_release);
    LogLine(6) << "stop " << static_cast<uint32_t>(state());
}

PicoTime Sync::totalLatency() const {
    // Hardware plus agreed latency in 100-microsecond units, times 1e8 to give picoseconds, with
    // the lowest bit set. Example: 3 + 20 gives 2,300,000,001.
    return PicoTime::fromRaw(((uint64_t{hardwareLatency_} + latency_) * 100000000ull) | 1u);
}

// ---- Formats ----

bool Sync::sinkSupports(uint64_t format) const {
    return sinkSupportsFormat(format, masks_);
}

bool Sync::selectDsdConversion(uint64_t hostFormat) {
    DsdConversion out;
    // On refusal, the kernel and both formats keep their current values.
    if (!QUORVEL::selectDsdConversion(hostFormat, masks_, out)) return false;
    copyKernel_ = out.kernel;
    hostFormat_ = out.hostFormat;
    sessionFormat_ = out.sessionFormat;
    return true;
}

void Sync::setFormats(uint64_t hostFormat, uint64_t sessionFormat) {
    hostFormat_ = hostFormat;
    sessionFormat_ = sessionFormat;
}

void Sync::setSinkMasks(const SinkFormatMasks& masks) {
    masks_ = masks;
}

// ---- Transfer profiles ----

void Sync::prepareWorkProfile(PicoTime limitCycle) {
    // Every profile builder starts here, so work_ reflects the current session format and payload
    // limits.
    work_.setInputs(StreamFormat(sessionFormat_), limitCycle, maximumPayload_, maximumPackets_);
}

void Sync::storeProfile() {
    // The profile list is replaced by work_'s result as its only entry.
    profiles_[0] = work_.toEntry();
    profileCount_ = 1;
}

bool Sync::storeIf(bool ok) {
    // A failed fit keeps the profiles stored earlier.
    if (ok) storeProfile();
    return ok;
}

bool Sync::fitCycleProfile(PicoTime cycle) {
    prepareWorkProfile(kProfileLimitCycle);
    return storeIf(work_.fitCycle(cycle));
}

bool Sync::fromCycleProfile(PicoTime cycle, uint32_t packetLimit) {
    prepareWorkProfile(kProfileLimitCycle);
    PicoTime c = cycle;
    return storeIf(work_.fromCycle(c, packetLimit));
}

bool Sync::fitCycleEvenProfile(PicoTime cycle) {
    prepareWorkProfile(kProfileLimitCycle);
    return storeIf(work_.fitCycleEven(cycle));
}

bool Sync::fromCycleEvenProfile(PicoTime cycle, uint32_t packetLimit) {
    prepareWorkProfile(kProfileLimitCycle);
    return storeIf(work_.fromCycleEven(cycle, packetLimit));
}

bool Sync::fixCycleProfile(PicoTime fixedCycle, PicoTime cycle, uint32_t packetLimit) {
    prepareWorkProfile(kProfileLimitCycle);
    return storeIf(work_.fixCycle(fixedCycle, cycle, packetLimit));
}

bool Sync::fromMaxPacketProfile(PicoTime limitCycle) {
    prepareWorkProfile(limitCycle);
    return storeIf(work_.fromMaxPacket());
}

// Builds two profiles: the first from limitCycle and startCycle, the second with fragment set,
// fragmentLimitCycle and a default PicoTime. Both are stored even when a build fails. fragment is
// reset afterward, and true means both builds succeeded.
bool Sync::configTransferAutoLimits(PicoTime limitCycle, PicoTime startCycle, PicoTime fragmentLimitCycle) {
    LogLine(6) << "configTransferAuto "
               << " limit" << limitCycle.toMicroseconds() << " maxPacketSize" << maximumPayload_
               << " maxPacketCount" << maximumPackets_;
    prepareWorkProfile(limitCycle);
    const bool first = configTransferAuto(work_, startCycle);
    profiles_[0] = work_.toEntry();
    prepareWorkProfile(fragmentLimitCycle);
    work_.fragment = 1;
    const bool second = configTransferAuto(work_, PicoTime());
    profiles_[1] = work_.toEntry();
    work_.fragment = 0;
    profileCount_ = 2;
    LogLine(6) << "configTransferAuto done";
    return first && second;
}

uint32_t Sync::firstProfileBytesPerPacket() const {
    const ProfileEntry& p = profiles_[0];
    if (p.fixedBytesPerPacket != 0) return p.fixedBytesPerPacket;
    // framesPerPacket holds its frame count above bit 14; a nonzero fixed size overrides it.
    // Example: 3 << 14 with 8-byte frames gives 24 bytes.
    return StreamFormat(sessionFormat_).frameBytes() * (p.framesPerPacket >> 14);
}

} // namespace QUORVEL
