#pragma once
// The console printer of log lines: a ring of 120 fixed text slots filled by
// the logging threads and drained by a printer thread of its own at idle
// priority, so that a thread that logs never waits for the console.
//
// Ring rules: the next slot to print is (lastRead + 1) mod 120; the ring is
// empty when that equals write and full when write equals lastRead, so at most
// 119 lines wait. A producer fills slot write only while write differs from
// lastRead, and lastRead moves on only after its slot is printed, so the
// printer reads a slot without the lock while producers fill others.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class DebugOut {
  public:
    static constexpr size_t kSlots = 120;
    static constexpr size_t kSlotSize = 1500;
    // The message part of a stamped line starts after the 31-character prefix.
    static constexpr size_t kMessageOffset = 31;
    // Tries a producer makes on a full ring before it drops its line.
    static constexpr uint32_t kFullRetries = 10;

    // Where the printer writes. The default writes to standard output.
    class Output {
      public:
        virtual ~Output() = default;
        // One printed line, without its line end; written and flushed.
        virtual void printLine(const char* text, size_t length) = 0;
        // A producer's note on a full ring ("wait debug out", "timeout debug out").
        virtual void notice(const char* text) = 0;
    };
    static Output& standardOutput();

    // An empty ring and a running printer thread; a thread that cannot be
    // started raises the thread library's system error.
    explicit DebugOut(Output& output = standardOutput());
    // Stops the printer if it still runs.
    ~DebugOut();
    DebugOut(const DebugOut&) = delete;
    DebugOut& operator=(const DebugOut&) = delete;

    // The log sender's callback: queues the message part of a stamped,
    // NUL-terminated line into the current printer (nothing without one).
    static void enqueue(const char* stamped);
    // The same for a given printer.
    static void enqueueTo(DebugOut* printer, const char* stamped);

    // Where the process's printer writes once it starts (standard output
    // unless a program says otherwise, before its first line is logged).
    static void setProcessOutput(Output& output);

    // The process's current printer, started on first use. It runs until the
    // process ends, when it is stopped; it is never freed, so a thread that
    // still holds it may go on queueing (its lines are then dropped).
    static DebugOut* current();
    // The current printer if one was started, else null.
    static DebugOut* currentIfAny();

    // Sets stop, wakes the printer and joins it. Lines still pending are not
    // printed. A stopped printer is never restarted.
    void stop();
    bool stopped() const { return stop_.load(std::memory_order_acquire); }

  private:
    void run();
    bool full() const {
        return write_.load(std::memory_order_acquire) == lastRead_.load(std::memory_order_acquire);
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    char slots_[kSlots][kSlotSize];
    std::atomic<uint64_t> write_{0};
    std::atomic<uint64_t> lastRead_{kSlots - 1};
    std::mutex lock_;
    std::condition_variable wake_;
    Output& output_;
    std::mutex joinLock_; // stop may be called from several threads
};
