// start and stop of the stream, and the play thread between them.

#include "driver/AsioQuorvel.h"

#include "platform/threads.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/sync/TransferProfile.h"
#include "vorpa/LogLine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kDsdRateLimit = 1536000;
constexpr uint64_t kDsdMsbWord = 0x2A10000; // DSD, MSB first, big-endian words, 32-bit containers
constexpr uint64_t kDsdLsbWord = 0x2510000; // DSD, LSB first, little-endian words, 32-bit containers
// Affinity masks are pointer-sized: 64 cores, 32 on the 32-bit build.
constexpr uint32_t kMaskBits = sizeof(void*) * 8;

uint64_t coreBit(int64_t core) {
    return core >= 0 && core < kMaskBits ? uint64_t{1} << core : 0;
}

uint64_t coreRange(int32_t first, int32_t count) {
    uint64_t mask = 0;
    for (int64_t c = first; c < int64_t{first} + count; ++c)
        mask |= coreBit(c);
    return mask;
}

// The channel code of the format word for a created channel count; 0 for a count it has none for.
uint64_t channelCode(uint32_t channels) {
    switch (channels) {
    case 1:
        return 0x1;
    case 2:
        return 0x2;
    case 4:
        return 0x4;
    case 6:
        return 0x8;
    case 8:
        return 0x10;
    default:
        return 0;
    }
}

std::string sixDecimals(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

} // namespace

bool AsioQuorvel::dsdStream(uint32_t rate) const {
    return dsdMode_ || rate > kDsdRateLimit;
}

bool AsioQuorvel::chooseProfile(uint32_t ringFactor, uint64_t hostFormat) {
    const DriverSettings& s = settings_;
    QUORVEL::Sync& q = session_;
    if (s.targetProfileLimitTime.value() != 0) {
        LogLine(6) << "configTransfer profile";
        q.configTransferAutoLimits(s.targetProfileLimitTime, PicoTime(), s.cycleTime);
        if (q.profile(0).cycle.value() >= PicoTime::kPerMillisecond)
            q.setThredMode(s.thredMode &
                           ~uint32_t{QUORVEL::ThredBit::NoSleep4Core | QUORVEL::ThredBit::NoSleepForce});
        return true;
    }
    if (s.flexFixAsio) {
        // The cycle follows the host buffer: one host buffer's bytes per cycle.
        const QUORVEL::StreamFormat f(hostFormat);
        const uint64_t b = dsdStream() ? uint64_t{bytesPerHalf_} * 8 * f.channels() / 8
                                       : uint64_t{f.bitsPerSample()} * f.channels() *
                                             (bytesPerHalf_ / hostBytesPerSample_) / 8;
        const uint64_t bytes = b * ringFactor;
        q.prepareWorkProfile(PicoTime());
        const bool ok = bytes <= UINT32_MAX && q.workProfile().fromBytes(static_cast<uint32_t>(bytes));
        if (!ok) {
            LogLine(3) << "error configTransfer VarASIO";
            return false;
        }
        q.storeProfile();
        LogLine(6) << "configTransfer VarASIO " << q.firstProfileBytesPerPacket() << "x"
                   << uint32_t{q.profile(0).packetsPerCycle};
        return true;
    }
    if (!s.flexEnable && !s.fragmentOptimize) {
        LogLine(6) << "configTransfer Fix";
        if (q.fromCycleProfile(s.cycleTime, s.fragment)) return true;
        LogLine(3) << "error configTransfer Fix";
        return false;
    }
    if (s.flexEnable && s.flexMax) {
        LogLine(6) << "configTransfer VarMax";
        q.fromMaxPacketProfile(s.cycleTime);
        return true;
    }
    if (s.flexEnable && !s.flexRandom && !s.fragmentOptimize) {
        LogLine(6) << "configTransfer Var";
        if (q.fromCycleEvenProfile(s.cycleTime, s.fragment)) return true;
        LogLine(3) << "error configTransfer Var";
        return false;
    }
    if (s.flexEnable && s.flexRandom) {
        LogLine(6) << "configTransfer Random";
        if (s.cycleMinTime.value() >= PicoTime::kPerMicrosecond &&
            q.fixCycleProfile(s.cycleMinTime, s.cycleTime, s.fragment))
            return true;
        LogLine(3) << "error configTransfer Var";
        return false;
    }
    if (!s.flexEnable) {
        LogLine(6) << "configTransfer FixAuto";
        if (q.fitCycleProfile(s.cycleTime)) return true;
        LogLine(3) << "error configTransfer FixAuto";
        return false;
    }
    LogLine(6) << "configTransfer VarAuto";
    if (q.fitCycleEvenProfile(s.cycleTime)) return true;
    LogLine(3) << "error configTransfer VarAuto";
    return false;
}

ASIOError AsioQuorvel::start() {
    LogLine(6) << "start";
    const DriverSettings& s = settings_;
    // A stream still running is stopped first: its threads read the buffers,
    // the ring and the profile that start sets up again.
    if (running_.load(std::memory_order_acquire) || session_.hasBufferThread()) stop();
    // One play-thread object: a thread of an earlier start is finished first.
    if (playThread_.joinable()) playThread_.join();

    // Buffers made for another sample format are never streamed from: the
    // host writes what getChannelInfo now says into halves of the old size.
    if (!buffersFitFormat()) {
        LogLine(3) << "start error: the buffers were created for another sample format";
        setErrorText("the sample format changed since the buffers were created: create them again");
        return ASE_NotPresent;
    }

    QUORVEL::StreamFormat word;
    if (!word.setRate(currentRate_) || word.rate() == 0) {
        LogLine(3) << "speed error " << currentRate_;
        return ASE_NotPresent;
    }
    LogLine(6) << "start SPEED=" << word.rate();

    const uint64_t channels = channelCode(createdChannels_);
    if (channels == 0) {
        LogLine(3) << "ch error " << createdChannels_;
        return ASE_NotPresent;
    }

    const bool dsd = dsdStream();
    uint64_t hostFormat;
    if (dsd) {
        hostFormat = word.value() | channels | (s.dsdMsb ? kDsdMsbWord : kDsdLsbWord);
        if (!session_.selectDsdConversion(hostFormat)) {
            LogLine(3) << (s.dsdMsb ? "fmt error DSDLSB" : "fmt error DSDMSB");
            return ASE_NotPresent;
        }
    } else {
        hostFormat = word.value() | channels | sinkSampleFormat_;
        if (!session_.selectDsdConversion(hostFormat)) {
            LogLine(3) << "fmt error PCM";
            return ASE_NotPresent;
        }
    }

    // Both halves muted, so the first blocks carry silence.
    const uint8_t mute = dsd ? QUORVEL::StreamFormat(hostFormat).silenceByte() : 0;
    for (uint32_t c = 0; c < createdChannels_; ++c)
        if (channelBuffers_[c]) std::memset(channelBuffers_[c].get(), mute, size_t{bytesPerHalf_} * 2);

    // Ring factor: with ASIOBufferMulti the ring grows with the rate multiple.
    const uint32_t factor = ringFactor(word.rate(), dsd);
    ringFactor_ = factor;

    if (!chooseProfile(factor, hostFormat)) return ASE_NotPresent;

    const QUORVEL::ProfileEntry& p = session_.profile(0);
    const uint64_t cycleUs = p.cycle.toMicroseconds();
    const uint64_t secondUs = p.secondCycle.toMicroseconds();
    const double cycleRate = cycleUs == 0 ? 0.0
                             : p.kind == QUORVEL::ProfileKind::SinkCycle
                                 ? static_cast<double>(1000000 / cycleUs)
                                 : 1000000.0 / static_cast<double>(cycleUs);
    const double secondRate = secondUs == 0 ? 0.0 : 1000000.0 / static_cast<double>(secondUs);
    const uint32_t packetBytes = session_.firstProfileBytesPerPacket();
    LogLine(6) << "start cycle=" << cycleUs << "usec " << sixDecimals(cycleRate) << "Hz size=" << packetBytes
               << " cycleMin=" << secondUs << "usec " << sixDecimals(secondRate) << "Hz"
               << " " << packetBytes << "x" << uint32_t{p.packetsPerCycle} << "ppc";

    if (callbacks_.load(std::memory_order_acquire) == nullptr) {
        LogLine(3) << "error callbacks";
        return ASE_NotPresent;
    }

    samplePosition_.store(0, std::memory_order_relaxed);
    currentHalf_ = 0;
    running_.store(true, std::memory_order_release);

    const uint64_t framesPerBlock = dsd ? bytesPerHalf_ / 4 : bytesPerHalf_ / hostBytesPerSample_;
    const uint32_t blocks = ringBlocks(factor * s.syncBufferCount, framesPerBlock, word.rate(), dsd);
    if (blocks != factor * s.syncBufferCount)
        LogLine(6) << "SyncBufferCount " << factor * s.syncBufferCount << " raised to " << blocks
                   << " blocks (" << kMinimumRingReserveUs / 1000 << " ms of audio)";
    session_.configure(framesPerBlock, blocks, 0);
    session_.setHostPhaseInvert(s.phaseInvert ? 1 : 0);
    if (!preparePacking()) {
        LogLine(3) << "fmt error PCM";
        return ASE_NotPresent;
    }

    if (session_.connectPre() == 0) {
        LogLine(3) << "connectPrepare error";
        return ASE_NotPresent;
    }

    if (s.wantsProcessControl()) {
        // The process's cores are only widened: by the send core and the
        // CpuOther range. Linux keeps the mask per thread, so every thread of
        // the process gets the widened mask.
        uint64_t add = 0;
        if (s.cpuSendSet()) add |= coreBit(s.cpuSend);
        if (s.cpuOtherSet() && s.cpuOtherCount > 0) add |= coreRange(s.cpuOtherFirst, s.cpuOtherCount);
        for (platform::ThreadId id : platform::processThreadIds()) {
            uint64_t mask = 0;
            if (platform::threadAffinityMask(id, mask) && (mask | add) != mask)
                platform::setThreadAffinityMask(id, mask | add);
        }
    }
    if ((s.thredMode & DriverSettings::kThredProcessControl) != 0 && s.cpuOtherSet()) {
        const uint64_t m = s.cpuOtherCount == 0 ? ~uint64_t{0} : coreRange(s.cpuOtherFirst, s.cpuOtherCount);
        pinHostThreads(m);
    }

    if (!session_.startBufferWorker()) {
        LogLine(3) << "connect error";
        return ASE_NotPresent;
    }

    startTime_ = PicoTime::now();
    playThread_ = std::thread([this] { playThread(); });
    // From here the host waits for buffer switches: a stream that ends
    // without its stop is told to it.
    session_.watch();
    LogLine(6) << "start done";
    return ASE_OK;
}

void AsioQuorvel::pinHostThreads(uint64_t mask) {
    const std::vector<platform::ThreadId> threads = platform::processThreadIds();
    if (threads.empty()) {
        LogLine(4) << "CreateToolhelp Error ";
        return;
    }
    for (platform::ThreadId id : threads) {
        uint64_t previous = 0;
        if (!platform::threadAffinityMask(id, previous)) {
            LogLine(4) << "THREAD ID " << id << " Open Error";
            continue;
        }
        if (!platform::setThreadAffinityMask(id, mask)) {
            LogLine(4) << "THREAD ID " << id << " Affinity Change Error";
            continue;
        }
        // The first mask saved for a thread is its own: a later start (after
        // a failed one) must not replace it by the pinned mask.
        savedAffinities_.emplace(static_cast<uint32_t>(id), previous);
        LogLine(6) << "THREAD ID " << id << " Affinity Change";
    }
}

void AsioQuorvel::restoreHostThreads() {
    if (savedAffinities_.empty()) return;
    const std::vector<platform::ThreadId> threads = platform::processThreadIds();
    if (threads.empty()) {
        LogLine(4) << "CreateToolhelp Error ";
        return;
    }
    for (platform::ThreadId id : threads) {
        const auto saved = savedAffinities_.find(static_cast<uint32_t>(id));
        if (saved == savedAffinities_.end()) continue;
        if (!platform::setThreadAffinityMask(id, saved->second))
            LogLine(4) << "THREAD ID " << id << " Affinity Revert Error";
        else
            LogLine(6) << "THREAD ID " << id << " Affinity Revert";
    }
    savedAffinities_.clear();
}

ASIOError AsioQuorvel::stop() {
    running_.store(false, std::memory_order_release);
    // The end that follows is the host's own.
    session_.unwatch();
    LogLine(6) << "stop";
    // A reset request under way on the notifier's thread ends before the
    // host hears that the stream stopped: no call to the host after this.
    session_.notifier.cancelRun(
        [] { LogLine(6) << "stop waits for the host's answer to the reset request"; });
    if (playThread_.joinable()) playThread_.join();
    session_.pre_disconnect();
    session_.disconnect();
    restoreHostThreads();
    return ASE_OK;
}

void AsioQuorvel::playThread() {
    const QUORVEL::SessionState before = session_.state();
    if (before != QUORVEL::SessionState::Connecting && before != QUORVEL::SessionState::Playing) {
        session_.connectWait(); // logs "connectWait error"
        return;
    }
    session_.connectWait();
    const QUORVEL::SessionState now = session_.state();
    if (now != QUORVEL::SessionState::Connecting && now != QUORVEL::SessionState::Playing &&
        now != QUORVEL::SessionState::Disconnecting) {
        LogLine(6) << "is_connect error";
        return;
    }
    const uint64_t elapsed = PicoTime::subtract(PicoTime::now(), startTime_).toMilliseconds();
    const uint64_t target = settings_.startDelay / 1000 + 10;
    if (elapsed < target) {
        LogLine(6) << "start delay " << elapsed << "ms sleep " << (target - elapsed) << "ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(target - elapsed));
    } else {
        LogLine(6) << "start delay " << elapsed << "ms";
    }
    session_.play();
}

void AsioQuorvel::askHostReset(const HostNotifier::Run& run) {
    ASIOCallbacks* callbacks = callbacks_.load(std::memory_order_acquire);
    // A host that stopped or disposed meanwhile ended the stream itself.
    if (!running_.load(std::memory_order_acquire) || callbacks == nullptr) return;
    // The host may free its callbacks (dispose) and this object (release)
    // from inside the question: the function is kept, and afterwards only
    // the run is asked whether the stream was ended meanwhile.
    const auto message = callbacks->asioMessage;
    if (message == nullptr || message(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 0) {
        if (!run.cancelled())
            LogLine(3)
                << "stream ended without stop: the host takes no reset request, its buffer switches stop";
        return;
    }
    if (run.cancelled()) return; // the host ended the stream while asked: nothing more to tell
    LogLine(3) << "stream ended without stop: reset request to the host";
    // The last use of the object: the host may release it from inside.
    message(kAsioResetRequest, 0, nullptr, nullptr);
}

uint32_t AsioQuorvel::ringFactor(uint32_t rate, bool dsd) const {
    if (!settings_.asioBufferMulti) return 1;
    const uint32_t base = rate % 44100 == 0 ? 44100 : 48000;
    const uint32_t factor = dsd ? rate / (base * 64) * 2 : rate / base;
    return factor < 1 ? 1 : factor;
}

uint32_t AsioQuorvel::ringBlocks(uint32_t configured, uint64_t framesPerBlock, uint32_t rate, bool dsd) {
    // A DSD block counts 32-bit words per channel: 32 samples each.
    const uint64_t samples = dsd ? framesPerBlock * 32 : framesPerBlock;
    if (samples == 0 || rate == 0) return configured;
    const uint64_t wanted =
        (uint64_t{rate} * kMinimumRingReserveUs + samples * 1000000 - 1) / (samples * 1000000);
    constexpr uint64_t kMostBlocks = 4096;
    return static_cast<uint32_t>(std::max<uint64_t>(configured, std::min(wanted, kMostBlocks)));
}
