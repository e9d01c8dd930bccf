// labels: threaded
#include "vorpa/DebugOut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// "<134>Mar 05 14:02:09 localhost " and the message: the form the sender passes.
std::string stamped(const std::string& message) {
    return "<134>Mar 05 14:02:09 localhost " + message;
}

// An output that records what it gets; the printer's lines can be held back
// (blocked) until released, as a console that does not take text.
class RecordingOutput : public DebugOut::Output {
  public:
    void printLine(const char* text, size_t length) override {
        std::unique_lock<std::mutex> guard(lock_);
        ++printCalls_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !blocked_; });
        lines_.emplace_back(text, length);
        changed_.notify_all();
    }
    void notice(const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        notices_.emplace_back(text);
    }
    void block() {
        std::lock_guard<std::mutex> guard(lock_);
        blocked_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        blocked_ = false;
        changed_.notify_all();
    }
    // Waits until the printer has entered `count` print calls / printed
    // `count` lines. The printer runs at idle priority, which a machine with
    // no idle time serves only now and then: the wait fails only when the
    // printer made no progress at all for a minute (a hang), however long
    // the whole takes.
    bool waitForPrintCalls(size_t count) { return waitForProgress(printCalls_, count); }
    bool waitForLines(size_t count) { return waitForProgress(lines_, count); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    std::vector<std::string> notices() {
        std::lock_guard<std::mutex> guard(lock_);
        return notices_;
    }

  private:
    static size_t countOf(size_t n) { return n; }
    static size_t countOf(const std::vector<std::string>& v) { return v.size(); }
    template <class Counted> bool waitForProgress(const Counted& counted, size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        while (countOf(counted) < count) {
            const size_t seen = countOf(counted);
            if (!changed_.wait_for(guard, std::chrono::seconds(60), [&] { return countOf(counted) != seen; }))
                return false;
        }
        return true;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool blocked_ = false;
    size_t printCalls_ = 0;
    std::vector<std::string> lines_;
    std::vector<std::string> notices_;
};

} // namespace

TEST(DebugOut, PrintsTheMessagePartInOrder) {
    RecordingOutput output;
    DebugOut printer(output);
    for (int i = 0; i < 5; ++i)
        DebugOut::enqueueTo(&printer, stamped("line " + std::to_string(i)).c_str());
    ASSERT_TRUE(output.waitForLines(5));
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
    EXPECT_TRUE(output.notices().empty());
}

TEST(DebugOut, LongLinesAreCutAndEmptyOnesSkipped) {
    RecordingOutput output;
    DebugOut printer(output);
    const std::string exact(1499, 'a');
    const std::string longer = std::string(1499, 'b') + "cut";
    DebugOut::enqueueTo(&printer, stamped("").c_str());            // nothing after the prefix
    DebugOut::enqueueTo(&printer, "<6>Mar 05 14:02:09 localhost"); // shorter than the prefix
    DebugOut::enqueueTo(&printer, stamped(exact).c_str());
    DebugOut::enqueueTo(&printer, stamped(longer).c_str());
    DebugOut::enqueueTo(&printer, stamped("end").c_str());
    ASSERT_TRUE(output.waitForLines(3));
    EXPECT_EQ(output.lines(), (std::vector<std::string>{exact, std::string(1499, 'b'), "end"}));
}

TEST(DebugOut, FullRingWaitsThenDropsTheLine) {
    RecordingOutput output;
    output.block();
    DebugOut printer(output);
    DebugOut::enqueueTo(&printer, stamped("m0").c_str());
    // The printer takes the first line and hangs in the console.
    ASSERT_TRUE(output.waitForPrintCalls(1));
    // 119 lines fit (the one being printed among them); the 120th waits and is dropped.
    for (int i = 1; i < 120; ++i)
        DebugOut::enqueueTo(&printer, stamped("m" + std::to_string(i)).c_str());
    EXPECT_EQ(output.notices(), (std::vector<std::string>{"wait debug out", "timeout debug out"}));
    output.release();
    ASSERT_TRUE(output.waitForLines(119));
    std::vector<std::string> lines = output.lines();
    ASSERT_EQ(lines.size(), 119u);
    for (int i = 0; i < 119; ++i)
        EXPECT_EQ(lines[i], "m" + std::to_string(i));
    // With room again lines go through.
    DebugOut::enqueueTo(&printer, stamped("after").c_str());
    ASSERT_TRUE(output.waitForLines(120));
    EXPECT_EQ(output.lines().back(), "after");
}

TEST(DebugOut, StopEndsWithoutPrintingPendingLines) {
    RecordingOutput output;
    output.block();
    DebugOut printer(output);
    DebugOut::enqueueTo(&printer, stamped("first").c_str());
    ASSERT_TRUE(output.waitForPrintCalls(1));
    for (int i = 0; i < 5; ++i)
        DebugOut::enqueueTo(&printer, stamped("pending").c_str());
    std::thread stopper([&] { printer.stop(); });
    // Let the stop flag land before the console takes the first line.
    while (!printer.stopped())
        std::this_thread::yield();
    output.release();
    stopper.join();
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"first"}));
    // A stopped printer drops new lines once its ring is full, and prints nothing.
    for (int i = 0; i < 130; ++i)
        DebugOut::enqueueTo(&printer, stamped("late").c_str());
    EXPECT_EQ(output.lines().size(), 1u);
    EXPECT_EQ(output.notices().back(), "timeout debug out");
}

TEST(DebugOut, ManyProducersWithASlowConsole) {
    // Every line is either printed once or given up with a note.
    class SlowOutput : public RecordingOutput {
      public:
        void printLine(const char* text, size_t length) override {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            RecordingOutput::printLine(text, length);
        }
    } output;
    DebugOut printer(output);
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                DebugOut::enqueueTo(&printer, stamped(std::to_string(t) + ":" + std::to_string(i)).c_str());
        });
    for (std::thread& producer : producers)
        producer.join();
    size_t dropped = 0;
    for (const std::string& note : output.notices())
        dropped += note == "timeout debug out";
    ASSERT_TRUE(output.waitForLines(kThreads * kLines - dropped));
    printer.stop();
    std::vector<std::string> lines = output.lines();
    EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kThreads * kLines));
    // Each producer's lines keep their order.
    std::vector<int> last(kThreads, -1);
    for (const std::string& line : lines) {
        int t = std::stoi(line.substr(0, line.find(':')));
        int i = std::stoi(line.substr(line.find(':') + 1));
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
}

TEST(DebugOut, CurrentPrinterIsStartedOnceAndKept) {
    DebugOut* first = DebugOut::current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(DebugOut::current(), first);
    EXPECT_EQ(DebugOut::currentIfAny(), first);
    EXPECT_FALSE(first->stopped());
    // Lines queued through the callback reach it without harm.
    DebugOut::enqueue(stamped("to the console").c_str());
}
