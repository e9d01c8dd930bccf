// A device program for tests: it serves one sink on a UDP port of its own and
// registers that sink with the device's responder through the local messages
// (port registration 0x8002 and, when asked, status registration 0x8003 to
// [::1]:19638, sent from the sink's own socket), refreshing them well inside
// the responder's expiry. It collects the clock records (0x800C) that the
// responder passes on, and hands every other datagram to onDatagram, which a
// derived sink overrides to serve a stream session.
//
//     qvtest::TestSinkProgram sink({.sinkNumber = 1, .name = "test sink"});
//     sink.start();               // inside the device's namespace
//     ... host registers port 1 and gets sink.port() back ...
//     sink.stop();
//
// A derived sink must call stop() in its own destructor: the program's thread
// may be inside onDatagram until then.
#pragma once

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct TestSinkConfig {
    // The service number hosts register (port registration p0, the second table of the kind).
    uint16_t sinkNumber = 1;
    // 1 or 4 (the local registration knows no other pairs).
    uint16_t kind = 1;
    // The registration text hosts receive.
    std::string name = "test sink";
    // The sink's own UDP port; 0 takes any free one.
    uint16_t udpPort = 0;
    // Registration flag bit 1: the sink is busy (the responder then pauses its interface scans).
    bool active = false;
    // Status registration: none when the status port is 0.
    uint16_t statusPort = 0;
    // Non-zero: a sink; zero: a control program.
    uint16_t sinkFlag = 1;
    // Passed to hosts as the protocol version.
    uint16_t statusWord = 1;
    // The endpoint the status entry reports as connected.
    VORPA::IPAddress peer;
    std::string statusText;
    // Time between refreshes (the responder forgets a registration after 10 s).
    PicoTime refresh = PicoTime::fromSeconds(2);
};

// One clock record passed on by the responder.
struct SyncRecord {
    int64_t offset = 0;
    // The host's address bytes and scope (port 0).
    VORPA::IPAddress host;
};

class TestSinkProgram {
  public:
    static constexpr uint16_t kRegistrationPort = 19638;
    static constexpr uint16_t kPortRegistration = 0x8002;
    static constexpr uint16_t kStatusRegistration = 0x8003;
    static constexpr uint16_t kSyncRecords = 0x800C;

    explicit TestSinkProgram(TestSinkConfig config);
    virtual ~TestSinkProgram();
    TestSinkProgram(const TestSinkProgram&) = delete;
    TestSinkProgram& operator=(const TestSinkProgram&) = delete;

    // Opens the sink's socket on [::]:udpPort, registers at once and starts the
    // program's thread. Sockets belong to the calling thread's namespace.
    bool start();
    // Ends the thread and closes the socket; registrations then expire.
    void stop();
    bool isRunning() const { return running_.load(); }

    // The sink's UDP port (the notify port hosts are given); 0 before start.
    uint16_t port() const { return port_.load(); }
    const TestSinkConfig& config() const { return config_; }
    // Sends both registrations now (also from another thread).
    bool registerNow();
    // Registrations sent so far.
    uint32_t registrations() const { return registrations_.load(); }
    std::vector<SyncRecord> syncRecords() const;
    // 0x800C messages received.
    uint32_t syncMessages() const { return syncMessages_.load(); }

  protected:
    // A datagram other than the responder's clock records, on the program's thread.
    virtual void onDatagram(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    // The sink's socket, for answers sent from onDatagram.
    VORPA::UDPV6& socket() { return socket_; }

  private:
    void threadMain();
    void takeSyncRecords(const uint8_t* bytes, size_t length);

    const TestSinkConfig config_;
    VORPA::UDPV6 socket_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<uint32_t> registrations_{0};
    std::atomic<uint32_t> syncMessages_{0};
    mutable std::mutex mutex_; // guards records_ and sends
    std::vector<SyncRecord> records_;
};

} // namespace qvtest
