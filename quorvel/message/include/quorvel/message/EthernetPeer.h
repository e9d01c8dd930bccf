#pragma once
// The prebuilt messages and addressing for one peer: the message ring that the
// session worker and the image transfer send from, and their receive messages.

#include "quorvel/message/ConnectionBuffer.h"

#include "vorpa/IPAddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace VORPA {
class EthernetSocket;
}

namespace QUORVEL {

class EthernetPeer {
  public:
    EthernetPeer(VORPA::EthernetSocket* socket, const VORPA::IPAddress& peer, const uint8_t ownHardware[6],
                 const uint8_t peerHardware[6], uint16_t etherType, uint8_t subType, uint32_t layout);
    explicit EthernetPeer(VORPA::EthernetSocket* socket);
    ~EthernetPeer() = default;
    EthernetPeer(const EthernetPeer&) = delete;
    EthernetPeer& operator=(const EthernetPeer&) = delete;

    // n new messages to the peer: raw frames through the peer's scope (layout 3),
    // else messages of the stored layout addressed to the peer.
    void refill(size_t n);
    // n new empty layout-0 messages without destination, for receiving.
    void refillReceive(size_t n);

    size_t size() const { return buffers_.size(); }
    ConnectionBuffer& operator[](size_t i) { return *buffers_[i]; }
    const ConnectionBuffer& operator[](size_t i) const { return *buffers_[i]; }
    std::vector<std::unique_ptr<ConnectionBuffer>>& buffers() { return buffers_; }

    VORPA::EthernetSocket* socket() const { return socket_; }
    uint32_t layout() const { return layout_; }
    const VORPA::IPAddress& peer() const { return peer_; }
    const uint8_t* ownHardware() const { return ownHardware_; }
    const uint8_t* peerHardware() const { return peerHardware_; }
    uint16_t etherType() const { return etherType_; }
    uint8_t subType() const { return subType_; }

  private:
    std::vector<std::unique_ptr<ConnectionBuffer>> buffers_;
    VORPA::EthernetSocket* socket_ = nullptr; // not owned
    uint32_t layout_ = ConnectionBuffer::Udp;
    VORPA::IPAddress peer_;
    uint8_t ownHardware_[6] = {};
    uint8_t peerHardware_[6] = {};
    uint16_t etherType_ = 0;
    uint8_t subType_ = 0;
};

} // namespace QUORVEL
