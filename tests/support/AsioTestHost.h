// A host that drives a driver through IASIO the way an audio host does:
// create, init, the questions before a stream, createBuffers with its
// callbacks, start, buffer switches (silence), and the reset a driver asks
// for through the message callback: the host says it takes
// kAsioResetRequest, and on the request stops and disposes of the stream,
// releases the driver, creates it again and inits it, as hosts do when their
// device went away (init then fails while the device is gone).
//
//     qvtest::AsioTestHost host([&] { return makeDriver(); });
//     ASSERT_TRUE(host.open());             // create + init
//     ASSERT_TRUE(host.startStream(48000)); // buffers, start
//     ... the target goes silent ...
//     ASSERT_TRUE(host.waitReset(10000));
//     host.reinitResult();                  // ASIOFalse while the target is gone
//
// The callbacks are plain functions without a context: up to kSlots hosts
// may exist at once, each on callbacks of its own.
#pragma once

#include "platform/asio.h"
#include "platform/threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class AsioTestHost {
  public:
    static constexpr int kSlots = 4;

    // How the host answers the driver's reset request.
    enum class Reset {
        // Stops and disposes inside the message, then (on its own thread)
        // releases the driver, creates and inits it again.
        Inside,
        // Stops, disposes and releases the driver inside the message, then
        // creates and inits it again on its own thread.
        ReleaseInside,
        // Returns at once; its own thread then stops, disposes, releases,
        // creates and inits again (how most hosts defer the work).
        Deferred,
        // Says it does not take the reset request.
        Unsupported,
        // Asked whether it takes the request, runs the whileAsked hook
        // before it answers yes (the hook may end the stream on another
        // thread meanwhile, as a host's own thread may); takes the request
        // like Deferred.
        AskedSlowly,
    };

    // create makes a driver with one reference (released by the host).
    explicit AsioTestHost(std::function<IASIO*()> create, Reset reset = Reset::Deferred);
    // Stops, disposes and releases what is still there.
    ~AsioTestHost();
    AsioTestHost(const AsioTestHost&) = delete;
    AsioTestHost& operator=(const AsioTestHost&) = delete;

    // Creates the driver and inits it; false when either failed (errorText says why).
    bool open();
    // Two output channels of bufferFrames, the rate set, buffers created, start.
    bool startStream(double rate, int32_t bufferFrames = 256);
    // stop and disposeBuffers (a host's own end of the stream); then the
    // callbacks of the stream are freed, as a host frees its own.
    void stopStream();
    // What the host does, inside the driver's question, before it answers
    // (Reset::AskedSlowly).
    void setWhileAsked(std::function<void()> hook) { whileAsked_ = std::move(hook); }
    // What the host does inside its buffer switch number `at` (from 1), on
    // the driver's buffer thread, once it filled its half: end the stream,
    // release the driver, as a host may at any moment.
    void setInSwitch(uint64_t at, std::function<void()> hook) {
        inSwitchAt_ = at;
        inSwitch_ = std::move(hook);
    }
    // Calls the driver made to the callbacks after disposeBuffers or the
    // driver's release returned.
    int callsAfterDispose() const { return lateCalls_.load(); }
    // Release of the driver (nothing when there is none).
    void releaseDriver();
    // What the host does right after each Release of the driver returned,
    // on the thread that released it.
    void setAfterRelease(std::function<void()> hook) { afterRelease_ = std::move(hook); }
    // The thread the driver's reset request came on (0 before it came).
    platform::ThreadId resetThread() const { return resetThread_.load(); }

    // Waits until the driver asked for a reset (false after timeoutMs).
    bool waitReset(int timeoutMs);
    // Waits until the host has dealt with the reset: the stream stopped and
    // disposed, the driver released, created and inited again.
    bool waitReinit(int timeoutMs);

    uint64_t switches() const { return switches_.load(); }
    // Reset requests the driver made, and whether it asked if the host takes them.
    int resetRequests() const { return resets_.load(); }
    bool askedResetSupport() const { return askedSupport_.load(); }
    // When the last buffer switch and the reset request came.
    std::chrono::steady_clock::time_point lastSwitch() const;
    std::chrono::steady_clock::time_point resetAt() const;
    // init of the driver created after the reset, and its error text.
    ASIOBool reinitResult() const;
    std::string errorText() const;
    // The driver (null after release).
    IASIO* driver() const { return driver_; }

  private:
    void bufferSwitch(int32_t half);
    void countLate();
    int32_t message(int32_t selector, int32_t value);
    void afterReset();
    template <int N> friend struct AsioTestHostSlot;

    std::function<IASIO*()> create_;
    Reset reset_;
    int slot_ = -1;
    IASIO* driver_ = nullptr;
    std::vector<ASIOBufferInfo> buffers_;
    // The stream's callbacks, a copy of the slot's, freed after its dispose.
    ASIOCallbacks* callbacks_ = nullptr;
    std::atomic<bool> disposed_{false};
    std::atomic<int> lateCalls_{0};
    std::function<void()> whileAsked_;
    std::function<void()> afterRelease_;
    std::function<void()> inSwitch_;
    uint64_t inSwitchAt_ = 0;
    std::atomic<platform::ThreadId> resetThread_{0};
    int32_t halfBytes_ = 0;
    bool streaming_ = false;
    std::atomic<uint64_t> switches_{0};
    std::atomic<int> resets_{0};
    std::atomic<bool> askedSupport_{false};
    std::atomic<int64_t> lastSwitch_{0}; // steady clock ticks
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point resetAt_{};
    bool resetPending_ = false;
    bool reinitDone_ = false;
    bool quit_ = false;
    ASIOBool reinit_ = ASIOFalse;
    std::string errorText_;
    std::thread worker_; // the host's own thread for the deferred work
};

} // namespace qvtest
