// labels: threaded
// The session's block ring as the driver sees it: sizes and silence of the
// configured ring, the dry-ring silence, and pause (stop) and restart against
// a buffer thread, without any network (the session state is set directly).
#include "quorvel/sync/SyncBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using QUORVEL::BlockRecord;
using QUORVEL::RingBlock;
using QUORVEL::SessionState;
using QUORVEL::SyncBuffer;

namespace {

// Stereo int32 at base code 4 (48 kHz) x1: 8-byte frames and 384,000 bytes per second.
constexpr uint64_t kStereo32At48k = 0x02 | 0x800 | (4ull << 32) | (1ull << 35);
// 1-bit DSD, stereo, 4-byte container, base 44100 x 64 (1 << 41) = 2,822,400 Hz; the two words
// differ only in bit order, which sets the silence byte.
constexpr uint64_t kDsdLsb =
    0x02 | 0x10000 | (1ull << 20) | (1ull << 22) | (0x02ull << 24) | (2ull << 32) | (1ull << 41);
constexpr uint64_t kDsdMsb =
    0x02 | 0x10000 | (1ull << 21) | (1ull << 22) | (0x02ull << 24) | (2ull << 32) | (1ull << 41);

// fillBlock writes 0x11 so that filled blocks can be told apart from silence; stopThreads runs in
// this destructor, before fills is destroyed.
class TestBuffer : public SyncBuffer {
  public:
    ~TestBuffer() override { stopThreads(); }
    void enter(SessionState s) { enterState(s); }
    void fillBlock(RingBlock& block, bool) override {
        for (uint64_t i = 0; i < block.bytes; ++i)
            block.data[i] = 0x11;
        fills.fetch_add(1);
    }
    bool startThread() { return startBufferThread(); }
    std::atomic<int> fills{0};
};

TEST(SyncBuffer, ConfigureGivesCountSilentBlocksAndDrySilenceOfTenMs) {
    struct Case {
        uint64_t format;
        uint8_t silence;
    };
    for (const Case c : {Case{kStereo32At48k, 0x00}, Case{kDsdLsb, 0x69}, Case{kDsdMsb, 0x96}}) {
        TestBuffer b;
        b.setFormats(c.format, c.format);
        // 64 frames per block and 4 blocks give a ring of 5 entries, with all 4 blocks silent,
        // since no buffer thread has filled them.
        b.configure(64, 4, 0);
        EXPECT_EQ(b.ringEntries(), 5u);
        EXPECT_EQ(b.filledBlocks(), 4u);
        EXPECT_EQ(b.blockBytes(), 64u * QUORVEL::StreamFormat(c.format).frameBytes());
        BlockRecord r;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(b.nextBlock(r, 0, nullptr));
            for (uint64_t k = 0; k < r.bytes; ++k)
                ASSERT_EQ(r.data[k], c.silence);
        }
        ASSERT_TRUE(b.nextBlock(r, 0, nullptr)); // dry: 10 ms of silence
        // For PCM this is 384,000 / 100 = 3840 bytes and for DSD 705,600 / 100 = 7056 bytes.
        EXPECT_EQ(r.bytes, QUORVEL::StreamFormat(c.format).bytesPerSecond() / 100);
        for (uint64_t k = 0; k < r.bytes; ++k)
            ASSERT_EQ(r.data[k], c.silence);
        if (c.format == kStereo32At48k) {
            EXPECT_EQ(r.bytes, 3840u);
        }
    }
}

TEST(SyncBuffer, AfterPreDisconnectQueuedBlocksThenNothing) {
    TestBuffer b;
    b.setFormats(kStereo32At48k, kStereo32At48k);
    b.configure(16, 2, 0);
    b.pre_disconnect();
    BlockRecord r;
    // After pre_disconnect the 2 queued blocks still come out, and then nextBlock fails with an
    // empty record instead of giving dry silence.
    EXPECT_TRUE(b.nextBlock(r, 0, nullptr));
    EXPECT_TRUE(b.nextBlock(r, 0, nullptr));
    EXPECT_FALSE(b.nextBlock(r, 0, nullptr));
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.bytes, 0u);
}

TEST(SyncBuffer, StopReturnsOnceTheWorkerSawThePauseAndPlayResumes) {
    TestBuffer b;
    b.setFormats(kStereo32At48k, kStereo32At48k);
    b.configure(16, 3, 0);
    b.enter(SessionState::Playing);
    ASSERT_TRUE(b.startThread());
    b.play();
    std::atomic<bool> run{true};
    std::atomic<int> pauseSilences{0};
    std::thread worker([&] {
        BlockRecord r;
        while (run) {
            b.nextBlock(r, 0, nullptr);
            // Counts full silent blocks taken while paused; filled blocks start with 0x11 and stay
            // out of the count.
            if (b.ring().pausedSet() && r.bytes == b.blockBytes() && r.data != nullptr && r.data[0] == 0)
                pauseSilences.fetch_add(1);
            b.ready();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Lets the buffer thread refill at least 10 blocks before pausing.
    while (b.fills.load() < 10)
        std::this_thread::yield();
    // Once stop returns, the ring's finished flag must already be set and playing must be off.
    b.stop();
    EXPECT_TRUE(b.ring().finishedSet());
    EXPECT_FALSE(b.isPlaying());
    const int fillsAtPause = b.fills.load();
    b.play();
    // play restarts the filling, so 10 more fills must follow.
    while (b.fills.load() < fillsAtPause + 10)
        std::this_thread::yield();
    // The session ends: the buffer thread leaves and both threads join.
    b.enter(SessionState::Stopped);
    run = false;
    worker.join();
    // stopThreads joins the buffer thread, which the Stopped state has let leave.
    b.stopThreads();
    EXPECT_FALSE(b.hasBufferThread());
}

} // namespace
