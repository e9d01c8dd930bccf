#pragma once
// The single-producer, single-consumer ring of audio blocks between the buffer
// thread (producer) and the session worker (consumer), with the flags and
// waits of both sides.
//
// A ring of n + 1 entries holds at most n filled blocks: it is empty when the
// read position equals the write position and full when the entry after the
// write position is the read position. The entry just before the read position
// is the one the consumer is still copying from; the producer never writes it,
// because writing needs the entry after the write position to differ from the
// read position.
//
// Positions: the producer alone stores the write position (release, after the
// block's bytes are written), the consumer alone stores the read position
// (release, after it is done with the block before). Each loads the other's
// with acquire, so block contents and positions are seen in order without a
// lock.
//
// Waits: only the producer and the control threads wait, on one mutex and
// condition variable, in bounded slices (10 ms while the ring is full or a
// pause is being confirmed, 100 ms while paused), so a notification that
// arrives between a check and the wait costs at most one slice. The flags that
// the waits look at are changed under the mutex by the control threads and
// the producer; the consumer never takes the mutex or waits: it changes its
// position and flags atomically and only notifies.

#include "quorvel/sync/RingBlock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QUORVEL {

class BlockRing {
  public:
    // Wait slices (bounded waits).
    static constexpr std::chrono::milliseconds kFullSlice{10};
    static constexpr std::chrono::milliseconds kPauseSlice{100};

    // The producer's side of the owner: whether the session still runs
    // (connecting, playing or disconnecting) and how a block gets filled.
    class Producer {
      public:
        virtual ~Producer() = default;
        virtual bool sessionLive() const = 0;
        // Fills the block in place; first is set for the first block after the
        // consumer finished a cycle since the ring was last full.
        virtual void fillBlock(RingBlock& block, bool first) = 0;
    };

    // What the consumer's take reports besides the block.
    enum class Take { Block, PauseSilence, DrySilence, None };

    BlockRing() = default;
    BlockRing(const BlockRing&) = delete;
    BlockRing& operator=(const BlockRing&) = delete;

    // While no thread uses the ring: count + 1 entries of blockBytes, each
    // filled with the silence byte; write := first entry, read := second, so the
    // ring holds count blocks of silence. dryBytes is the silence handed out
    // when the ring runs dry while playing (10 ms of audio). The mute block is
    // allocated here for both sizes, so taking silence allocates nothing.
    void configure(size_t count, uint64_t blockBytes, uint64_t dryBytes, uint8_t silence);
    size_t entries() const { return ring_.size(); }
    uint64_t blockBytes() const { return blockBytes_; }
    uint8_t silenceByte() const { return silence_; }

    // ---- Consumer (session worker): never waits, never locks ----

    // The next block: a filled one when the ring is not empty; else nothing when
    // stop is set; else the pause silence (block bytes; the first one sets
    // finished) when paused; else the dry silence.
    Take take(const uint8_t*& data, uint64_t& bytes);
    // One cycle sent: cycle sent := 1, wake the producer.
    void cycleSent();

    // ---- Producer (buffer thread) ----

    // The entry to fill, or null when the producer must not fill (session no
    // longer live, stop or pause set); waits in 10 ms slices while full.
    RingBlock* writeSlot(const Producer& producer);
    void advanceWrite();
    // The buffer thread's loop: fill while the session is live and stop is
    // clear, wait while paused; at the end paused := 1 and finished := 1.
    void produce(Producer& producer);
    // After produce: waits in 10 ms slices while the session is still live,
    // unless leave is asked for (a restart or a cancelled disconnect must not
    // wait for a worker that may run on for long).
    void lingerWhileLive(const Producer& producer);
    // Ends lingerWhileLive now; cleared by resume.
    void requestLeave();
    // The producer failed and fills no more: stop := 1 (the consumer drains
    // what is queued, then takes nothing), paused := 1, finished := 1 (as at
    // the end of produce, so no pause waits for it).
    void abandon();

    // ---- Control threads ----

    // stop, paused, finished := 0 (before starting a buffer thread, and play).
    void resume();
    // paused := 1; then waits in 10 ms slices until the consumer confirmed the
    // pause or the producer ended (finished), or the session is no longer live
    // (nobody is left to confirm it).
    void pauseAndWait(const Producer& producer);
    // stop := 1: the producer ends, the consumer drains what is queued.
    void requestStop();
    // Wakes every waiter.
    void wake();

    // Blocks between read and write.
    size_t filledBlocks() const;
    // Swaps the block into the write entry and advances; false when full.
    bool putBlock(RingBlock& block);

    bool stopSet() const { return stop_.load(std::memory_order_acquire) != 0; }
    bool pausedSet() const { return paused_.load(std::memory_order_acquire) != 0; }
    bool finishedSet() const { return finished_.load(std::memory_order_acquire) != 0; }
    bool cycleSentSet() const { return cycleSent_.load(std::memory_order_acquire) != 0; }

  private:
    size_t next(size_t i) const { return i + 1 == ring_.size() ? 0 : i + 1; }
    bool fullNow() const;
    // paused := 1, finished := 1 (and stop := 1 when asked), then wakes every waiter.
    void producerEnded(bool stop);

    std::vector<RingBlock> ring_;
    std::atomic<size_t> read_{0};
    std::atomic<size_t> write_{0};
    mutable std::mutex lock_;
    std::condition_variable signal_;
    uint64_t blockBytes_ = 0;
    uint64_t dryBytes_ = 0;
    uint8_t silence_ = 0;
    std::atomic<uint8_t> stop_{0};
    std::atomic<uint8_t> paused_{0};
    std::atomic<uint8_t> finished_{0};
    std::atomic<uint8_t> cycleSent_{0};
    std::atomic<uint8_t> leave_{0};
    RingBlock mute_;
    // Producer-local: the "first" marker may be given once per full ring.
    bool firstArmed_ = true;
};

} // namespace QUORVEL
