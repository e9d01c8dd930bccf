/*
 * Keeps one process-wide LogSink that sends stamped log text as UDP datagrams to a loopback port,
 * to a callback, or to both. replaceAndOpen makes changes under gReplaceLock, reuses the current
 * sink when it already matches, and otherwise installs a new one through setInstance, which also
 * makes it the current LogTarget. Replaced and closed sinks go to a list that is never freed, so a
 * pointer a thread read from instance() stays usable. openPort can bind the socket after open has
 * run.
 */
#include "vorpa/LogSink.h"

#include "vorpa/DebugOut.h"

#include <vector>

namespace {

std::atomic<LogSink*> gCurrentSink{nullptr};
std::mutex gReplaceLock;

// Senders that were replaced; kept until the process ends.
std::vector<LogSink*>& retiredSenders() {
    // Allocated once and never destroyed, so the list stays usable while statics are torn down at
    // exit.
    static auto* retired = new std::vector<LogSink*>();
    return *retired;
}

} // namespace

LogSink::LogSink() = default;

LogSink::~LogSink() {
    // The globals are cleared only when this sink is the current one.
    if (gCurrentSink.load(std::memory_order_acquire) == this) setInstance(nullptr);
}

bool LogSink::open(uint32_t facility, Callback callback, uint16_t port) {
    facility_.store(facility, std::memory_order_relaxed);
    callback_.store(callback, std::memory_order_release);
    if (callback == &DebugOut::enqueue) DebugOut::current();
    // Any callback other than the console one makes the sink callback-only, and openPort then
    // refuses; a null or console callback can still use a UDP port.
    if (callback != nullptr && callback != &DebugOut::enqueue) {
        // Such a sender only calls its callback and never opens a socket.
        std::lock_guard<std::mutex> guard(openLock_);
        callbackOnly_ = true;
        return true;
    }
    // Port 0 leaves the socket closed; openPort can still open it later.
    if (port == 0) return true;
    return openPort(port);
}

bool LogSink::openPort(uint16_t port) {
    std::lock_guard<std::mutex> guard(openLock_);
    if (callbackOnly_) return false;
    // A repeat call keeps the existing socket and destination even when port differs.
    if (ready_.load(std::memory_order_acquire)) return true;
    if (!isOpen() && !VORPA::UDPV6::open()) return false;
    // Binds to loopback with local port 0, leaving the choice of port to the system.
    VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
    if (!bind(local)) {
        VORPA::Socket::close();
        return false;
    }
    destination_ = VORPA::IPAddress::loopback(port);
    // Published after destination_ is written, so a reader that sees ready_ with acquire also sees
    // the destination.
    ready_.store(true, std::memory_order_release);
    return true;
}

VORPA::IPAddress LogSink::destination() const {
    // An unopened sink reports a default-constructed address.
    return ready_.load(std::memory_order_acquire) ? destination_ : VORPA::IPAddress();
}

void LogSink::sendStamped(const char* text, size_t length) {
    if (ready_.load(std::memory_order_acquire)) {
        // A datagram that cannot be sent is dropped; logging reports nothing.
        (void)sendTo(VORPA::BufferCS_const(text, length), destination_);
    }
    // The callback runs after any datagram and receives the text alone, with no length.
    if (Callback cb = callback_.load(std::memory_order_acquire)) cb(text);
}

bool LogSink::replaceAndOpen(uint32_t facility, Callback callback, uint16_t port) {
    std::lock_guard<std::mutex> guard(gReplaceLock);
    LogSink* current = gCurrentSink.load(std::memory_order_acquire);
    // A sender of the same form would behave exactly as the current one does.
    const bool sameForm = current != nullptr && current->facility_.load() == facility &&
                          current->callback_.load() == callback &&
                          (port == 0 || !current->socketReady() || current->destination_.hostPort() == port);
    // A matching sink is reopened in place; asking for a port other than its bound one makes a new
    // sink, since openPort never moves a bound socket.
    if (sameForm) return current->open(facility, callback, port);
    LogSink* sink = new LogSink();
    if (current != nullptr) retiredSenders().push_back(current);
    // The new sink becomes current before open runs, so it stays installed even if open fails.
    setInstance(sink);
    return sink->open(facility, callback, port);
}

bool LogSink::openDefault() {
    return replaceAndOpen(kFacility, nullptr, kPort);
}

bool LogSink::create(uint32_t facility, uint16_t port, bool console) {
    return replaceAndOpen(facility, console ? &DebugOut::enqueue : nullptr, port);
}

bool LogSink::openWithCallback(uint32_t facility, Callback callback) {
    return replaceAndOpen(facility, callback, 0);
}

void LogSink::setFacility(uint32_t facility) {
    if (LogSink* sink = instance()) sink->facility_.store(facility, std::memory_order_relaxed);
}

uint32_t LogSink::facility() {
    LogSink* sink = instance();
    return sink != nullptr ? sink->facility_.load(std::memory_order_relaxed) : 0;
}

LogSink::Callback LogSink::callback() {
    LogSink* sink = instance();
    return sink != nullptr ? sink->callback_.load(std::memory_order_acquire) : nullptr;
}

LogSink* LogSink::instance() {
    return gCurrentSink.load(std::memory_order_acquire);
}

void LogSink::setInstance(LogSink* sink) {
    gCurrentSink.store(sink, std::memory_order_release);
    // The sink pointer and the LogTarget used by LogLine change together.
    setCurrentLogTarget(sink);
}

void LogSink::close() {
    std::lock_guard<std::mutex> guard(gReplaceLock);
    LogSink* current = gCurrentSink.load(std::memory_order_acquire);
    if (current == nullptr) return;
    setInstance(nullptr);
    // The closed sink is retired rather than deleted, and its socket is left as it is.
    retiredSenders().push_back(current);
}

void LogSink::send(uint8_t priority, char* text, size_t length) {
    LogSink* sink = instance();
    if (sink == nullptr) return;
    // The first 21 bytes of text are overwritten by the stamp, so they must be reserved for it.
    StampedText stamped = stampLogText(priority, text, length);
    sink->sendStamped(stamped.text, stamped.length);
}

bool setLogLevelAndPort(int32_t level, uint16_t port) {
    // The level changes even when there is no sink and false is returned.
    setLogLevel(level);
    LogSink* sink = LogSink::instance();
    return sink != nullptr ? sink->openPort(port) : false;
}
