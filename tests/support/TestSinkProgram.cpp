/*
 * Runs a sink program on one UDP socket and thread. start() binds the socket, sends the
 * registrations once, then threadMain waits in 20 ms slices, re-sending them whenever the refresh
 * interval has passed and sorting each datagram. Loopback messages whose word 2 is kSyncRecords
 * are parsed into records_; every other datagram goes to onDatagram. mutex_ orders registration
 * sends against the socket close in stop(), so a registerNow from another thread after stop()
 * returns false and sends nothing.
 */
#include "TestSinkProgram.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/SendBuffer.h"

#include <cstring>

namespace qvtest {

namespace {

// Wait slice of the program's thread: stop() takes effect within it.
constexpr PicoTime kSlice = PicoTime::fromMilliseconds(20);

} // namespace

TestSinkProgram::TestSinkProgram(TestSinkConfig config) : config_(std::move(config)) {}

TestSinkProgram::~TestSinkProgram() {
    stop();
}

bool TestSinkProgram::start() {
    if (running_.load()) return true;
    if (!socket_.open()) return false;
    VORPA::IPAddress any;
    any.setHostPort(config_.udpPort);
    if (!socket_.bind(any)) {
        socket_.close();
        return false;
    }
    port_.store(any.hostPort());
    stopping_.store(false);
    // Set before registerNow, which sends nothing and returns false unless running_ is true.
    running_.store(true);
    registerNow();
    thread_ = std::thread([this] { threadMain(); });
    return true;
}

void TestSinkProgram::stop() {
    // The thread is joined before the socket closes, so threadMain never waits on a closed socket;
    // exchange makes a second stop() skip the close.
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (running_.exchange(false)) {
        std::lock_guard<std::mutex> lock(mutex_);
        socket_.close();
    }
}

bool TestSinkProgram::registerNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_.load()) return false;
    const VORPA::IPAddress responder = VORPA::IPAddress::loopback(kRegistrationPort);
    // Value 2 is flag bit 1, the busy bit.
    const uint16_t flags = config_.active ? 2 : 0;
    const uint16_t p = port_.load();

    QUORVEL::SendBuffer port(kPortRegistration, flags, config_.sinkNumber, 0, p, config_.kind);
    port.setPayloadText(config_.name);
    port.finish();
    bool ok = socket_.sendTo(port.view(), responder);

    if (config_.statusPort != 0) {
        QUORVEL::SendBuffer status(kStatusRegistration, flags, config_.statusPort, config_.sinkFlag, 0,
                                   config_.statusWord);
        // Payload layout: 16 address bytes, 2 port bytes, then the text; text "ok" gives 20 bytes.
        status.setPayloadSize(18 + config_.statusText.size());
        std::memcpy(status.payload(), config_.peer.bytes(), 16);
        // Copied without swapping, so the port goes out in the order it is stored.
        const uint16_t peerPort = config_.peer.port(); // network order, as stored
        std::memcpy(status.payload() + 16, &peerPort, 2);
        if (!config_.statusText.empty())
            std::memcpy(status.payload() + 18, config_.statusText.data(), config_.statusText.size());
        status.finish();
        ok = socket_.sendTo(status.view(), responder) && ok;
    }
    registrations_.fetch_add(1);
    return ok;
}

std::vector<SyncRecord> TestSinkProgram::syncRecords() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void TestSinkProgram::onDatagram(const uint8_t*, size_t, const VORPA::IPAddress&) {}

void TestSinkProgram::takeSyncRecords(const uint8_t* bytes, size_t length) {
    const size_t n = QUORVEL::messagePayloadSize(bytes, length);
    const uint8_t* p = bytes + QUORVEL::kMessageHeaderSize;
    std::lock_guard<std::mutex> lock(mutex_);
    // Each 26-byte record holds an 8-byte little-endian offset, 16 address bytes and a 2-byte
    // little-endian scope. With n = 60 there are two records, and the trailing 8 bytes are
    // ignored.
    for (size_t at = 0; at + 26 <= n; at += 26) {
        SyncRecord record;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t{p[at + i]} << (8 * i);
        record.offset = static_cast<int64_t>(v);
        record.host =
            VORPA::IPAddress::fromBytes(p + at + 8, 0, uint32_t{p[at + 24]} | uint32_t{p[at + 25]} << 8);
        records_.push_back(record);
    }
    syncMessages_.fetch_add(1);
}

void TestSinkProgram::threadMain() {
    VORPA::ByteBuffer buffer;
    VORPA::IPAddress sender;
    PicoTime last = PicoTime::now();
    while (!stopping_.load()) {
        const int w = socket_.waitReadable(kSlice);
        // 0 ends the loop, and 2 means a datagram waits. Any other value only leads to the refresh
        // check.
        if (w == 0) break;
        const PicoTime now = PicoTime::now();
        if (PicoTime::compare(PicoTime::subtract(now, last), config_.refresh) >= 0) {
            registerNow();
            last = now;
        }
        if (w != 2) continue;
        if (!socket_.receiveFrom(buffer, sender) || buffer.empty()) continue;
        const uint8_t* b = buffer.data();
        if (sender.isLoopback() && QUORVEL::messageIsValid(b, buffer.size()) &&
            QUORVEL::messageWord(b, buffer.size(), 2) == kSyncRecords)
            takeSyncRecords(b, buffer.size());
        else
            onDatagram(b, buffer.size(), sender);
    }
}

} // namespace qvtest
