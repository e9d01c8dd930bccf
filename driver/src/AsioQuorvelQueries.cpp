// The host's questions, the buffer set-up and the future extensions.

#include "driver/AsioQuorvel.h"

#include "quorvel/sync/StreamFormat.h"
#include "vorpa/LogLine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {

// DSD buffer sizes are the PCM settings multiplied by this. For example, a preferred 512 is
// reported as 16384.
constexpr uint32_t kDsdBufferFactor = 32;
// canSampleRate builds a DSD StreamFormat from this word instead of from the sink's PCM format.
constexpr uint64_t kDsdWord = 0x10000;
constexpr uint32_t kTimeRecordFlags =
    kSystemTimeValid | kSamplePositionValid | kSampleRateValid | kSpeedValid;
constexpr uint32_t kTimeCodeFlags = kTcSpeedValid | kTcRunning;

// Saturates instead of wrapping. For example, 3,000,000,000 becomes 2,147,483,647.
int32_t clampToInt(uint64_t v) {
    return static_cast<int32_t>(
        std::min<uint64_t>(v, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

// limit excludes the terminator, so `to` must hold limit + 1 bytes. Longer names are cut to limit
// bytes.
void copyName(char* to, const std::string& name, size_t limit) {
    const size_t n = std::min(name.size(), limit);
    std::memcpy(to, name.data(), n);
    to[n] = '\0';
}

} // namespace

// Truncates toward zero, so 44100.7 becomes 44100. Negative rates and rates above the uint32 range
// are refused.
bool AsioQuorvel::rateFromHost(ASIOSampleRate rate, uint32_t& hz) {
    // NaN fails both comparisons.
    if (!(rate >= 0.0) || !(rate <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) return false;
    hz = static_cast<uint32_t>(rate);
    return true;
}

ASIOError AsioQuorvel::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    LogLine(6) << "getCh " << channelCount_;
    if (numInputChannels != nullptr) *numInputChannels = 0;
    if (numOutputChannels != nullptr) *numOutputChannels = static_cast<int32_t>(channelCount_);
    return ASE_OK;
}

ASIOError AsioQuorvel::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    // No inputs: their latency is 0.
    if (inputLatency != nullptr) *inputLatency = 0;
    // Clamped because the sample count is 64-bit and the host field is int32.
    if (outputLatency != nullptr) *outputLatency = clampToInt(outputLatencySamples());
    return ASE_OK;
}

// Returns 0 until init has run and a rate is set, so hosts asking early are told there is no
// latency.
uint64_t AsioQuorvel::outputLatencySamples() const {
    if (!initialised_ || currentRate_ == 0) return 0;
    const bool dsd = dsdStream();
    // Before createBuffers the preferred size stands for the buffer to come.
    uint64_t buffer = hostBufferSize_;
    if (buffer == 0) {
        const DriverSettings& s = settings_;
        buffer = uint64_t{s.asioBufferSize != 0 ? s.asioBufferSize : s.asioBufferSizePre} *
                 (dsd ? kDsdBufferFactor : 1);
    }
    // A ring block holds one host buffer (DSD blocks count 32-sample words).
    const uint64_t blockFrames = dsd ? buffer / 32 : buffer;
    const uint32_t blocks =
        ringBlocks(ringFactor(currentRate_, dsd) * settings_.syncBufferCount, blockFrames, currentRate_, dsd);
    // The target's part, in 100 us units.
    const uint16_t agreed = session_.agreedLatency();
    const uint64_t targetUnits =
        uint64_t{agreed != 0 ? agreed : session_.streamLatency(settings_.cycleTime)} +
        session_.hardwareLatency();
    // Host buffer times (1 + ring blocks), plus the target's part converted from 100 us units to
    // samples. For example, buffer 512 with 3 blocks and 50 units at 48000 Hz gives 512*4 +
    // 50*48000/10000 = 2048 + 240 = 2288.
    return buffer * (1 + uint64_t{blocks}) + targetUnits * currentRate_ / 10000;
}

ASIOError AsioQuorvel::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                     int32_t* granularity) {
    LogLine(6) << "getBufferSize";
    const DriverSettings& s = settings_;
    uint64_t lo, hi, pre;
    int32_t step;
    // A fixed size reports min = max = preferred with granularity 0. Otherwise the configured
    // range is reported with granularity -1, which ASIO reads as powers of two.
    if (s.asioBufferSize != 0) {
        lo = hi = pre = s.asioBufferSize;
        step = 0;
    } else {
        lo = s.asioBufferSizeMin;
        hi = s.asioBufferSizeMax;
        pre = s.asioBufferSizePre;
        step = -1;
    }
    if (dsdStream()) {
        lo *= kDsdBufferFactor;
        hi *= kDsdBufferFactor;
        pre *= kDsdBufferFactor;
    }
    if (minSize != nullptr) *minSize = clampToInt(lo);
    if (maxSize != nullptr) *maxSize = clampToInt(hi);
    if (preferredSize != nullptr) *preferredSize = clampToInt(pre);
    if (granularity != nullptr) *granularity = step;
    return ASE_OK;
}

ASIOError AsioQuorvel::canSampleRate(ASIOSampleRate sampleRate) {
    LogLine(6) << "canSa " << sampleRate;
    uint32_t hz = 0;
    if (!rateFromHost(sampleRate, hz)) return ASE_NoClock;
    const bool dsd = dsdStream(hz);
    QUORVEL::StreamFormat word(dsd ? kDsdWord : sinkSampleFormat_);
    // A rate start would refuse (8,000 Hz has no multiplier) is no clock either.
    if (!word.setRate(hz) || word.rate() == 0) return ASE_NoClock;
    const uint64_t mask = dsd ? session_.dsdLsbMask() | session_.dsdMsbMask() : session_.pcmMask();
    // Every bit of the built word must be offered by the sink; an empty mask refuses all rates.
    if (mask == 0 || (word.value() & ~mask) != 0) return ASE_NoClock;
    return ASE_OK;
}

ASIOError AsioQuorvel::getSampleRate(ASIOSampleRate* sampleRate) {
    if (sampleRate != nullptr) *sampleRate = currentRate_;
    LogLine(6) << "getSa " << currentRate_;
    return ASE_OK;
}

ASIOError AsioQuorvel::setSampleRate(ASIOSampleRate sampleRate) {
    LogLine(6) << "SetSa " << sampleRate;
    uint32_t hz = 0;
    if (!rateFromHost(sampleRate, hz)) return ASE_NoClock;
    // An unchanged rate returns at once, so the host is not told of a change that did not happen.
    if (hz == currentRate_) return ASE_OK;
    currentRate_ = hz;
    // The rate for time records and the pending change flag are published before the host is
    // called back. The callback pointer is loaded atomically because release and disposeBuffers
    // clear it.
    recordRate_.store(hz, std::memory_order_relaxed);
    pendingTimeFlags_.fetch_or(kSampleRateChanged, std::memory_order_acq_rel);
    ASIOCallbacks* callbacks = callbacks_.load(std::memory_order_acquire);
    if (callbacks != nullptr && callbacks->sampleRateDidChange != nullptr)
        callbacks->sampleRateDidChange(static_cast<ASIOSampleRate>(hz));
    return ASE_OK;
}

// Exactly one clock, "Internal", is reported. The memset clears the other fields of the first
// entry, which is the only one written.
ASIOError AsioQuorvel::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    LogLine(6) << "getCS";
    if (clocks != nullptr) {
        std::memset(clocks, 0, sizeof *clocks);
        clocks->index = 0;
        clocks->associatedChannel = -1;
        clocks->associatedGroup = -1;
        clocks->isCurrentSource = ASIOTrue;
        std::strcpy(clocks->name, "Internal");
    }
    if (numSources != nullptr) *numSources = 1;
    return ASE_OK;
}

ASIOError AsioQuorvel::setClockSource(int32_t reference) {
    LogLine(6) << "setCS";
    // Only index 0 exists. Selecting it still raises the clock-changed flag.
    if (reference != 0) return ASE_NotPresent;
    pendingTimeFlags_.fetch_or(kClockSourceChanged, std::memory_order_acq_rel);
    return ASE_OK;
}

ASIOError AsioQuorvel::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    // Both pointers are required; neither is filled alone.
    if (samplePosition == nullptr || timeStamp == nullptr) return ASE_InvalidParameter;
    const uint64_t position = samplePosition_.load(std::memory_order_relaxed);
    // Nanoseconds of the system clock.
    const uint64_t ns = PicoTime::now().value() / 1000;
    // The 64-bit count is split into 32-bit halves. For example, 0x100000010 gives hi 1 and lo 16.
    samplePosition->hi = static_cast<uint32_t>(position >> 32);
    samplePosition->lo = static_cast<uint32_t>(position);
    timeStamp->hi = static_cast<uint32_t>(ns >> 32);
    timeStamp->lo = static_cast<uint32_t>(ns);
    return ASE_OK;
}

ASIOError AsioQuorvel::getChannelInfo(ASIOChannelInfo* info) {
    if (info == nullptr) return ASE_InvalidParameter;
    // Only output channels below channelCount_ are valid, because the driver has no inputs.
    if (info->channel < 0 || static_cast<uint32_t>(info->channel) >= channelCount_ ||
        info->isInput != ASIOFalse)
        return ASE_InvalidParameter;
    info->channelGroup = 0;
    copyName(info->name, session_.name, 30);
    // DSD takes priority, then pcmConvert32 forces 32-bit integer. Otherwise the sink format picks
    // the type, and an unlisted format leaves the host's type as it was.
    if (dsdStream()) {
        info->type = settings_.dsdMsb ? ASIOSTDSDInt8MSB1 : ASIOSTDSDInt8LSB1;
    } else if (settings_.pcmConvert32) {
        info->type = ASIOSTInt32LSB;
    } else {
        switch (sinkSampleFormat_) {
        case 0x4000:
            info->type = ASIOSTFloat64LSB;
            break;
        case 0x800:
            info->type = ASIOSTInt32LSB;
            break;
        case 0x2000:
            info->type = ASIOSTFloat32LSB;
            break;
        case 0x400:
            info->type = ASIOSTInt24LSB;
            break;
        case 0x200:
            info->type = ASIOSTInt16LSB;
            break;
        default:
            break;
        }
    }
    // isActive compares the index with the count of created buffers, not with the channel numbers
    // that were requested.
    const bool active = static_cast<uint32_t>(info->channel) < createdChannels_;
    info->isActive = active ? ASIOTrue : ASIOFalse;
    LogLine(6) << "getChannelInfo : " << info->channel << " : " << info->type << " "
               << (active ? "true" : "false");
    return ASE_OK;
}

// DSD uses one bit per sample, so 16384 samples take 2048 bytes. PCM at 4 bytes takes 512 × 4 =
// 2048. Non-positive sizes give 0.
uint64_t AsioQuorvel::halfBytesFor(int64_t bufferSize) const {
    const uint64_t size = bufferSize > 0 ? static_cast<uint64_t>(bufferSize) : 0;
    return dsdStream() ? size / 8 : size * hostBytesPerSample_;
}

// True when no buffers exist or when their half size still matches the current format and buffer
// size.
bool AsioQuorvel::buffersFitFormat() const {
    return createdChannels_ == 0 || halfBytesFor(hostBufferSize_) == bytesPerHalf_;
}

// Frees every channel block and clears the pack pointers. Pointers handed to the host in
// ASIOBufferInfo become dangling after this.
void AsioQuorvel::disposeBufferMemory() {
    for (auto& buffer : channelBuffers_)
        buffer.reset();
    for (auto& half : packHalves_)
        for (auto& p : half)
            p = nullptr;
    createdChannels_ = 0;
    hostBufferSize_ = 0;
}

ASIOError AsioQuorvel::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                     ASIOCallbacks* callbacks) {
    LogLine(6) << "createBuffer : " << bufferSize << " ch:" << numChannels
               << " callback:" << (callbacks != nullptr ? "true" : "false") << "  s:" << currentRate_;
    // Buffers of an earlier call go first (after the stream that uses them).
    if (createdChannels_ != 0 || running_.load(std::memory_order_acquire)) {
        stop();
        disposeBufferMemory();
    }
    createdChannels_ = 0;
    // Validation runs after the old buffers are gone, so a refused call leaves the driver with no
    // buffers.
    if (numChannels < 0 || numChannels > static_cast<int32_t>(kChannelBufferSlots) ||
        (numChannels > 0 && bufferInfos == nullptr))
        return ASE_InvalidParameter;
    if (bufferSize <= 0) return ASE_InvalidParameter;
    const uint64_t half = halfBytesFor(bufferSize);
    // Two halves per allocation, in 32 bits.
    if (half == 0 || half > std::numeric_limits<uint32_t>::max() / 2) return ASE_InvalidParameter;
    bytesPerHalf_ = static_cast<uint32_t>(half);
    hostBufferSize_ = static_cast<uint32_t>(bufferSize);

    for (int32_t i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        // Input entries are skipped and their buffer pointers are left unwritten.
        if (info.isInput != ASIOFalse) continue;
        // A bad entry part-way through frees the buffers already made. disposeBuffers also stops
        // the stream and clears the callbacks.
        if (info.channelNum < 0 || static_cast<uint32_t>(info.channelNum) >= channelCount_ ||
            createdChannels_ >= kChannelBufferSlots) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        // One block per output channel; the second half starts bytesPerHalf_ bytes after the
        // first.
        uint8_t* memory = new (std::nothrow) uint8_t[size_t{bytesPerHalf_} * 2];
        if (memory == nullptr) {
            disposeBuffers();
            return ASE_NoMemory;
        }
        channelBuffers_[createdChannels_].reset(memory);
        ++createdChannels_;
        info.buffers[0] = memory;
        info.buffers[1] = memory + bytesPerHalf_;
    }

    // Stored only after every buffer exists, so a reader of callbacks_ never sees a half-built
    // set.
    callbacks_.store(callbacks, std::memory_order_release);
    // Time info only when the host has the callbacks to say so.
    timeInfoMode_ = callbacks != nullptr && callbacks->asioMessage != nullptr &&
                    callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    if (timeInfoMode_) {
        timeInfo_ = {};
        timeInfo_.timeInfo.speed = 1.0;
        timeInfo_.timeInfo.sampleRate = currentRate_;
        recordRate_.store(currentRate_, std::memory_order_relaxed);
        timeInfo_.timeInfo.flags = kTimeRecordFlags;
        timeInfo_.timeCode.speed = 1.0;
        // The time-code valid bit follows the flag that future sets through the time-code read
        // selectors.
        timeInfo_.timeCode.flags =
            kTimeCodeFlags | (timeCodeRead_.load(std::memory_order_relaxed) ? kTcValid : 0);
    }
    LogLine(6) << "createBuffer done " << bytesPerHalf_ << "byte x " << settings_.syncBufferCount;
    return ASE_OK;
}

ASIOError AsioQuorvel::disposeBuffers() {
    LogLine(6) << "disposeBuffers";
    callbacks_.store(nullptr, std::memory_order_release);
    stop();
    disposeBufferMemory();
    return ASE_OK;
}

// Selectors not listed return ASE_NotPresent. Input monitor and time-info or time-code queries are
// accepted without any other effect.
ASIOError AsioQuorvel::future(int32_t selector, void* opt) {
    LogLine(6) << "future " << selector;
    auto* format = static_cast<ASIOIoFormat*>(opt);
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeRead_.store(true, std::memory_order_relaxed);
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead_.store(false, std::memory_order_relaxed);
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    // Only records the mode, without checking what the sink offers; kAsioCanDoIoFormat is the
    // place where that is checked.
    case kAsioSetIoFormat:
        if (format == nullptr) return ASE_InvalidParameter;
        dsdMode_ = format->FormatType == kASIODSDFormat;
        LogLine(6) << "kAsioSetIoFormat " << (dsdMode_ ? "DSD" : "PCM");
        return ASE_SUCCESS;
    case kAsioGetIoFormat:
        if (format == nullptr) return ASE_InvalidParameter;
        format->FormatType = dsdMode_ ? kASIODSDFormat : kASIOPCMFormat;
        return ASE_SUCCESS;
    case kAsioCanDoIoFormat:
        if (format == nullptr) return ASE_InvalidParameter;
        // DSD needs either DSD mask and PCM needs the PCM mask. Any other format type is answered
        // with success.
        if (format->FormatType == kASIODSDFormat && session_.dsdLsbMask() == 0 && session_.dsdMsbMask() == 0)
            return ASE_NotPresent;
        if (format->FormatType == kASIOPCMFormat && session_.pcmMask() == 0) return ASE_NotPresent;
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}

// Always ASE_NotPresent.
ASIOError AsioQuorvel::outputReady() {
    return ASE_NotPresent;
}
