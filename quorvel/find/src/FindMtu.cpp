// Discovery client: the MTU test. Echo-test probes of whole IPv6 packet sizes
// are decided bit by bit from bit 15 down, bounded by the MTU of the local
// interface the target is reached through.
//
// Probes leave with the don't-fragment option, so a probe that only passes in
// fragments cannot count; a probe the kernel refuses for its size (above the
// path or route MTU) counts as a failed probe of that size.
#include "quorvel/find/Find.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/EthernetSocket.h"
#include "vorpa/LogLine.h"
#include "vorpa/Socket.h"

#include "platform/sockets.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

// 40 bytes of IPv6 header and 8 of UDP header are part of a probe's size.
constexpr uint32_t kIpUdpHeaders = 48;
constexpr uint32_t kDefaultMtu = 1500;

// The socket options the probes need, undone when the test ends.
class ProbeSocket {
  public:
    ProbeSocket(VORPA::EthernetSocket* socket, uint32_t interfaceMtu)
        : socket_(dynamic_cast<VORPA::Socket*>(socket)) {
        if (socket_ == nullptr) return;
        packetSize_ = socket_->packetSize();
        // An echoed probe comes back whole: room for the largest one.
        socket_->setPacketSize(std::max<size_t>(packetSize_, interfaceMtu));
        dontFragment_ = socket_->setDontFragment(true);
        if (!dontFragment_) LogLine(4) << "MTU test: don't-fragment option refused";
    }
    ~ProbeSocket() {
        if (socket_ == nullptr) return;
        socket_->setPacketSize(packetSize_);
        if (dontFragment_) socket_->setDontFragment(false);
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;

    // The last send failed because the datagram is too large to leave unfragmented.
    bool refusedForSize() const {
        return socket_ != nullptr && socket_->lastError() == platform::sockerr::MessageSize;
    }

  private:
    VORPA::Socket* socket_;
    size_t packetSize_ = 0;
    bool dontFragment_ = false;
};

// Probe payload bytes: the low byte of each draw of a small xorshift generator.
class ProbeBytes {
  public:
    uint8_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<uint8_t>(state_);
    }

  private:
    uint32_t state_ = 0x2545F491u;
};

} // namespace

bool Find::testMtu(const VORPA::IPAddress& target, uint32_t& active) {
    uint32_t interfaceMtu = 0;
    return testMtu(target, active, interfaceMtu);
}

bool Find::testMtu(const VORPA::IPAddress& target, uint32_t& active, uint32_t& interfaceMtu) {
    active = kDefaultMtu;
    interfaceMtu = 0;
    VORPA::IPAddress probeAddress = target;
    probeAddress.setHostPort(kDiscoveryPort);

    std::vector<InterfaceEntry> list;
    getLocalAddresses(list, true, false);
    const auto entry = std::find_if(list.begin(), list.end(), [&](const InterfaceEntry& e) {
        return e.address.scope() == target.scope();
    });
    if (entry == list.end()) return false;
    interfaceMtu = entry->mtu;
    // Never more than the link carries, whatever the target answers.
    active = std::min(kDefaultMtu, interfaceMtu);

    ProbeSocket probeSocket(socket(), interfaceMtu);
    ProbeBytes bytes;
    const PicoTime wait = times().mtuProbe;
    uint32_t accepted = 0;
    for (int bit = 15; bit >= 0; --bit) {
        const uint32_t size = accepted | (1u << bit);
        if (size > interfaceMtu) continue;
        if (size <= 64) {
            LogLine(6) << "InterfaceMTU="
                       << "nosupport"
                       << " ActiveMtu="
                       << "nosupport";
            return false;
        }
        const uint32_t datagram = size - kIpUdpHeaders;
        ConnectionBuffer probe(*socket(), probeAddress);
        probe.setHeader(kEchoTest, 0, 0, static_cast<uint16_t>(bit), 0, 0);
        if (!probe.setTotalSize(datagram)) continue;
        uint8_t* payload = probe.payload();
        uint16_t sum = 0;
        for (uint32_t i = 0; i < datagram - kMessageHeaderSize; ++i) {
            payload[i] = bytes.next();
            sum = static_cast<uint16_t>(sum + payload[i]);
        }
        probe.finish();

        bool decided = false;
        for (int attempt = 0; attempt < ProtocolTimes::kTries && !decided; ++attempt) {
            if (!socket()->send(&probe.transport())) {
                if (probeSocket.refusedForSize()) break; // too large for the path: the bit stays clear
                return false;
            }
            // One deadline for the whole try: whatever is skipped only uses up
            // its time, so other traffic cannot hold the test.
            const PicoTime deadline = PicoTime::add(PicoTime::now(), wait);
            for (bool first = true;; first = false) {
                PicoTime left = wait;
                if (!first) {
                    const PicoTime now = PicoTime::now();
                    if (PicoTime::compare(now, deadline) >= 0) break; // time-out: next try
                    left = PicoTime::fromRaw((deadline.value() - now.value()) | 1);
                }
                ConnectionBuffer answer(*socket());
                VORPA::IPAddress sender;
                if (!receiveFrom(answer, sender, left)) return false;
                if (answer.isEmpty()) break; // time-out: next try
                if (!answer.isValid()) {
                    LogLine(7) << "sendAck RCV errpacket";
                    continue;
                }
                if (sender != probeAddress) continue;
                if (answer.command() == kEchoTest) {
                    LogLine(6) << "InterfaceMTU=" << interfaceMtu << " ActiveMtu="
                               << "nosupport";
                    return true;
                }
                if (answer.command() == kEchoTest + 1 && answer.param(1) == bit &&
                    answer.payloadSize() >= 4) {
                    uint32_t received = 0;
                    std::memcpy(&received, answer.payload(), 4);
                    if (received == datagram && answer.param(3) == sum) accepted = size;
                    decided = true;
                    break;
                }
            }
        }
    }
    active = accepted;
    LogLine(6) << "InterfaceMTU=" << interfaceMtu << " ActiveMtu=" << active;
    return true;
}

} // namespace QUORVEL
