// The buffer switch: one host buffer switch per block of the ring, and the
// packing of the host's channel buffers into the block.

#include "driver/AsioQuorvel.h"

void AsioQuorvel::Sync::fillBlock(QUORVEL::RingBlock& block, bool /*first*/) {
    owner.renderBlock(block);
}

bool AsioQuorvel::preparePacking() {
    const bool dsd = dsdStream();
    const uint32_t dsdHostBytes = dsd ? QUORVEL::StreamFormat(session_.hostFormat()).bytesPerSample() : 0;
    packRow_ = SamplePacking::rowFor(dsd, hostBytesPerSample_, settings_.pcmConvert32, sinkSampleFormat_,
                                     dsdHostBytes);
    packFrames_ = 0;
    const uint32_t rowHostBytes = SamplePacking::hostBytes(packRow_);
    const uint64_t frames = rowHostBytes != 0 ? bytesPerHalf_ / rowHostBytes : 0;
    packKernel_ = SamplePacking::fastest(packRow_, createdChannels_, static_cast<size_t>(frames)).kernel;
    positionStep_ = dsd ? uint64_t{bytesPerHalf_} * 8
                        : (hostBytesPerSample_ != 0 ? bytesPerHalf_ / hostBytesPerSample_ : 0);
    if (packKernel_ == nullptr) return false;
    for (uint32_t c = 0; c < createdChannels_; ++c) {
        const uint8_t* base = channelBuffers_[c].get();
        packHalves_[0][c] = base;
        packHalves_[1][c] = base != nullptr ? base + bytesPerHalf_ : nullptr;
        if (base == nullptr) return false;
    }
    // Never more than the block holds.
    const uint64_t perFrame = uint64_t{createdChannels_} * SamplePacking::blockBytes(packRow_);
    const uint64_t fits = perFrame != 0 ? session_.blockBytes() / perFrame : 0;
    packFrames_ = static_cast<size_t>(frames < fits ? frames : fits);
    return true;
}

void AsioQuorvel::renderBlock(QUORVEL::RingBlock& block) {
    ASIOCallbacks* callbacks = callbacks_.load(std::memory_order_acquire);
    if (running_.load(std::memory_order_acquire) && callbacks != nullptr) {
        const int32_t half = static_cast<int32_t>(currentHalf_);
        if (!timeInfoMode_) {
            if (callbacks->bufferSwitch != nullptr) callbacks->bufferSwitch(half, ASIOTrue);
        } else {
            ASIOSamples position;
            ASIOTimeStamp stamp;
            getSamplePosition(&position, &stamp);
            AsioTimeInfo& t = timeInfo_.timeInfo;
            t.samplePosition = position;
            t.systemTime = stamp;
            // Rate and clock changes since the last switch, taken once.
            const uint32_t changed = pendingTimeFlags_.exchange(0, std::memory_order_acq_rel);
            t.flags |= changed;
            t.sampleRate = recordRate_.load(std::memory_order_relaxed);
            if (timeCodeRead_.load(std::memory_order_relaxed)) timeInfo_.timeCode.timeCodeSamples = position;
            if (callbacks->bufferSwitchTimeInfo != nullptr)
                callbacks->bufferSwitchTimeInfo(&timeInfo_, half, ASIOTrue);
            t.flags &= ~(kSampleRateChanged | kClockSourceChanged);
        }
    }
    samplePosition_.fetch_add(positionStep_, std::memory_order_relaxed);
    currentHalf_ = 1 - currentHalf_;
    // The half the host filled in the previous switch; none when the host
    // disposed of its buffers from inside this one.
    if (packKernel_ != nullptr && block.data != nullptr && packHalves_[currentHalf_][0] != nullptr)
        packKernel_(block.data, packHalves_[currentHalf_], packFrames_);
}
