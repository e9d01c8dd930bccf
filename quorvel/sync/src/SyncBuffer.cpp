/*
 * Lets the stream worker draw audio from a ring of blocks that a separate buffer thread fills. The
 * worker calls nextBlock for data and ready once per cycle, while the buffer thread runs produce
 * on the same ring_. The thread handle and inLastAct_ are guarded by threadLock_.
 * startBufferWorker joins any old thread, starts the stream, resumes the ring and only then starts
 * a new thread. disconnect, stopThreads and the destructor stop the ring before joining.
 */
#include "quorvel/sync/SyncBuffer.h"

#include "vorpa/LogLine.h"
#include "vorpa/ThreadGuard.h"
#include "vorpa/ThreadUtil.h"

#include <utility>
#include <vector>

namespace QUORVEL {

SyncBuffer::SyncBuffer(VORPA::EthernetSocket* control, VORPA::UDPV6* second) : Sync(control, second) {}

SyncBuffer::SyncBuffer() = default;

SyncBuffer::~SyncBuffer() {
    // The ring is asked to stop before the worker is stopped and the buffer thread joined, so the
    // producer's loop has been told to end before anything waits on it.
    pre_disconnect();
    stopWorker();
    joinBufferThread();
}

bool SyncBuffer::sessionLive() const {
    const SessionState s = state();
    // Disconnecting still counts as live, so the disconnect exchange runs while the session is
    // considered active.
    return s == SessionState::Connecting || s == SessionState::Playing || s == SessionState::Disconnecting;
}

bool SyncBuffer::nextBlock(BlockRecord& block, uint64_t wanted, uint8_t* destination) {
    (void)wanted;
    (void)destination;
    // The wanted size and destination are ignored: the ring decides what a block holds. None makes
    // the worker see no block, while DrySilence still hands one out and is only logged.
    const BlockRing::Take got = ring_.take(block.data, block.bytes);
    if (got == BlockRing::Take::None) return false;
    if (got == BlockRing::Take::DrySilence)
        LogLine(4) << "SyncBuffer not enough mute data return " << block.bytes;
    return true;
}

bool SyncBuffer::ready() {
    // Each call marks one sent cycle on the ring and always reports success.
    ring_.cycleSent();
    return true;
}

void SyncBuffer::wake() {
    ring_.wake();
}

void SyncBuffer::fillBlock(RingBlock& block, bool first) {
    (void)block;
    (void)first;
}

bool SyncBuffer::startBufferThread() {
    std::lock_guard<std::mutex> lock(threadLock_);
    // A thread that is still joinable, even one that has finished, refuses a second start.
    // inLastAct_ is cleared so a later join waits normally.
    if (bufferThread_.joinable()) return false;
    inLastAct_ = false;
    return bufferThread_.start([this] { runBufferThread(); });
}

bool SyncBuffer::hasBufferThread() const {
    std::lock_guard<std::mutex> lock(threadLock_);
    return bufferThread_.joinable();
}

bool SyncBuffer::onBufferThread() const {
    std::lock_guard<std::mutex> lock(threadLock_);
    return bufferThread_.isCurrent();
}

bool SyncBuffer::endBufferThreadWith(std::function<void()> last) {
    // Only the buffer thread itself may set its last act. Stop and leave let produce and the
    // linger return, and runBufferThread then runs the act.
    if (!onBufferThread()) return false;
    lastAct_ = std::move(last);
    ring_.requestStop();
    ring_.requestLeave();
    return true;
}

void SyncBuffer::runBufferThread() {
    if (!VORPA::runGuarded("Buffer Thread", [this] { bufferWorker(); })) {
        // No more blocks come: the worker drains the ring and the stream ends
        // as when its target is lost; the thread waits for that as it does
        // after its loop.
        ring_.abandon();
        VORPA::runGuarded("Buffer Thread", [this] { ring_.lingerWhileLive(*this); });
    }
    if (!lastAct_) return;
    // The act is moved out of the member before it runs because it may destroy this object.
    // inLastAct_ makes a join from inside it detach instead.
    std::function<void()> last = std::move(lastAct_);
    inLastAct_ = true;
    VORPA::runGuarded("Buffer Thread", last); // this object may be gone from here on
}

void SyncBuffer::joinBufferThread() {
    std::lock_guard<std::mutex> lock(threadLock_);
    if (!bufferThread_.joinable()) return;
    ring_.wake();
    if (bufferThread_.isCurrent()) {
        // On the buffer thread itself, from inside fillBlock (the host ended
        // the stream in its switch): the thread ends once fillBlock returned,
        // and the next start or the end of the session joins it. From its
        // last act it is let go: it touches nothing of this object after.
        if (inLastAct_) bufferThread_.detach();
        return;
    }
    bufferThread_.join();
}

void SyncBuffer::configure(uint64_t framesPerBlock, uint32_t syncBufferCount, uint64_t format) {
    // A zero format falls back to the host format, and a zero host format falls back to f. With 2
    // bytes per sample, 2 channels and 480 frames, a block is 2*2*480 = 1920 bytes. The ring also
    // gets a hundredth of the host's bytes per second.
    const StreamFormat f(format != 0 ? format : hostFormat());
    const StreamFormat host(hostFormat() != 0 ? hostFormat() : f.value());
    const uint64_t bytes = uint64_t{f.bytesPerSample()} * f.channels() * framesPerBlock;
    ring_.configure(syncBufferCount, bytes, host.bytesPerSecond() / 100, f.silenceByte());
}

bool SyncBuffer::startBufferWorker() {
    // Any running producer is stopped and an old thread joined before the stream restarts. If the
    // new thread fails to start, stopThreads tears the started stream down again.
    ring_.requestStop();
    if (hasBufferThread()) {
        LogLine(6) << "SyncBuffer::startBufferWorker close thread";
        ring_.requestLeave();
        joinBufferThread();
    }
    if (!startStream()) return false;
    ring_.resume();
    if (!startBufferThread()) {
        LogLine(3) << "Buffer Worker Start Error";
        stopThreads();
        return false;
    }
    return true;
}

void SyncBuffer::play() {
    LogLine(6) << "SyncBuffer::play";
    ring_.resume();
    setPlaying();
    ring_.wake();
}

void SyncBuffer::stop() {
    if (!isPlaying()) {
        LogLine(6) << "SyncBuffer::stop cancel";
        return;
    }
    LogLine(6) << "SyncBuffer::stop";
    // The ring is paused and waited on before the playing flag is cleared.
    ring_.pauseAndWait(*this);
    clearPlaying();
}

void SyncBuffer::pre_disconnect() {
    LogLine(6) << "SyncBuffer::pre_disconnect";
    ring_.requestStop();
}

void SyncBuffer::disconnect() {
    pre_disconnect();
    LogLine(6) << "SyncBuffer::disconnect";
    LogLine(6) << "discone";
    const SessionState s = state();
    // Only Playing or Disconnecting sends the disconnect request. From Connecting,
    // disconnectJoin's wait fails and the thread is made to leave.
    if (s == SessionState::Playing || s == SessionState::Disconnecting) {
        requestDisconnect();
        setDisconnectRequested();
    }
    disconnectJoin();
}

void SyncBuffer::disconnectJoin() {
    if (disconnectWait()) {
        joinBufferThread();
        LogLine(6) << "SyncBuffer::disconnect done";
        return;
    }
    if (hasBufferThread()) {
        LogLine(6) << "SyncBuffer::disconnect cancel close thread";
        // The worker may still be opening the stream: do not wait for it.
        ring_.requestLeave();
        joinBufferThread();
    }
}

void SyncBuffer::stopThreads() {
    pre_disconnect();
    stopWorker();
    joinBufferThread();
}

void SyncBuffer::bufferWorker() {
    const uint32_t mode = thredMode();
    const uint32_t first = cpuOtherFirst(), count = cpuOtherCount();
    // Pinning needs the Occupied bit and a set range: ~0u as the first core means none.
    if ((mode & ThredBit::Occupied) != 0 && first != ~0u && count >= 1) {
        const std::vector<VORPA::CoreRange> ranges{
            {static_cast<uint16_t>(first), static_cast<uint16_t>(count)}};
        if (VORPA::setThreadAffinity(VORPA::currentThreadId(), ranges))
            LogLine(6) << "Buffer Thread CPU set " << first << "," << count;
        else
            LogLine(4) << "Buffer Thread CPU set error " << first << "," << count;
    }
    // One line says what the thread got: the level asked for, or what the
    // system allowed instead (a plain user's thread).
    std::string fellBackTo;
    if (!VORPA::setCurrentThreadPriority(1, fellBackTo))
        LogLine(4) << "Buffer Thread Priority set Error";
    else if (fellBackTo.empty())
        LogLine(6) << "Buffer Thread Priority set HIGH";
    else
        LogLine(4) << "Buffer Thread Priority HIGH not allowed: " << fellBackTo;

    ring_.produce(*this);
    LogLine(6) << "finish BufferWorker";
    // produce returns once stop or leave is requested. The thread then lingers while the session
    // is live.
    ring_.lingerWhileLive(*this);
    LogLine(6) << "done BufferWorker";
}

bool SyncBuffer::putBlock(RingBlock& block) {
    return ring_.putBlock(block);
}

uint64_t SyncBuffer::blockFrames(uint64_t byteCount) const {
    const StreamFormat f(hostFormat());
    // An empty count or invalid host format gives 0 frames.
    if (byteCount == 0 || !f.isValid()) return 0;
    uint32_t factor = 2;
    // With 2-byte samples and mask 0x08 the factor is 6, so 1920 bytes give 1920/12 = 160 frames.
    // Unlisted masks use factor 2.
    switch (f.value() & StreamFormat::kChannelMask) {
    case 0x01:
        factor = 1;
        break;
    case 0x04:
        factor = 4;
        break;
    case 0x08:
        factor = 6;
        break;
    case 0x10:
        factor = 8;
        break;
    case 0x20:
        factor = 16;
        break;
    default:
        factor = 2;
        break;
    }
    return byteCount / (uint64_t{f.bytesPerSample()} * factor);
}

} // namespace QUORVEL
