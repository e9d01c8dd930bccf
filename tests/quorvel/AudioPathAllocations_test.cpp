// labels: net
// program: own (its operator new counts the worker thread's allocations)
// The session worker's audio path allocates nothing and formats no log line
// per cycle, also while every cycle is late: the late cycles are told in one
// summary line a second at most. A session whose block source works longer
// than a cycle makes every cycle late; this program's own operator new counts
// the worker thread's allocations, a callback log sender its log lines, over
// a window of many cycles of a running stream.
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "support/TargetEmulator.h"
#include "support/WaitUntil.h"

#include "vorpa/LogSink.h"
#include "vorpa/LogTarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local bool tWorker = false; // set on the worker thread by its first block
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gLines{0};

void countAllocation() {
    if (tWorker && gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
}

std::atomic<uint64_t> gSummaries{0}; // late-cycle summary lines, at any time

void countLine(const char* stamped) {
    if (tWorker && gCounting.load(std::memory_order_relaxed)) gLines.fetch_add(1);
    if (std::strstr(stamped, "over time ") != nullptr && std::strstr(stamped, " late cycles ") != nullptr)
        gSummaries.fetch_add(1);
}

} // namespace

void* operator new(size_t n) {
    countAllocation();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    countAllocation();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    countAllocation();
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    countAllocation();
    return std::malloc(n != 0 ? n : 1);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace QUORVEL;

constexpr uint64_t kStereo32At48k = 0x2ull | StreamFormat::kPcm32 | (4ull << 32) | (1ull << 35);

// Two blocks a cycle (1 ms of 48 kHz stereo 32-bit audio is 384 bytes), each
// taking 0.8 ms: every cycle ends past the next one's send time.
class LateSession : public Sync {
  public:
    ~LateSession() override { stopWorker(); }
    bool nextBlock(BlockRecord& block, uint64_t, uint8_t*) override {
        tWorker = true;
        if (finished.load()) return false;
        const PicoTime until = PicoTime::add(PicoTime::now(), PicoTime::fromMicroseconds(800));
        while (PicoTime::compare(PicoTime::now(), until) < 0) {
        }
        block.data = data_;
        block.bytes = sizeof data_;
        blocks.fetch_add(1);
        return true;
    }
    std::atomic<uint64_t> blocks{0};
    std::atomic<bool> finished{false}; // no more blocks: the stream closes

  private:
    uint8_t data_[192] = {};
};

TEST(AudioPath, NoAllocationAndNoLogLinePerCycleWhileEveryCycleIsLate) {
    qvtest::TargetEmulator target{qvtest::EmulatorConfig()};
    ASSERT_TRUE(target.start());
    LogSink::openWithCallback(16, countLine);
    setLogLevel(4); // the level of the late-cycle lines

    LateSession s;
    s.setTimes({.answer = PicoTime::fromMilliseconds(20), .streamOpen = PicoTime::fromMilliseconds(300)});
    ASSERT_EQ(s.open(0, PicoTime::fromMilliseconds(20), 0, "host", 7, ~0u, ~0u, 0), 1);
    PicoTime latency = PicoTime::fromMilliseconds(5);
    ASSERT_EQ(s.connect(target.loopbackAddress(), latency, false, 1500), 1);
    s.setFormats(kStereo32At48k, kStereo32At48k);
    ASSERT_TRUE(s.fromCycleEvenProfile(PicoTime::fromMilliseconds(1), 1));
    ASSERT_EQ(s.connectPre(), 1);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    s.setPlaying();
    ASSERT_TRUE(qvtest::waitUntil([&] { return s.blocks.load() > 100; }, "the stream under way"));

    gCounting = true;
    const uint64_t first = s.blocks.load();
    ASSERT_TRUE(qvtest::waitUntil([&] { return s.blocks.load() >= first + 400; }, "200 late cycles"));
    gCounting = false;
    const uint64_t cycles = (s.blocks.load() - first) / 2;
    const uint64_t lines = gLines.load(), allocations = gAllocations.load();
    std::printf("%llu late cycles: %llu log lines, %llu allocations on the worker thread\n",
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(allocations));
    // A summary line a second at most: far fewer lines than late cycles.
    EXPECT_LT(lines * 4, cycles) << "a log line per late cycle";
    // Each line is one log record; nothing else of the cycles allocates.
    EXPECT_LE(allocations, lines);

    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
    // The late cycles are told all the same: at the latest as the stream ends.
    EXPECT_GE(gSummaries.load(), 1u);
    setLogLevel(-1);
}

} // namespace
