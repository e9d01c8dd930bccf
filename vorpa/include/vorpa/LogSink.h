#pragma once
// The log sender: the process-wide end point of every LogLine. It sends each
// stamped line as one UDP/IPv6 datagram from the loopback address to a port on
// the loopback address and hands the same text to an optional callback (the
// console printer in the configuration program).
//
// Senders are never freed: a sender that is replaced stays alive (and its
// socket open) until the process ends, because another thread may still be
// sending through the pointer it read. Replacing a sender by one of the same
// form reuses the current one.

#include "vorpa/IPAddress.h"
#include "vorpa/LogTarget.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class LogSink : public VORPA::UDPV6, public LogTarget {
  public:
    // The callback receives the stamped text from its "<", NUL-terminated.
    using Callback = void (*)(const char* stamped);

    static constexpr uint32_t kFacility = 16;
    static constexpr uint16_t kPort = 19640;

    // A closed socket, facility 0, no callback, no destination.
    LogSink();
    ~LogSink() override;

    // Stores the facility and the callback; with the console printer's callback
    // starts the printer; opens the socket towards the port unless another
    // callback is set or the port is 0. True unless opening the socket failed.
    bool open(uint32_t facility, Callback callback, uint16_t port);
    // Opens the socket if it is closed, bound to [::1] with a port of the
    // system's choice, and sends to [::1]:port from then on. An open socket
    // keeps its destination. False when the socket cannot be opened or bound,
    // and for a sender that only calls a callback of its own.
    bool openPort(uint16_t port);

    // The driver's form: facility 16, no callback, port 19640.
    static bool openDefault();
    // The configuration program's form: the console printer as callback when
    // console is set.
    static bool create(uint32_t facility, uint16_t port, bool console);
    // A sender without a port.
    static bool openWithCallback(uint32_t facility, Callback callback);

    // The current sender's facility and callback (0 and null without one).
    static void setFacility(uint32_t facility);
    static uint32_t facility();
    static Callback callback();

    // The current sender; setInstance also makes it the current log target.
    static LogSink* instance();
    static void setInstance(LogSink* sink);

    // Clears the current sender. The sender stays alive and its socket open, as
    // another thread may still be sending through it.
    static void close();

    // Stamps a caller's buffer laid out like a log record's text (the prefix
    // first, length characters, room for the NUL) and sends it through the
    // current sender; nothing without one.
    static void send(uint8_t priority, char* text, size_t length);

    // LogTarget
    uint32_t logFacility() const override { return facility_.load(std::memory_order_relaxed); }
    void sendStamped(const char* text, size_t length) override;

    // Where the datagrams go; all zero until the socket is open.
    VORPA::IPAddress destination() const;
    bool socketReady() const { return ready_.load(std::memory_order_acquire); }

  private:
    // Makes a sender of this form current (reusing the current one when it has
    // the same form) and opens it.
    static bool replaceAndOpen(uint32_t facility, Callback callback, uint16_t port);

    std::atomic<uint32_t> facility_{0};
    std::atomic<Callback> callback_{nullptr};
    VORPA::IPAddress destination_;
    // Set once the socket is open and the destination stored; sends look at
    // nothing else before it.
    std::atomic<bool> ready_{false};
    bool callbackOnly_ = false;
    std::mutex openLock_;
};

// Stores the global level; when a sender exists, opens its socket towards the
// port (LogSink::openPort) and returns that result, else false.
bool setLogLevelAndPort(int32_t level, uint16_t port);
