// labels: net threaded
// What escapes a thread's body of the libraries ends that thread's work, not
// the process: the session worker's and the buffer thread's stream ends as
// when its target is lost (the session stops, and its owner hears it through
// wake), and a discovery pool's target whose work throws is reported done
// like one that did not answer, while the pool serves the others.
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/SyncBuffer.h"
#include "support/LogCapture.h"
#include "support/PatternSync.h"
#include "support/TargetEmulator.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

using namespace QUORVEL;

namespace {

constexpr uint64_t kStereo32At48k = 0x2ull | StreamFormat::kPcm32 | (4ull << 32) | (1ull << 35);

// Where a session's test double throws, after a few good calls.
enum class Throw { WorkerBlock, BufferFill };

class ThrowingSession : public SyncBuffer {
  public:
    explicit ThrowingSession(Throw where) : where_(where) {}
    ~ThrowingSession() override { stopThreads(); }

    bool nextBlock(BlockRecord& block, uint64_t wanted, uint8_t* destination) override {
        if (where_ == Throw::WorkerBlock && ++takes_ > 20) throw std::bad_alloc();
        return SyncBuffer::nextBlock(block, wanted, destination);
    }
    void fillBlock(RingBlock& block, bool first) override {
        if (where_ == Throw::BufferFill && fills_.fetch_add(1) >= 20) throw std::runtime_error("host failed");
        SyncBuffer::fillBlock(block, first);
    }
    void wake() override {
        SyncBuffer::wake();
        if (state() == SessionState::Stopped) stoppedWakes.fetch_add(1);
    }

    // wake calls that saw the session stopped: what tells the driver's
    // session to ask its host for a reset.
    std::atomic<int> stoppedWakes{0};

  private:
    Throw where_;
    uint64_t takes_ = 0; // worker thread only
    std::atomic<uint64_t> fills_{0};
};

class ThreadBodies : public ::testing::Test {
  protected:
    void SetUp() override { qvtest::LogCapture::start(6); }
    void TearDown() override { qvtest::LogCapture::stop(); }
    const ProtocolTimes times{.answer = PicoTime::fromMilliseconds(20),
                              .streamOpen = PicoTime::fromMilliseconds(300)};
};

TEST_F(ThreadBodies, AnExceptionInTheWorkerOrTheBufferThreadEndsTheStream) {
    const struct {
        const char* name;
        Throw where;
        const char* line;
    } cases[] = {
        {"session worker", Throw::WorkerBlock, "Worker Thread ended by an exception: "},
        {"buffer thread", Throw::BufferFill, "Buffer Thread ended by an exception: host failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::LogCapture::clear();
        qvtest::TargetEmulator target{qvtest::EmulatorConfig()};
        ASSERT_TRUE(target.start());
        ThrowingSession s(c.where);
        s.setTimes(times);
        ASSERT_EQ(s.open(0, PicoTime::fromMilliseconds(20), 0, "host", 7, ~0u, ~0u, 0), 1);
        PicoTime latency = PicoTime::fromMilliseconds(5);
        ASSERT_EQ(s.connect(target.loopbackAddress(), latency, false, 1500), 1);
        s.setFormats(kStereo32At48k, kStereo32At48k);
        ASSERT_TRUE(s.fromCycleEvenProfile(PicoTime::fromMilliseconds(1), 1));
        ASSERT_EQ(s.connectPre(), 1);
        s.configure(48, 4, 0);
        ASSERT_TRUE(s.startBufferWorker());
        s.connectWait();
        s.play();
        ASSERT_TRUE(
            qvtest::waitUntil([&] { return s.state() == SessionState::Stopped; }, "the stream's end"));
        EXPECT_TRUE(qvtest::waitUntil([&] { return s.stoppedWakes.load() > 0; }, "the owner told"));
        EXPECT_TRUE(qvtest::LogCapture::contains(c.line)) << qvtest::LogCapture::all();
        // The session can be ended as any other.
        s.disconnect();
        EXPECT_FALSE(s.hasBufferThread());
    }
}

TEST_F(ThreadBodies, APoolTargetWhoseWorkThrowsIsReportedDoneAndTheOthersAreServed) {
    Find find{FindConfig()};
    std::vector<VORPA::IPAddress> targets;
    for (uint16_t port : {19700, 19701, 19702, 19703, 19704}) {
        VORPA::IPAddress a = VORPA::IPAddress::loopback();
        a.setHostPort(port);
        targets.push_back(a);
    }
    std::mutex lock;
    std::set<size_t> served, done;
    find.serveTargets(
        targets,
        [&](Find&, const VORPA::IPAddress&, size_t index) {
            if (index == 1) throw std::bad_alloc();
            if (index == 3) throw 3; // not even a standard exception
            std::lock_guard<std::mutex> guard(lock);
            served.insert(index);
        },
        [&](size_t index) {
            std::lock_guard<std::mutex> guard(lock);
            done.insert(index);
        });
    EXPECT_EQ(served, (std::set<size_t>{0, 2, 4}));
    EXPECT_EQ(done, (std::set<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(qvtest::LogCapture::count("Find serve worker ended by an exception: "), 2)
        << qvtest::LogCapture::all();
}

} // namespace
