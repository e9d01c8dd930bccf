#pragma once
// A stream session with a ring of audio blocks between two threads: the buffer
// thread fills blocks through fillBlock (the driver overrides it to run the
// host's buffer switch), the session worker takes them through nextBlock and
// copies them into packets. The ring starts full of silence, so a stream
// begins with a fixed reserve; when it runs dry the worker gets 10 ms of
// silence and is never kept waiting.
//
// Life: configure -> startBufferWorker (session worker and buffer thread) ->
// play ... stop (pause) ... play -> disconnect (or stopThreads).
//
// A subclass that overrides fillBlock must call stopThreads() at the start
// of its destructor: the buffer thread may be inside fillBlock, and the
// derived part is gone by the time ~SyncBuffer runs.
//
// The buffer thread is a module thread (platform::ModuleThread): fillBlock
// runs the host's code, and a host may end the stream, or release its owner,
// from inside it. Then the thread ends the stream on its own once fillBlock
// has returned, and an owner released there hands its destruction to the
// thread (endBufferThreadWith), which runs it as its last act.

#include "quorvel/sync/BlockRing.h"
#include "quorvel/sync/RingBlock.h"
#include "quorvel/sync/Sync.h"

#include "platform/threads.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace QUORVEL {

class SyncBuffer : public Sync, private BlockRing::Producer {
  public:
    // Over the caller's sockets (see Sync).
    SyncBuffer(VORPA::EthernetSocket* control, VORPA::UDPV6* second);
    // Makes both sockets itself.
    SyncBuffer();
    ~SyncBuffer() override;

    // ---- Slots the worker calls ----
    // The next block: a filled one when the ring holds one; false (empty
    // record) once stop is set and the ring is drained; silence when paused
    // (block bytes) or dry (10 ms, logged).
    bool nextBlock(BlockRecord& block, uint64_t wanted, uint8_t* destination) override;
    // One cycle queued: cycle sent := 1, wakes the buffer thread.
    bool ready() override;
    // Wakes every waiter of the ring.
    void wake() override;

    // ---- Slots of the buffer thread ----
    // Fills a block in place (first: the first block after a sent cycle since
    // the ring was last full). Does nothing here. (It is also the ring's
    // producer operation.)
    void fillBlock(RingBlock& block, bool first) override;
    // Starts the buffer thread; true when started.
    virtual bool startBufferThread();

    // Block bytes := bytes per sample x channels x frames of the format (the
    // host format when format is 0); count + 1 entries of silence, count of them
    // ready to play. Only while neither thread runs.
    void configure(uint64_t framesPerBlock, uint32_t syncBufferCount, uint64_t format);
    // Restarts: ends an old buffer thread, starts the stream (worker) and the
    // buffer thread.
    bool startBufferWorker();
    // Host audio from now on (play flag set, pause cleared).
    void play();
    // Pause: returns once the worker asked for a block in the paused state (or
    // the buffer thread ended, or the session ended); then clears the play flag.
    void stop();
    // stop := 1: the buffer thread ends; the worker drains the ring.
    void pre_disconnect();
    // Ends the stream with the disconnect exchange and joins both threads.
    void disconnect();
    // Ends both threads at once (no disconnect exchange).
    void stopThreads();

    // ---- Further ring operations ----
    // Swaps the block into the write entry and advances; false when full.
    bool putBlock(RingBlock& block);
    size_t filledBlocks() const { return ring_.filledBlocks(); }
    // Frames held by a byte count of the host format: count / (bytes per sample
    // x channel factor 1, 4, 6, 8, 16 or 2); 0 for an invalid format or count 0.
    uint64_t blockFrames(uint64_t byteCount) const;

    uint64_t blockBytes() const { return ring_.blockBytes(); }
    size_t ringEntries() const { return ring_.entries(); }
    // The ring itself, for tests and tools that look at its flags.
    const BlockRing& ring() const { return ring_; }
    bool hasBufferThread() const;
    // Whether the caller runs on the buffer thread.
    bool onBufferThread() const;
    // From the buffer thread only (inside fillBlock), false elsewhere: the
    // thread leaves the ring once fillBlock returned and ends, and as its
    // very last act runs `last`, which may destroy this object (joins of the
    // buffer thread that `last` makes on the thread let it go).
    bool endBufferThreadWith(std::function<void()> last);

  protected:
    // Thread body of the buffer thread.
    void bufferWorker();
    BlockRing& blockRing() { return ring_; }

  private:
    bool sessionLive() const override;
    void disconnectJoin();
    // Wakes and joins the buffer thread when it exists.
    void joinBufferThread();
    // The buffer thread: bufferWorker, then the last act handed to it.
    void runBufferThread();

    BlockRing ring_;
    platform::ModuleThread bufferThread_;
    mutable std::mutex threadLock_; // guards start and join of bufferThread_
    // Set and read on the buffer thread only.
    std::function<void()> lastAct_;
    bool inLastAct_ = false;
};

} // namespace QUORVEL
