// labels: net threaded
// How the stream reacts to its own timing and to the target's control
// messages, against the target emulator on [::1]: late cycles move the stream
// to its second profile and back without losing audio, a resend gap as large
// as the packet ring ends the stream, and the closing exchange ends in bounded
// time when the target's last answers never come.
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"

#include "../../quorvel/sync/src/SyncWorker.h"

#include "support/TargetEmulator.h"
#include "support/WaitUntil.h"

#include "vorpa/LogTarget.h"
#include "vorpa/TransferClock.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace QUORVEL;

namespace {

constexpr uint64_t kStereo32At48k = 0x2ull | StreamFormat::kPcm32 | (4ull << 32) | (1ull << 35);

// The system's time plus an offset: the clock of the worker's socket, which
// the worker reads for its cycles and its transfers wait on.
class HeldClock : public VORPA::TransferClock {
  public:
    PicoTime now() override { return PicoTime::add(PicoTime::now(), PicoTime::fromRaw(offset.load())); }
    std::atomic<uint64_t> offset{0};
};

// Hands out a counting byte pattern until finished; ready() can stall every
// fourth cycle to make the worker late.
class PatternSync : public Sync {
  public:
    // The worker calls this object's slots: it must end before this part goes.
    ~PatternSync() override { stopWorker(); }
    bool nextBlock(BlockRecord& block, uint64_t, uint8_t*) override {
        if (finished.load()) return false;
        for (size_t i = 0; i < sizeof data_; ++i)
            data_[i] = static_cast<uint8_t>(next_++);
        block.data = data_;
        block.bytes = sizeof data_;
        return true;
    }
    bool ready() override {
        readyCalls.fetch_add(1);
        if (holdClock != nullptr && ++readyCycles_ == holdAtCycle) holdClock->offset += holdBy;
        const int us = stallUs.load();
        if (us != 0 && ++cycles_ % stallEvery.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        return true;
    }
    std::atomic<bool> finished{false};
    // Cycles the worker ran (one call of ready() each).
    std::atomic<uint64_t> readyCalls{0};
    std::atomic<int> stallUs{0};
    std::atomic<uint32_t> stallEvery{4};
    // A hold of the worker: at this cycle its clock jumps ahead by holdBy,
    // as if the thread had not run for that long.
    HeldClock* holdClock = nullptr;
    uint32_t holdAtCycle = 0;
    uint64_t holdBy = 0;

  private:
    uint8_t data_[192];
    uint8_t next_ = 1;
    uint32_t cycles_ = 0;
    uint32_t readyCycles_ = 0;
};

// Collects the log lines of every thread.
class Lines : public LogTarget {
  public:
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override {
        std::lock_guard<std::mutex> lock(m_);
        lines_.emplace_back(text, length);
        if (action_ && lines_.back().find(actionPart_) != std::string::npos) {
            std::function<void()> action = std::move(action_);
            action_ = nullptr;
            action();
        }
    }
    // Runs `action` once, in the thread that logs the first line holding
    // `part`, before that thread goes on (under the lines' lock: it must not
    // log): what the worker meets next follows from what it logged, however
    // late the test's own thread looks.
    void onFirst(const std::string& part, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(m_);
        actionPart_ = part;
        action_ = std::move(action);
    }
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_);
        size_t n = 0;
        for (const std::string& l : lines_)
            n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    bool waitFor(const std::string& part, size_t atLeast, int ms) const {
        for (int i = 0; i < ms / 5; ++i) {
            if (count(part) >= atLeast) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return count(part) >= atLeast;
    }
    std::string first(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_);
        for (const std::string& l : lines_)
            if (l.find(part) != std::string::npos) return l;
        return std::string();
    }
    std::vector<std::string> all(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<std::string> found;
        for (const std::string& l : lines_)
            if (l.find(part) != std::string::npos) found.push_back(l);
        return found;
    }
    std::string dump(size_t most = 60) const {
        std::lock_guard<std::mutex> lock(m_);
        std::string out;
        size_t n = 0;
        for (size_t i = 0; i < lines_.size() && n < most; ++i)
            if (lines_[i].find("over time ") == std::string::npos ||
                lines_[i].find("profile") != std::string::npos) {
                out += lines_[i] + "\n";
                ++n;
            }
        return out;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    std::string actionPart_;
    std::function<void()> action_;
};

bool waitState(const Sync& s, SessionState want, int ms) {
    for (int i = 0; i < ms / 5 && s.state() != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return s.state() == want;
}

// The counting pattern in the recorded bytes: where it starts after the
// silent lead-in and how long it runs without a gap or repeat.
size_t patternRun(const std::vector<uint8_t>& bytes, size_t* rest = nullptr) {
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0)
        ++i;
    if (i == bytes.size() || bytes[i] != 1) return 0;
    size_t run = 1;
    for (++i; i < bytes.size() && bytes[i] == static_cast<uint8_t>(bytes[i - 1] + 1); ++i)
        ++run;
    if (rest) *rest = bytes.size() - i;
    return run;
}

class SyncStream : public ::testing::Test {
  protected:
    void SetUp() override {
        setCurrentLogTarget(&log);
        setLogLevel(4);
    }
    void TearDown() override {
        setLogLevel(-1);
        setCurrentLogTarget(nullptr);
    }
    const ProtocolTimes times{.answer = PicoTime::fromMilliseconds(20),
                              .streamOpen = PicoTime::fromMilliseconds(300)};
    const SyncTimes syncTimes{.connectWait = PicoTime::fromSeconds(3),
                              .disconnectLimit = PicoTime::fromMilliseconds(400),
                              .minReceiveTimeout = PicoTime::fromMilliseconds(300)};
    // Handshake and 1 ms cycles of 48 frames in one packet (384 bytes).
    void connect(PatternSync& s, qvtest::TargetEmulator& target, uint32_t thredMode = 0,
                 uint64_t latencyMs = 5) {
        s.setTimes(times);
        s.setSyncTimes(syncTimes);
        ASSERT_EQ(s.open(thredMode, PicoTime::fromMilliseconds(20), 0, "stream host", 7, ~0u, ~0u, 0), 1);
        PicoTime latency = PicoTime::fromMilliseconds(latencyMs);
        ASSERT_EQ(s.connect(target.loopbackAddress(), latency, false, 1500), 1)
            << (s.failedStep() ? s.failedStep() : "");
        s.setFormats(kStereo32At48k, kStereo32At48k);
        ASSERT_TRUE(s.fromCycleEvenProfile(PicoTime::fromMilliseconds(1), 1));
        ASSERT_EQ(s.profile(0).packetsPerCycle, 1);
    }
    void play(PatternSync& s) {
        ASSERT_EQ(s.connectPre(), 1);
        ASSERT_TRUE(s.startStream());
        ASSERT_TRUE(s.connectWait());
        s.setPlaying();
    }
    // One hold of the worker's clock (see the hold test below).
    void holdCase(uint64_t latencyMs, size_t mostLateAfter);
    Lines log;
};

TEST_F(SyncStream, LateCyclesMoveToTheSecondProfileAndBackWithoutLosingAudio) {
    qvtest::EmulatorConfig config;
    config.feedback = qvtest::Feedback::Zero; // no rate correction: packet sizes stay exact
    config.knob(SyncCode::SynchroChannelReq).reply = qvtest::Reply::Reject; // plain UDP
    qvtest::TargetEmulator target(config);
    setLogLevel(6);
    ASSERT_TRUE(target.start());
    PatternSync s;
    connect(s, target);
    // Profile 1: 4 ms cycles of two 96-frame packets, the same rate.
    ProfileEntry second = s.profile(0);
    second.cycle = PicoTime::fromMilliseconds(4);
    second.framesPerPacket = 96u << 14;
    if (second.fixedBytesPerPacket != 0) second.fixedBytesPerPacket = 768;
    second.bytesPerPacket = 768;
    second.packetsPerCycle = 2;
    s.profileEntry(1) = second;
    s.setProfileCount(2);

    // Every fourth 1 ms cycle takes 2.5 ms: the cycle after it starts late and
    // carries two cycles' audio; the cycles between wait for their send time
    // and read the target's answers (a worker late in every cycle would read
    // none: a transfer past its send time only sends). The late count climbs
    // and the stream moves to the 4 ms profile.
    // The stall ends in the worker's own thread as it logs the change: on the
    // 4 ms profile it is on time, so some ten cycles on, back to profile 0.
    // (Lifted by the test's thread instead, the stall could outlast that: the
    // 4 ms profile is on time with the stall too, and a test thread that a
    // loaded machine kept from running for some 50 ms lifted it only after the
    // stream was back on profile 0, which, then on time, never left again.)
    s.stallUs = 2500;
    log.onFirst("over time change profile 0 to 1", [&s] { s.stallUs = 0; });
    play(s);
    ASSERT_TRUE(log.waitFor("over time change profile 0 to 1", 1, 10000)) << log.dump();
    EXPECT_GE(s.lateCycles(), 20u);
    ASSERT_TRUE(log.waitFor("over time recover profile 1 to 0", 1, 10000)) << log.dump();
    const size_t mark = target.audioPackets();
    ASSERT_TRUE(target.waitAudioPackets(mark + 200, 5000));
    const size_t before = target.audioPackets();
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());

    const auto packets = target.packets();
    size_t small = 0, large = 0;
    for (const auto& p : packets) {
        EXPECT_TRUE(p.size == 384 || p.size == 768) << p.index << " " << p.size;
        (p.size == 384 ? small : large) += 1;
        EXPECT_FALSE(p.resent) << p.index;
    }
    EXPECT_GT(large, 0u);
    // Back on profile 0 after the second profile: small packets again (a
    // loaded machine may make later cycles late on its own, so only that).
    size_t firstLarge = 0;
    while (firstLarge < packets.size() && packets[firstLarge].size != 768)
        ++firstLarge;
    size_t smallAfter = 0;
    for (size_t i = firstLarge; i < packets.size(); ++i)
        smallAfter += packets[i].size == 384 ? 1 : 0;
    EXPECT_GT(smallAfter, 0u);
    // Sequences strictly consecutive through both switches and the doubled cycles.
    for (size_t i = 1; i < packets.size(); ++i)
        ASSERT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[i - 1].sequence + 1)) << i;
    // The audio arrives whole: one counting run, then the closing silence.
    // The pattern ran on until after the disconnect was asked for, so the run
    // holds everything the packets received by then carried, less the silent
    // lead-in. (How many packets that is depends on how soon the late cycles
    // moved the stream: a worker late in every cycle, as under TSan on a
    // loaded machine, changes profile within some 20 cycles.)
    size_t rest = 0;
    const std::vector<uint8_t> samples = target.samples();
    const size_t run = patternRun(samples, &rest);
    size_t lead = 0;
    while (lead < samples.size() && samples[lead] == 0)
        ++lead;
    size_t carried = 0;
    for (size_t i = 0; i < before && i < packets.size(); ++i)
        carried += packets[i].size;
    EXPECT_GE(lead + run, carried) << "lead-in " << lead << ", run " << run;
    EXPECT_GT(run, 384u * 200);
    for (size_t i = samples.size() - rest; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], 0) << i;
}

// A stream with the latency asked for whose worker's clock jumps 200 cycles
// ahead at its 50th cycle; at most mostLateAfter cycles may start late after
// the hold's drop.
void SyncStream::holdCase(uint64_t latencyMs, size_t mostLateAfter) {
    qvtest::EmulatorConfig config;
    config.feedback = qvtest::Feedback::Zero;
    config.knob(SyncCode::SynchroChannelReq).reply = qvtest::Reply::Reject;
    qvtest::TargetEmulator target(config);
    setLogLevel(4);
    ASSERT_TRUE(target.start());
    HeldClock clock;
    PatternSync s;
    connect(s, target, 0, latencyMs);
    ASSERT_NE(s.ownSocket(), nullptr);
    s.ownSocket()->setTransferClock(&clock);
    s.holdClock = &clock;
    s.holdAtCycle = 50;
    const uint64_t holdCycles = 200; // less than the receive time-out: the clock stands for the target too
    s.holdBy = holdCycles * PicoTime::kPerMillisecond;
    play(s);
    const uint64_t latencyCycles = s.agreedLatency() * 100 / 1000; // of 1 ms
    ASSERT_GT(latencyCycles, 0u);
    // The hold's drop is the largest: a worker already late before the hold (a
    // sanitizer on a loaded machine) may have dropped a few cycles first. It
    // is the hold's cycles less those the latency still covers, dropped at
    // once (the room below is for a machine that made that cycle late too).
    const auto holdDropped = [&] { return s.largestDrop() + latencyCycles + 5 >= holdCycles; };
    ASSERT_TRUE(qvtest::waitUntil(holdDropped, "the hold's drop", std::chrono::seconds(10)))
        << s.lateCycles() << " late cycles, latency " << latencyCycles << " offset " << clock.offset.load()
        << ", largest drop " << s.largestDrop() << "\n"
        << log.first("over time ");
    const uint64_t lateAtDrop = s.lateCycles();
    // Some cycles well after the catch-up.
    const size_t mark = target.audioPackets();
    ASSERT_TRUE(target.waitAudioPackets(mark + 3 * latencyCycles + 100, 5000));
    const uint64_t lateAfter = s.lateCycles() - lateAtDrop;
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());

    // No more than the hold's cycles (the room above is for a machine that
    // made that cycle late too).
    EXPECT_LE(s.largestDrop(), holdCycles + 20) << s.droppedCycles() << " dropped in all";
    // The cycles still due went out together; catching them up one cycle
    // per cycle would make as many cycles late as the latency holds.
    EXPECT_LE(lateAfter, mostLateAfter) << "latency " << latencyCycles << " cycles";
    // Nothing was lost or repeated that the target could see: the sequence
    // runs on without a gap and the audio is one counting run.
    const auto packets = target.packets();
    for (size_t i = 1; i < packets.size(); ++i)
        ASSERT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[i - 1].sequence + 1)) << i;
    size_t rest = 0;
    const std::vector<uint8_t> samples = target.samples();
    EXPECT_GT(patternRun(samples, &rest), 384u * 100);
    for (size_t i = samples.size() - rest; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], 0) << i;
}

// The rows of the hold test: the latency the host asks for, and the most
// cycles that may still start late after the hold's drop.
struct HoldCase {
    uint64_t latencyMs;
    size_t mostLateAfter;
};

TEST_F(SyncStream, AfterAHoldTheWorkerDropsWhatIsTooLateAndIsBackOnTime) {
    // The worker's clock jumps 200 cycles ahead at its 50th cycle: a hold of
    // the thread. Cycles older than the target's latency are dropped at once;
    // those the latency still covers go out together in the next batch, so
    // the stream is back on time at once, instead of catching up one cycle
    // per cycle (with a 50 ms latency that made the next 50 cycles late).
    const HoldCase cases[] = {{5, 100}, {50, 12}};
    for (const HoldCase& row : cases) {
        SCOPED_TRACE("latency " + std::to_string(row.latencyMs) + " ms");
        holdCase(row.latencyMs, row.mostLateAfter);
        if (HasFatalFailure()) return;
    }
}

TEST_F(SyncStream, WorkerLateInEveryCycleStillReadsTheTargetsAnswers) {
    // Every 1 ms cycle takes 2.5 ms: each transfer starts past its send time.
    // The worker still reads the feedback that arrived, so the stream neither
    // ends on its receive time-out (300 ms here) nor stops correcting its rate.
    qvtest::EmulatorConfig config;
    config.feedback = qvtest::Feedback::Offset;
    config.feedbackValue = 0;
    config.knob(SyncCode::SynchroChannelReq).reply = qvtest::Reply::Reject; // plain UDP
    qvtest::TargetEmulator target(config);
    setLogLevel(6);
    ASSERT_TRUE(target.start());
    PatternSync s;
    connect(s, target);
    s.stallEvery = 1;
    s.stallUs = 2500;
    play(s);
    ASSERT_TRUE(target.waitAudioPackets(100, 5000));
    const size_t feedbackBefore = log.count("info rcv ");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(s.state(), SessionState::Playing) << log.dump();
    EXPECT_EQ(log.count("   timeout "), 0u);
    EXPECT_GT(s.lateCycles(), 100u) << "the worker was late in (nearly) every cycle";
    EXPECT_GT(log.count("info rcv "), feedbackBefore + 5) << "feedback read while late";
    s.stallUs = 0;
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
}

struct GapCase {
    const char* name;
    bool shortRing;
    uint16_t back; // 0: the ring's size
    bool ends;
};

TEST_F(SyncStream, ResendGapAsLargeAsTheRingEndsTheStream) {
    // 1 ms cycles of one packet: the 100 ms ring gives 101 slots, rounded to
    // 128; the 1 s ring 1001, rounded to 1024.
    const size_t shortRing =
        SyncWorker::ringSizeFor(PicoTime::fromMilliseconds(1), 1, ThredBit::ShortRing, 1, 2);
    const size_t longRing = SyncWorker::ringSizeFor(PicoTime::fromMilliseconds(1), 1, 0, 1, 2);
    ASSERT_EQ(shortRing, 128u);
    ASSERT_EQ(longRing, 1024u);
    setLogLevel(6);
    // The target counts a gap back from the last packet it has read, the
    // worker from the last one it has sent: the packets between the two (over
    // a hundred under TSan on a loaded machine, where the target's thread
    // waits for a core) add to the gap the worker sees. So the gap that must
    // be resent is asked of the long ring, where that leaves room; a gap of
    // the ring's size ends the stream on either ring.
    const GapCase cases[] = {
        {"half the short ring, on the long ring", false, 64, false},
        {"the short ring", true, 0, true},
        {"the long ring", false, 0, true},
        {"half the sequence space", true, 0x8000, true},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t errors = log.count("   count error ");
        qvtest::EmulatorConfig config;
        config.knob(SyncCode::SynchroChannelReq).reply = qvtest::Reply::Reject; // plain UDP: sequences
        qvtest::TargetEmulator target(config);
        ASSERT_TRUE(target.start());
        PatternSync s;
        connect(s, target, c.shortRing ? ThredBit::ShortRing : 0);
        play(s);
        ASSERT_TRUE(target.waitAudioPackets(300, 5000));
        const size_t ring = c.shortRing ? shortRing : longRing;
        const uint16_t back = c.back != 0 ? c.back : static_cast<uint16_t>(ring);
        target.requestResend(back, back);
        const size_t before = target.audioPackets();
        if (c.ends) {
            EXPECT_TRUE(waitState(s, SessionState::Stopped, 20000));
            s.stopWorker();
            EXPECT_EQ(log.count("   count error "), errors + 1) << log.dump();
            // Nothing was repeated.
            for (const auto& p : target.packets())
                EXPECT_FALSE(p.resent) << p.index;
        } else {
            // The repeats come after the packets that were in flight: wait for them.
            const auto resent = [&] {
                size_t n = 0;
                for (const auto& p : target.packets())
                    n += p.resent ? 1 : 0;
                return n;
            };
            for (int i = 0; i < 2000 && resent() < back; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GE(resent(), back) << log.dump();
            ASSERT_TRUE(target.waitAudioPackets(before + back + 100, 20000)) << log.dump();
            EXPECT_EQ(s.state(), SessionState::Playing);
            EXPECT_EQ(log.count("   count error "), errors);
            s.stopWorker();
        }
    }
}

TEST_F(SyncStream, DisconnectEndsInBoundedTimeWhenNoAnswerComes) {
    qvtest::EmulatorConfig config;
    config.knob(SyncCode::DisconnectReq).reply = qvtest::Reply::Silent;
    qvtest::TargetEmulator target(config);
    ASSERT_TRUE(target.start());
    PatternSync s;
    connect(s, target);
    play(s);
    ASSERT_TRUE(target.waitAudioPackets(50, 5000));
    const auto t0 = std::chrono::steady_clock::now();
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(s.state(), SessionState::Stopped);
    // Bounded by the disconnect limit (400 ms here, stretched in sanitizer
    // builds), with room for a loaded machine.
    const int64_t limitMs = static_cast<int64_t>(syncTimes.disconnectLimit.toMilliseconds());
    EXPECT_LT(took, std::chrono::milliseconds(limitMs + 2600));
    // Repeated every 10 ms for the first 100 ms, then every 100 ms: about 13
    // requests in 400 ms, never a flood.
    const size_t requests = target.requestCount(SyncCode::DisconnectReq);
    EXPECT_GE(requests, 4u);
    EXPECT_LE(requests, 10u + static_cast<size_t>(limitMs / 100) + 6u);
}

TEST_F(SyncStream, LostFinalFeedbackStillEndsTheStream) {
    qvtest::TargetEmulator target(qvtest::EmulatorConfig{});
    ASSERT_TRUE(target.start());
    PatternSync s;
    connect(s, target);
    play(s);
    ASSERT_TRUE(target.waitAudioPackets(50, 5000));
    // The answer to the closing info request never comes: the stream cannot
    // reach the disconnect exchange and ends by the receive time-out instead.
    target.setFeedback(qvtest::Feedback::None, 0);
    // An answer to an info request sent before may still be on its way: let
    // the worker take it first, or it would count as the final feedback.
    ASSERT_TRUE(target.waitAudioPackets(target.audioPackets() + 100, 5000));
    const auto t0 = std::chrono::steady_clock::now();
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(s.state(), SessionState::Stopped);
    EXPECT_EQ(target.requestCount(SyncCode::DisconnectReq), 0u);
    // The audio went out whole, then silence.
    size_t rest = 0;
    EXPECT_GT(patternRun(target.samples(), &rest), 384u * 40);
    EXPECT_GT(rest, 0u);
}

} // namespace

// The target still answers the stream's status requests (and anything else a
// target answers whatever became of the stream), but no longer its info
// requests: the stream is gone there, as when another host's stream request
// took its place, and it ends after the receive time-out, as a silent
// target's does. The answers that kept it going are no sign of the stream.
TEST_F(SyncStream, StreamEndsWhenOnlyItsAnswersStopAndTheTargetAnswersTheRest) {
    struct Case {
        const char* name;
        bool otherHost; // the target took another host's stream request instead
    } cases[] = {{"no answer to the info requests", false}, {"replaced by another host's stream", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TargetEmulator target(qvtest::EmulatorConfig{});
        ASSERT_TRUE(target.start());
        PatternSync s;
        connect(s, target);
        play(s);
        ASSERT_TRUE(target.waitAudioPackets(50, 5000));
        PatternSync other;
        if (c.otherHost) {
            connect(other, target);
            play(other);
            ASSERT_EQ(target.replacedStreams(), 1u);
        } else {
            target.setFeedback(qvtest::Feedback::None, 0);
        }
        const size_t statusBefore = target.requestCount(SyncCode::SynchroStatusReq);
        const size_t closedLines = log.count("stream closed at the target");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitState(s, SessionState::Stopped, 5000)) << log.dump();
        const auto took = std::chrono::steady_clock::now() - t0;
        std::printf(
            "%s: stream ended %lld ms after its answers stopped\n", c.name,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // The status requests went out and were answered meanwhile.
        EXPECT_GT(target.requestCount(SyncCode::SynchroStatusReq), statusBefore);
        EXPECT_EQ(log.count("stream closed at the target"), closedLines + 1) << log.dump();
        if (c.otherHost) {
            // The stream that took its place plays on, and the ended one runs
            // no more cycles. (Counted at the host: the target's count of the
            // ended stream's packets still grows by what was on its way, five
            // packets on a busy machine, as the state turns.)
            const uint64_t cycles = s.readyCalls.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(s.readyCalls.load(), cycles);
            EXPECT_GT(target.closedStreamPackets(), 0u) << "the ended stream's packets reached the target";
        }
        s.stopWorker();
        other.stopWorker();
    }
}
