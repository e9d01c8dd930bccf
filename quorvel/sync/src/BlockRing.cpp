/*
 * A single-producer, single-consumer ring of audio blocks with one entry always kept free, so full
 * (the entry after write is read) differs from empty (read equals write). The producer thread
 * loops in produce: writeSlot waits for a free entry, Producer::fillBlock fills it in place, and
 * advanceWrite publishes it. The consumer calls take, which hands out the entry at read or, when
 * none is ready, the shared mute_ silence. The flags stop_, paused_, finished_ and leave_ are
 * changed under lock_ and announced on signal_. Every wait is a timed slice, so a session that
 * ends is noticed even when no one signals.
 */
#include "quorvel/sync/BlockRing.h"

#include <algorithm>

namespace QUORVEL {

void BlockRing::configure(size_t count, uint64_t blockBytes, uint64_t dryBytes, uint8_t silence) {
    blockBytes_ = blockBytes;
    // A dry size of 0 means a dry read returns a whole block.
    dryBytes_ = dryBytes != 0 ? dryBytes : blockBytes;
    silence_ = silence;
    // One spare entry marks full; for example, count 4 gives 5 entries.
    ring_.resize(count + 1);
    for (RingBlock& block : ring_) {
        // A block size of 0 leaves the entries without storage instead of zero-length buffers.
        if (blockBytes == 0)
            block.release();
        else
            block.resizeFilled(static_cast<size_t>(blockBytes), silence);
    }
    // mute_ serves both pause reads (blockBytes_) and dry reads (dryBytes_), so it must hold the
    // larger of the two.
    const uint64_t muteBytes = std::max(blockBytes_, dryBytes_);
    if (muteBytes == 0)
        mute_.release();
    else
        mute_.resizeFilled(static_cast<size_t>(muteBytes), silence);
    write_.store(0, std::memory_order_release);
    // write 0 and read 1 make the ring full of silence at once: filledBlocks gives 0 + 5 - 1 = 4
    // for count 4.
    read_.store(ring_.size() > 1 ? 1 : 0, std::memory_order_release);
    cycleSent_.store(0, std::memory_order_release);
    firstArmed_ = true;
}

bool BlockRing::fullNow() const {
    if (ring_.empty()) return true;
    return next(write_.load(std::memory_order_relaxed)) == read_.load(std::memory_order_acquire);
}

BlockRing::Take BlockRing::take(const uint8_t*& data, uint64_t& bytes) {
    const size_t r = read_.load(std::memory_order_relaxed);
    if (!ring_.empty() && r != write_.load(std::memory_order_acquire)) {
        const RingBlock& block = ring_[r];
        data = block.data;
        bytes = block.bytes;
        // The producer may refill the entry before this one from now on; this
        // entry stays ours until the next take.
        read_.store(next(r), std::memory_order_release);
        return Take::Block;
    }
    // Stop ends the stream only after every filled block has been taken.
    if (stop_.load(std::memory_order_acquire) != 0) {
        data = nullptr;
        bytes = 0;
        return Take::None;
    }
    if (paused_.load(std::memory_order_acquire) != 0) {
        // Only the first paused read sets finished_, and that releases pauseAndWait.
        if (finished_.load(std::memory_order_acquire) == 0) {
            finished_.store(1, std::memory_order_release);
            signal_.notify_all();
        }
        data = mute_.data;
        bytes = blockBytes_;
        return Take::PauseSilence;
    }
    // The ring is dry, so the producer is woken to refill while the consumer plays dry silence and
    // does not wait.
    signal_.notify_all();
    data = mute_.data;
    bytes = dryBytes_;
    return Take::DrySilence;
}

void BlockRing::cycleSent() {
    cycleSent_.store(1, std::memory_order_release);
    signal_.notify_all();
}

RingBlock* BlockRing::writeSlot(const Producer& producer) {
    if (!fullNow()) return &ring_[write_.load(std::memory_order_relaxed)];
    for (;;) {
        std::unique_lock<std::mutex> lock(lock_);
        // The timed wait lets sessionLive be checked again even when no signal arrives.
        if (fullNow())
            signal_.wait_for(lock, kFullSlice, [&] {
                return !fullNow() || stop_.load(std::memory_order_relaxed) != 0 ||
                       paused_.load(std::memory_order_relaxed) != 0;
            });
        if (!producer.sessionLive() || stop_.load(std::memory_order_relaxed) != 0 ||
            paused_.load(std::memory_order_relaxed) != 0)
            return nullptr;
        if (!fullNow()) return &ring_[write_.load(std::memory_order_relaxed)];
    }
}

void BlockRing::advanceWrite() {
    write_.store(next(write_.load(std::memory_order_relaxed)), std::memory_order_release);
}

void BlockRing::produce(Producer& producer) {
    while (producer.sessionLive() && stop_.load(std::memory_order_acquire) == 0) {
        if (paused_.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> lock(lock_);
            signal_.wait_for(lock, kPauseSlice, [&] {
                return paused_.load(std::memory_order_relaxed) == 0 || !producer.sessionLive() ||
                       stop_.load(std::memory_order_relaxed) != 0;
            });
            continue;
        }
        RingBlock* slot = writeSlot(producer);
        if (slot == nullptr) continue;
        // The sent mark is used up by every fill. first is true only once until the ring has been
        // full again.
        const bool sent = cycleSent_.exchange(0, std::memory_order_acq_rel) != 0;
        const bool first = sent && firstArmed_;
        if (first) firstArmed_ = false;
        producer.fillBlock(*slot, first);
        advanceWrite();
        if (fullNow()) firstArmed_ = true;
    }
    // Setting paused and finished as well releases a waiting pauseAndWait, and later reads give
    // pause silence rather than dry silence.
    producerEnded(false);
}

void BlockRing::producerEnded(bool stop) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (stop) stop_.store(1, std::memory_order_release);
        paused_.store(1, std::memory_order_release);
        finished_.store(1, std::memory_order_release);
    }
    signal_.notify_all();
}

void BlockRing::abandon() {
    producerEnded(true);
}

void BlockRing::lingerWhileLive(const Producer& producer) {
    std::unique_lock<std::mutex> lock(lock_);
    while (producer.sessionLive() && leave_.load(std::memory_order_relaxed) == 0)
        signal_.wait_for(lock, kFullSlice);
}

void BlockRing::requestLeave() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        leave_.store(1, std::memory_order_release);
    }
    signal_.notify_all();
}

void BlockRing::resume() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        leave_.store(0, std::memory_order_release);
        paused_.store(0, std::memory_order_release);
        finished_.store(0, std::memory_order_release);
        // Clearing stop_ lets a ring drained by a stop run again.
        stop_.store(0, std::memory_order_release);
    }
    signal_.notify_all();
}

void BlockRing::pauseAndWait(const Producer& producer) {
    std::unique_lock<std::mutex> lock(lock_);
    paused_.store(1, std::memory_order_release);
    signal_.notify_all();
    while (finished_.load(std::memory_order_acquire) == 0 && producer.sessionLive())
        signal_.wait_for(lock, kFullSlice);
}

void BlockRing::requestStop() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stop_.store(1, std::memory_order_release);
    }
    signal_.notify_all();
}

void BlockRing::wake() {
    signal_.notify_all();
}

size_t BlockRing::filledBlocks() const {
    if (ring_.empty()) return 0;
    const size_t w = write_.load(std::memory_order_acquire);
    const size_t r = read_.load(std::memory_order_acquire);
    // The write index wraps behind read. For example, w 1, r 3, size 5 gives 3.
    return w >= r ? w - r : w + ring_.size() - r;
}

bool BlockRing::putBlock(RingBlock& block) {
    if (fullNow()) return false;
    // Swapping, not copying, hands the caller the entry's old storage.
    ring_[write_.load(std::memory_order_relaxed)].swap(block);
    advanceWrite();
    return true;
}

} // namespace QUORVEL
