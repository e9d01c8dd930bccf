#include "quorvel/message/Connection.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/EthernetSocket.h"
#include "vorpa/LogLine.h"
#include "vorpa/UDPV6.h"

#include "platform/sockets.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

constexpr size_t kPacketSize = 4096;
// Datagrams dropped at most before a request goes out (a flood cannot hold it).
constexpr int kStaleLimit = 64;

bool samePeer(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
    return std::memcmp(a.bytes(), b.bytes(), 16) == 0 && a.port() == b.port() && a.scope() == b.scope();
}

// Time left until the deadline: 0 once it is reached or passed.
uint64_t remainingUntil(PicoTime deadline) {
    const PicoTime now = PicoTime::now();
    if (PicoTime::compare(deadline, now) <= 0) return 0;
    return deadline.value() - now.value();
}

VORPA::IPAddress allNodes(uint32_t scope) {
    static constexpr uint16_t kGroups[8] = {0xff02, 0, 0, 0, 0, 0, 0, 1};
    VORPA::IPAddress a = VORPA::IPAddress::fromGroups(kGroups, Connection::kDiscoveryPort);
    a.setScope(scope);
    return a;
}

} // namespace

Connection::Connection() : owned_(std::make_unique<VORPA::UDPV6>()) {
    socket_ = owned_.get();
}

Connection::Connection(VORPA::EthernetSocket* socket) : socket_(socket) {}

Connection::~Connection() {
    close();
}

void Connection::attach(VORPA::EthernetSocket* socket) {
    close();
    owned_.reset();
    interfaces_.clear();
    extraAddresses_.clear();
    socket_ = socket;
}

bool Connection::open(VORPA::IPAddress& local) {
    if (!owned_) return true;
    local_ = local;
    owned_->setPacketSize(kPacketSize);
    if (!owned_->Socket::open(VORPA::Socket::UdpV6)) return false;
    owned_->setBlocking(false);
    if (!owned_->bind(local)) return false;
    if (receiveBufferBytes_ > 0) platform::socketSetReceiveBuffer(owned_->handle(), receiveBufferBytes_);
    ++portsUsed_;
    return true;
}

void Connection::renewPort() {
    if (!owned_ || !owned_->isOpen() || local_.port() != 0) return;
    VORPA::UDPV6 fresh;
    fresh.setPacketSize(owned_->packetSize());
    if (!fresh.Socket::open(VORPA::Socket::UdpV6)) return;
    fresh.setBlocking(false);
    VORPA::IPAddress local = local_;
    if (!fresh.bind(local)) return;
    if (receiveBufferBytes_ > 0) platform::socketSetReceiveBuffer(fresh.handle(), receiveBufferBytes_);
    ++portsUsed_;
    // The old socket closes here, with whatever still comes to its port.
    static_cast<VORPA::Socket&>(*owned_) = std::move(static_cast<VORPA::Socket&>(fresh));
}

void Connection::close() {
    if (owned_) owned_->close();
}

bool Connection::receiveFrom(ConnectionBuffer& message, VORPA::IPAddress& sender, PicoTime timeout) {
    const PicoTime t = timeout;
    return socket_->receiveFrom(&message.transport(), &sender, &t);
}

uint64_t Connection::digest(const ConnectionBuffer& message) {
    const VORPA::BufferCS_const bytes = message.packet();
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < bytes.length; ++i)
        h = (h ^ bytes.data[i]) * 1099511628211ull;
    return h ^ bytes.length;
}

bool Connection::waitOutLateAnswers() {
    if (quietUntil_.value() == 0) return true;
    ConnectionBuffer dropped(*socket_);
    for (;;) {
        const uint64_t left = remainingUntil(quietUntil_);
        if (left == 0) break;
        const PicoTime wait = PicoTime::fromRaw(left | 1);
        VORPA::IPAddress sender;
        if (!socket_->receiveFrom(&dropped.transport(), &sender, &wait)) return false;
        if (dropped.isEmpty()) break; // the time has passed
    }
    quietUntil_ = PicoTime();
    return true;
}

bool Connection::sendAck(ConnectionBuffer& request, const VORPA::IPAddress& peer, uint16_t expected,
                         ConnectionBuffer& answer, PicoTime timeout) {
    const uint16_t requestCommand = request.header().command;
    lastUnanswered_ = false;
    // A port of its own for this exchange: nothing meant for an earlier one reaches it.
    if (portPerExchange_) renewPort();
    // On a port that stays, the answers of an earlier exchange that went late
    // are let in and dropped first.
    if (skipLateAnswers_ && !waitOutLateAnswers()) return false;
    // What waits on the socket before the request goes out answers an earlier
    // request (a repeated answer, or one that came after its exchange gave
    // up): taken now, it would stand for this request's answer. Its peer may
    // have more on the way: with fresh ports the request leaves from a new one.
    bool stale = false;
    for (int i = 0; i < kStaleLimit; ++i) {
        const PicoTime look; // look once, do not wait
        VORPA::IPAddress sender;
        if (!socket_->receiveFrom(&answer.transport(), &sender, &look) || answer.isEmpty()) break;
        stale = true;
    }
    answer.clearReceived();
    if (stale && freshPortAfterLoss_ && !portPerExchange_) renewPort();
    const uint64_t requestDigest = skipLateAnswers_ ? digest(request) : 0;
    // A try that ended unanswered may still be answered after this exchange:
    // with fresh ports the exchange ends by leaving the port that answer goes
    // to; on a port that stays, the next exchange waits those answers out.
    bool unanswered = false;
    PicoTime lastSend;
    const auto finish = [&](bool taken, uint64_t answerDigest) {
        if (unanswered && freshPortAfterLoss_ && !portPerExchange_) renewPort();
        if (skipLateAnswers_) {
            if (unanswered) {
                const uint64_t answerTime = std::min(timeout.value(), times_.answer.value());
                quietUntil_ = PicoTime::fromRaw(lastSend.value() + 2 * answerTime);
            }
            if (taken) {
                lastSender_ = peer;
                lastAnswerDigest_ = answerDigest;
                lastRequestDigest_ = requestDigest;
                haveLastAnswer_ = true;
            }
        }
        return true;
    };
    for (int attempt = 0; attempt < ProtocolTimes::kTries; ++attempt) {
        if (!socket_->send(&request.transport())) return false;
        lastSend = PicoTime::now();
        // One deadline for the whole try: whatever is skipped only uses up its time.
        const PicoTime deadline = PicoTime::fromRaw(lastSend.value() + timeout.value());
        bool first = true;
        for (;;) {
            PicoTime wait = timeout;
            if (!first) {
                const uint64_t left = remainingUntil(deadline);
                if (left == 0) break;
                wait = PicoTime::fromRaw(left | 1);
            }
            first = false;
            VORPA::IPAddress sender;
            if (!socket_->receiveFrom(&answer.transport(), &sender, &wait)) return false;
            if (answer.isEmpty()) break; // nothing within the time: next try
            if (!answer.isValid()) {
                LogLine(7) << "sendAck RCV errpacket";
                continue;
            }
            if (!samePeer(sender, peer)) continue;
            LogLine(7) << "sendAck[" << peer.scope() << "," << sender.scope() << "]RCV:" << requestCommand;
            const uint16_t command = answer.command();
            uint64_t answerDigest = 0;
            if (skipLateAnswers_) {
                answerDigest = digest(answer);
                // The link's copy of the answer to another request.
                if (attempt == 0 && haveLastAnswer_ && answerDigest == lastAnswerDigest_ &&
                    requestDigest != lastRequestDigest_ && samePeer(sender, lastSender_))
                    continue;
            }
            if (command == requestCommand) {
                // The peer echoed the request: it does not know it.
                answer.clearReceived();
                return finish(true, answerDigest);
            }
            if (command == expected) {
                if ((answer.flags() & 1) == 0) answer.clearReceived();
                return finish(true, answerDigest);
            }
        }
        unanswered = true;
    }
    answer.clearReceived();
    lastUnanswered_ = true;
    return finish(false, 0);
}

bool Connection::sendTo(ConnectionBuffer& query, const VORPA::IPAddress& destination) {
    query.transport().setPeer(destination);
    query.transport().commit();
    return socket_->send(&query.transport());
}

bool Connection::findMulti(ConnectionBuffer& query, AnswerMap& answers, bool includeLoopback) {
    std::vector<InterfaceEntry> list;
    getLocalAddresses(list, includeLoopback, true);
    const bool debugLines = !configurationBuild_;
    const uint64_t window = times_.discoveryWindow.value();
    for (const InterfaceEntry& entry : list) {
        if (debugLines) LogLine(7) << "Find Multi Send : " << entry.address.scope();
        const VORPA::IPAddress destination = entry.address.isLoopback()
                                                 ? VORPA::IPAddress::loopback(kDiscoveryPort)
                                                 : allNodes(entry.address.scope());
        sendTo(query, destination); // a failing send only costs this interface's answers
        for (const VORPA::IPAddress& extra : extraAddresses_)
            sendTo(query, extra);

        const PicoTime start = PicoTime::now();
        const PicoTime close = PicoTime::fromRaw(start.value() + window);
        // Answers already waiting when the window closes are still taken, but for
        // at most one more window, so a flood cannot hold the query here. A
        // thread that did not run for the whole of both windows (a loaded
        // machine) still takes the answers that wait, up to a bounded number.
        const PicoTime hardClose = PicoTime::fromRaw(start.value() + 2 * window);
        constexpr int kLateAnswers = 64;
        int late = 0;
        for (;;) {
            const uint64_t left = remainingUntil(close);
            if (left == 0 && remainingUntil(hardClose) == 0 && late++ >= kLateAnswers) break;
            const PicoTime wait = left != 0 ? PicoTime::fromRaw(left | 1) : PicoTime();
            auto message = std::make_unique<ConnectionBuffer>(*socket_);
            VORPA::IPAddress sender;
            if (!socket_->receiveFrom(&message->transport(), &sender, &wait)) return false;
            if (message->isEmpty()) break;
            if (debugLines) LogLine(7) << "Find Multi Ack Rcv";
            if (message->isValid() && message->command() == 1 && (message->flags() & 1) != 0) {
                if (debugLines && LogLine::enabled(7))
                    LogLine(7) << "FindMultiAck[" << sender.scope() << "]Valid : " << sender.toTextWithPort();
                answers[sender] = std::move(message); // a later answer from the same sender replaces it
            }
        }
    }
    return true;
}

void Connection::getLocalAddresses(std::vector<InterfaceEntry>& out, bool includeLoopback, bool force) {
    if (!configurationBuild_ && !force && !interfaces_.empty() && interfacesLoopback_ == includeLoopback) {
        out = interfaces_;
        return;
    }
    interfaces_.clear();
    interfacesLoopback_ = includeLoopback;
    out.clear();
    VORPA::LocalAddressMap map;
    if (!socket_->localAddresses(map, includeLoopback)) {
        LogLine(3) << "error getMyLocalAddresV6 Find::open";
        return;
    }
    for (const auto& [key, info] : map) {
        InterfaceEntry entry;
        entry.address = key;
        entry.address.setPort(0);
        if (key.isLoopback()) entry.address.setScope(0);
        entry.mtu = info.mtu;
        entry.interfaceIndex = key.scope();
        entry.hardwareAddress = info.hardwareAddress;
        out.push_back(entry);
    }
}

bool Connection::interfaceMtu(uint32_t interfaceIndex, uint32_t& mtu) {
    std::vector<InterfaceEntry> list;
    getLocalAddresses(list, true, false);
    for (const InterfaceEntry& entry : list) {
        if (entry.address.scope() == interfaceIndex) {
            mtu = entry.mtu;
            return true;
        }
    }
    mtu = 0;
    return false;
}

} // namespace QUORVEL
