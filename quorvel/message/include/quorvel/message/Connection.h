#pragma once
// The request/answer channel of discovery, the stream session and the control
// table: a socket (its own or the caller's), the local interfaces it works on
// and extra peers that discovery also asks directly.
//
// sendAck sends a request and waits for the matching answer from the same
// address, port and scope, up to three tries. Each try has one deadline: a
// packet that is skipped (malformed, from another peer, another code) does not
// extend it, so unrelated traffic cannot stall an exchange.
//
// An answer that comes after its try's time-out is still on its way when the
// next request goes out, and many answers carry nothing that tells them from
// the answer to another request (the n-th option text of an item, one part of
// an information list, a count). Two rules keep every exchange to its own
// answers:
//
// With setPortPerExchange an owned socket bound to port 0 moves to a new local
// port as each exchange begins, and all tries of the exchange go out from it:
// a late answer to an earlier try of the same exchange still arrives there and
// is taken, while an answer to an earlier exchange arrives at a port that has
// closed (the new port is bound before the old one closes, so the two differ).
//
// Where the port must stay (a stream session's socket, a caller's socket),
// setSkipLateAnswers does it by waiting: an exchange in which a try went
// unanswered within its time leaves its answers possibly still on their way,
// so the next exchange first lets in and drops what arrives until two answer
// times after that exchange's last try (late answers, and every copy of them
// however often the link repeats them). And a copy of the last answer taken,
// arriving in the first try of an exchange for another request, is dropped:
// the link repeated it (a peer that answers the new request with the same
// bytes is taken at its next try).
//
// setFreshPortAfterLoss (the former rule) moves the port only after an
// exchange that left a try unanswered.

#include "quorvel/message/ConnectionBuffer.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace VORPA {
class EthernetSocket;
class UDPV6;
} // namespace VORPA

namespace QUORVEL {

struct InterfaceEntry {
    VORPA::IPAddress address; // port 0, scope = interface index (0 for ::1)
    uint32_t mtu = 0;
    uint32_t interfaceIndex = 0;
    std::array<uint8_t, 6> hardwareAddress{};
};

// Answers of a discovery query, keyed by the answering peer (address, port, scope).
using AnswerMap = std::map<VORPA::IPAddress, std::unique_ptr<ConnectionBuffer>>;

class Connection {
  public:
    // The port targets answer discovery and host requests on.
    static constexpr uint16_t kDiscoveryPort = 19642;

    // Its own UDP/IPv6 socket, not yet opened.
    Connection();
    // The caller's socket, never opened, closed or deleted here.
    explicit Connection(VORPA::EthernetSocket* socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Empty lists; the given socket, not owned (an owned one is deleted first).
    void attach(VORPA::EthernetSocket* socket);

    // Own socket: packet size 4096, UDP over IPv6, non-blocking, bound to the
    // address (a port 0 gets the chosen port written back). A caller's socket: true.
    bool open(VORPA::IPAddress& local);
    bool open(const VORPA::IPAddress& local) {
        VORPA::IPAddress copy = local;
        return open(copy);
    }
    void close();

    bool receiveFrom(ConnectionBuffer& message, VORPA::IPAddress& sender, PicoTime timeout);
    // True when the exchange ran; the answer is then non-empty only for a positive
    // answer (expected code with flag bit 0). Empty: echoed, rejected or unanswered.
    bool sendAck(ConnectionBuffer& request, const VORPA::IPAddress& peer, uint16_t expected,
                 ConnectionBuffer& answer, PicoTime timeout);
    // The last sendAck ran out of tries with no answer at all: its empty answer
    // says nothing about the request (a rejection or an echo does).
    bool lastUnanswered() const { return lastUnanswered_; }
    // One query to ff02::1 on every local interface (to ::1 for the loopback entry)
    // and to every extra address; collects the valid answers (code 1, flag bit 0).
    bool findMulti(ConnectionBuffer& query, AnswerMap& answers, bool includeLoopback);
    void getLocalAddresses(std::vector<InterfaceEntry>& out, bool includeLoopback, bool force);
    bool interfaceMtu(uint32_t interfaceIndex, uint32_t& mtu);

    VORPA::EthernetSocket* socket() const { return socket_; }
    // The owned socket (null when attached to a caller's).
    VORPA::UDPV6* ownSocket() const { return owned_.get(); }
    bool ownsSocket() const { return owned_ != nullptr; }
    std::vector<InterfaceEntry>& interfaces() { return interfaces_; }
    std::vector<VORPA::IPAddress>& extraAddresses() { return extraAddresses_; }
    // The configuration program's build: enumerates afresh every time and writes
    // no discovery debug lines.
    void setConfigurationBuild(bool on) { configurationBuild_ = on; }
    // Move an owned socket to a new local port after a try went unanswered (see
    // above). Off by default: the driver's registrations name its port.
    void setFreshPortAfterLoss(bool on) { freshPortAfterLoss_ = on; }
    // Drop the answers still owed to tries that went unanswered in time (see above).
    void setSkipLateAnswers(bool on) { skipLateAnswers_ = on; }
    // A new local port for every exchange (see above); owned sockets bound to port 0 only.
    void setPortPerExchange(bool on) { portPerExchange_ = on; }
    // The local ports the owned socket has had so far (1 after the first open).
    uint64_t portsUsed() const { return portsUsed_; }
    // Asks the system for a receive buffer of this many bytes on the owned
    // socket at every open (and every new port): a burst of answers to one
    // discovery query must all find room. 0 (the default) leaves the system's.
    void setReceiveBufferBytes(int bytes) { receiveBufferBytes_ = bytes; }
    // The answer times of every exchange made on this connection: the
    // protocol's own unless set here, by the owner, while no exchange runs on it.
    void setTimes(const ProtocolTimes& times) { times_ = times; }
    const ProtocolTimes& times() const { return times_; }

  protected:
    // Moves an owned socket bound to port 0 to a new port now (as an exchange
    // with setPortPerExchange does).
    void newExchangePort() { renewPort(); }

  private:
    ProtocolTimes times_;
    bool sendTo(ConnectionBuffer& query, const VORPA::IPAddress& destination);
    // An owned socket bound to port 0 reopened on another port (the new one is
    // bound before the old one closes, so the two differ); on failure the old
    // socket stays.
    void renewPort();
    // Lets in and drops whatever arrives until the quiet time after a late exchange has passed.
    bool waitOutLateAnswers();
    // A 64-bit digest of a datagram's bytes (FNV-1a).
    static uint64_t digest(const ConnectionBuffer& message);

    std::vector<InterfaceEntry> interfaces_;
    bool interfacesLoopback_ = false;
    VORPA::EthernetSocket* socket_ = nullptr;
    std::unique_ptr<VORPA::UDPV6> owned_;
    std::vector<VORPA::IPAddress> extraAddresses_;
    bool configurationBuild_ = false;
    bool freshPortAfterLoss_ = false;
    bool skipLateAnswers_ = false;
    bool portPerExchange_ = false;
    bool lastUnanswered_ = false;
    uint64_t portsUsed_ = 0;
    int receiveBufferBytes_ = 0;
    // Fixed-port rule: nothing is taken before this time (0: no wait).
    PicoTime quietUntil_;
    // The last answer taken (its sender and digest) and the request it answered.
    VORPA::IPAddress lastSender_;
    uint64_t lastAnswerDigest_ = 0;
    uint64_t lastRequestDigest_ = 0;
    bool haveLastAnswer_ = false;
    // The local address of the last open, with the port as it was asked.
    VORPA::IPAddress local_;
};

} // namespace QUORVEL
