/*
 * Prints log lines on a background thread so callers never wait for output. Writers copy each
 * message, minus its stamp prefix, into a ring of fixed slots under lock_. The printer thread, at
 * idle priority, polls the ring every 100 ms or on a wake-up and hands each line to an Output. One
 * process-wide printer is created lazily by current(), never freed, and stopped at exit.
 */
#include "vorpa/DebugOut.h"

#include "vorpa/ThreadUtil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class StandardOutput : public DebugOut::Output {
  public:
    // Flushing after each line makes it appear at once rather than sit in the stdio buffer.
    void printLine(const char* text, size_t length) override {
        std::fwrite(text, 1, length, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void notice(const char* text) override {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

// Read without a lock on the fast path; gCurrentLock only serializes creation and the process
// output.
std::atomic<DebugOut*> gCurrent{nullptr};
std::mutex gCurrentLock;
DebugOut::Output* gProcessOutput = nullptr; // under gCurrentLock

// Registered with atexit so the printer thread is joined before the process tears down.
void stopCurrentAtExit() {
    if (DebugOut* printer = gCurrent.load(std::memory_order_acquire)) printer->stop();
}

// Length of the stamped text up to limit characters (it may be shorter than the
// prefix when the priority had fewer than three digits).
size_t boundedLength(const char* text, size_t limit) {
    const void* nul = std::memchr(text, '\0', limit);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : limit;
}

} // namespace

DebugOut::Output& DebugOut::standardOutput() {
    static StandardOutput output;
    return output;
}

DebugOut::DebugOut(Output& output) : output_(output) {
    slots_[0][0] = '\0';
    // Started last, after the first slot is terminated, because run() reads the ring from then on.
    thread_ = std::thread([this] { run(); });
}

DebugOut::~DebugOut() {
    stop();
}

void DebugOut::setProcessOutput(Output& output) {
    std::lock_guard<std::mutex> guard(gCurrentLock);
    gProcessOutput = &output;
}

DebugOut* DebugOut::current() {
    if (DebugOut* printer = gCurrent.load(std::memory_order_acquire)) return printer;
    std::lock_guard<std::mutex> guard(gCurrentLock);
    // Checked again under the lock so two threads racing past the first load cannot create two
    // printers.
    if (DebugOut* printer = gCurrent.load(std::memory_order_acquire)) return printer;
    // Never freed: a logging thread may hold the pointer until the process ends.
    DebugOut* printer = new DebugOut(gProcessOutput != nullptr ? *gProcessOutput : standardOutput());
    gCurrent.store(printer, std::memory_order_release);
    std::atexit(stopCurrentAtExit);
    return printer;
}

DebugOut* DebugOut::currentIfAny() {
    return gCurrent.load(std::memory_order_acquire);
}

void DebugOut::enqueue(const char* stamped) {
    enqueueTo(gCurrent.load(std::memory_order_acquire), stamped);
}

void DebugOut::enqueueTo(DebugOut* printer, const char* stamped) {
    if (printer == nullptr || stamped == nullptr) return;
    // An empty message (nothing after the prefix) is not queued.
    if (boundedLength(stamped, kMessageOffset + 1) <= kMessageOffset) return;
    const char* message = stamped + kMessageOffset;

    std::unique_lock<std::mutex> guard(printer->lock_);
    // While the ring is full the lock is dropped and the printer woken. The first attempt only
    // posts a notice, later ones sleep 1 ms, and after kFullRetries attempts or once stopped the
    // message is dropped.
    for (uint32_t attempt = 0; printer->full(); ++attempt) {
        guard.unlock();
        if (attempt >= kFullRetries || printer->stopped()) {
            printer->output_.notice("timeout debug out");
            return;
        }
        printer->wake_.notify_all();
        if (attempt == 0)
            printer->output_.notice("wait debug out");
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.lock();
    }
    const uint64_t slot = printer->write_.load(std::memory_order_relaxed);
    // Cut to kSlotSize - 1 characters so the terminator always fits.
    const size_t length = boundedLength(message, kSlotSize - 1);
    std::memcpy(printer->slots_[slot], message, length);
    printer->slots_[slot][length] = '\0';
    // The release store publishes the slot's bytes before the printer can see the new write index.
    printer->write_.store(slot + 1 == kSlots ? 0 : slot + 1, std::memory_order_release);
    // The printer is not woken: it finds the line on its next poll.
}

void DebugOut::run() {
    VORPA::setCurrentThreadPriority(3);
    while (!stop_.load(std::memory_order_acquire)) {
        const uint64_t last = lastRead_.load(std::memory_order_relaxed);
        const uint64_t next = last + 1 == kSlots ? 0 : last + 1;
        // The ring is empty when the slot after the last one printed is the next to be written.
        if (next == write_.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> guard(lock_);
            // enqueueTo never notifies, so this 100 ms time-out is what makes new lines appear.
            wake_.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::milliseconds(100), [&] {
                return next != write_.load(std::memory_order_acquire) ||
                       stop_.load(std::memory_order_acquire);
            });
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) break;
        output_.printLine(slots_[next], std::strlen(slots_[next]));
        // Advanced only after printLine, so the slot counts as unread while it is printed.
        lastRead_.store(next, std::memory_order_release);
    }
}

void DebugOut::stop() {
    stop_.exchange(true, std::memory_order_acq_rel);
    {
        // Taken so that a printer about to wait cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(lock_);
    }
    wake_.notify_all();
    // joinLock_ makes concurrent stops join once; the thread-id test keeps the printer from
    // joining itself.
    std::lock_guard<std::mutex> joinGuard(joinLock_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
