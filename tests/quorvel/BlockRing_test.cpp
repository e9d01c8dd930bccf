// labels: threaded
// The block ring between the buffer thread and the session worker: its
// positions, silence blocks and flags, and a producer/consumer stress with
// random stalls and pause, play and stop interleaved. Meant to run under TSan
// as well: every hand-over of block bytes goes through the positions.
#include "quorvel/sync/BlockRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using QUORVEL::BlockRing;
using QUORVEL::RingBlock;

namespace {

constexpr uint8_t kSilence = 0xA5;
constexpr uint64_t kBlockBytes = 64;
constexpr uint64_t kDryBytes = 96;

// Block contents: eight copies of (marker 0x5A, then the 7 low bytes of a
// counter), so every block names its counter and a torn block shows.
void writeCounter(uint8_t* data, uint64_t bytes, uint64_t counter) {
    for (uint64_t off = 0; off + 8 <= bytes; off += 8) {
        data[off] = 0x5A;
        for (int i = 0; i < 7; ++i)
            data[off + 1 + i] = static_cast<uint8_t>(counter >> (8 * i));
    }
}

// The counter of a block, -1 for all-silence, -2 for anything else.
int64_t readCounter(const uint8_t* data, uint64_t bytes) {
    bool silent = true;
    for (uint64_t i = 0; i < bytes; ++i)
        silent = silent && data[i] == kSilence;
    if (silent) return -1;
    if (bytes < 8 || data[0] != 0x5A) return -2;
    for (uint64_t off = 8; off + 8 <= bytes; off += 8)
        if (std::memcmp(data, data + off, 8) != 0) return -2;
    uint64_t c = 0;
    for (int i = 0; i < 7; ++i)
        c |= uint64_t{data[1 + i]} << (8 * i);
    return static_cast<int64_t>(c);
}

struct CountingProducer : BlockRing::Producer {
    std::atomic<bool> live{true};
    uint64_t next = 0; // producer thread only
    std::atomic<uint64_t> produced{0};
    std::atomic<int> firsts{0};
    std::mt19937 rng{12345};
    bool stalls = false;

    bool sessionLive() const override { return live.load(); }
    void fillBlock(RingBlock& block, bool first) override {
        if (first) ++firsts;
        if (stalls && rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        writeCounter(block.data, block.bytes, next++);
        produced.store(next);
    }
};

TEST(BlockRing, ConfiguredRingHoldsCountSilentBlocksThenDrySilence) {
    BlockRing ring;
    ring.configure(4, kBlockBytes, kDryBytes, kSilence);
    EXPECT_EQ(ring.entries(), 5u);
    EXPECT_EQ(ring.filledBlocks(), 4u);
    const uint8_t* data = nullptr;
    uint64_t bytes = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::Block);
        EXPECT_EQ(bytes, kBlockBytes);
        EXPECT_EQ(readCounter(data, bytes), -1);
    }
    // Dry while playing: 10 ms of silence, and it does not touch the pause flag.
    ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::DrySilence);
    EXPECT_EQ(bytes, kDryBytes);
    EXPECT_EQ(readCounter(data, bytes), -1);
    EXPECT_FALSE(ring.finishedSet());
}

TEST(BlockRing, PausedRingGivesBlockSilenceAndConfirmsPauseStoppedRingGivesNothing) {
    BlockRing ring;
    ring.configure(1, kBlockBytes, kDryBytes, kSilence);
    CountingProducer producer;
    const uint8_t* data = nullptr;
    uint64_t bytes = 0;
    std::thread control([&] { ring.pauseAndWait(producer); }); // returns once the worker confirmed
    // The queued block still plays; only the dry ring answers the pause.
    while (!ring.pausedSet())
        std::this_thread::yield();
    ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::Block);
    ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::PauseSilence);
    EXPECT_EQ(bytes, kBlockBytes);
    EXPECT_EQ(readCounter(data, bytes), -1);
    control.join();
    EXPECT_TRUE(ring.finishedSet());

    ring.requestStop();
    EXPECT_EQ(ring.take(data, bytes), BlockRing::Take::None);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(bytes, 0u);
}

TEST(BlockRing, EntryInUseIsNeverRefilledUntilTheNextTake) {
    BlockRing ring;
    ring.configure(3, kBlockBytes, kDryBytes, kSilence);
    RingBlock block;
    block.resize(kBlockBytes);
    writeCounter(block.data, block.bytes, 7);
    // Full: nothing goes in before the worker took a block.
    EXPECT_FALSE(ring.putBlock(block));
    const uint8_t* held = nullptr;
    uint64_t bytes = 0;
    ASSERT_EQ(ring.take(held, bytes), BlockRing::Take::Block);
    // One free entry now; filling it must not be the entry the worker reads.
    ASSERT_TRUE(ring.putBlock(block));
    EXPECT_FALSE(ring.putBlock(block));
    EXPECT_EQ(readCounter(held, bytes), -1);
    // After the worker moved on, that entry may be filled again.
    const uint8_t* second = nullptr;
    ASSERT_EQ(ring.take(second, bytes), BlockRing::Take::Block);
    RingBlock other;
    other.resize(kBlockBytes);
    writeCounter(other.data, other.bytes, 8);
    EXPECT_TRUE(ring.putBlock(other));
    EXPECT_EQ(readCounter(second, bytes), -1);
}

TEST(BlockRing, ConsumerNeverWaitsForAStalledProducerOrAPausingControl) {
    BlockRing ring;
    ring.configure(2, kBlockBytes, kDryBytes, kSilence);
    struct Stuck : BlockRing::Producer {
        std::atomic<bool> release{false};
        std::atomic<bool> inside{false};
        bool sessionLive() const override { return true; }
        void fillBlock(RingBlock&, bool) override {
            inside = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } stuck;
    const uint8_t* data = nullptr;
    uint64_t bytes = 0;
    ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::Block);
    std::thread producer([&] { ring.produce(stuck); });
    while (!stuck.inside)
        std::this_thread::yield();
    // The producer is stuck inside a fill: the worker still gets its blocks,
    // then silence, at once and as often as it asks.
    ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::Block);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::DrySilence);
    // A control thread waiting for the pause to be confirmed does not block it either.
    std::thread control([&] { ring.pauseAndWait(stuck); });
    while (!ring.pausedSet())
        std::this_thread::yield();
    ASSERT_EQ(ring.take(data, bytes), BlockRing::Take::PauseSilence);
    control.join();
    ring.requestStop();
    stuck.release = true;
    producer.join();
}

// Random pause, play and stop (disconnect) from a control thread, random
// stalls in the producer, a consumer that takes at its own pace and never
// blocks. Over several restarts every produced block arrives exactly once, in
// order, and untorn; everything else the consumer got is silence.
TEST(BlockRing, StressNothingLostOrDuplicatedOutsideSilence) {
    BlockRing ring;
    ring.configure(6, kBlockBytes, kDryBytes, kSilence);
    CountingProducer producer;
    producer.stalls = true;

    std::atomic<bool> consumerRun{true};
    std::vector<int64_t> got;
    std::atomic<uint64_t> silences{0}, bad{0}, badSize{0};
    std::thread consumer([&] {
        std::mt19937 rng(777);
        uint64_t taken = 0;
        while (consumerRun.load()) {
            const uint8_t* data = nullptr;
            uint64_t bytes = 0;
            const BlockRing::Take t = ring.take(data, bytes);
            if (t == BlockRing::Take::Block) {
                const int64_t c = readCounter(data, bytes);
                if (c == -2) ++bad;
                if (c >= 0) got.push_back(c);
                if (c == -1) ++silences;
            } else if (t != BlockRing::Take::None) {
                if (readCounter(data, bytes) != -1) ++bad;
                if (bytes != (t == BlockRing::Take::PauseSilence ? kBlockBytes : kDryBytes)) ++badSize;
                ++silences;
            }
            if (++taken % 3 == 0) ring.cycleSent();
            if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 700));
        }
    });

    std::mt19937 rng(4242);
    for (int round = 0; round < 6; ++round) {
        ring.resume();
        producer.live = true;
        std::atomic<bool> produceDone{false};
        std::thread bufferThread([&] {
            ring.produce(producer);
            produceDone = true;
            ring.lingerWhileLive(producer);
        });
        for (int step = 0; step < 25; ++step) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            switch (rng() % 3) {
            case 0:
                ring.pauseAndWait(producer);
                break;
            case 1:
                ring.resume();
                break;
            default:
                ring.wake();
                break;
            }
        }
        ring.requestStop();
        // The buffer thread finishes the fill it may be in and leaves its loop,
        // the ring drains to the worker, then the session ends.
        while (!produceDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (ring.filledBlocks() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        producer.live = false;
        bufferThread.join();
        EXPECT_TRUE(ring.finishedSet());
        EXPECT_TRUE(ring.pausedSet());
    }
    consumerRun = false;
    consumer.join();

    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(badSize.load(), 0u);
    ASSERT_EQ(got.size(), producer.produced.load());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<int64_t>(i)) << "at " << i;
    EXPECT_GT(got.size(), 50u);
    EXPECT_GT(silences.load(), 6u);
}

TEST(BlockRing, FirstMarkAfterASentCycleOncePerFullRing) {
    BlockRing ring;
    ring.configure(3, kBlockBytes, kDryBytes, kSilence);
    struct Recorder : BlockRing::Producer {
        std::vector<bool> marks;
        size_t limit = 0;
        bool sessionLive() const override { return marks.size() < limit; }
        void fillBlock(RingBlock&, bool first) override { marks.push_back(first); }
    } rec;
    const uint8_t* d = nullptr;
    uint64_t b = 0;
    for (int i = 0; i < 3; ++i)
        ring.take(d, b);
    ring.cycleSent();
    rec.limit = 3; // the loop ends after three fills (the ring is full again)
    ring.produce(rec);
    ASSERT_EQ(rec.marks, (std::vector<bool>{true, false, false}));
    // Full again: the marker is re-armed for the next sent cycle.
    ring.take(d, b);
    ring.cycleSent();
    ring.resume();
    rec.limit = 4;
    ring.produce(rec);
    ASSERT_EQ(rec.marks, (std::vector<bool>{true, false, false, true}));
}

} // namespace
