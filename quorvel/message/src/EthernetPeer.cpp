/*
 * Holds one peer's addressing (IP address, hardware addresses, ether type, sub-type and layout)
 * and fills a pool of ConnectionBuffer objects on a shared socket. refill makes sending buffers
 * addressed to that peer, and refillReceive makes receiving ones. Both discard the earlier buffers
 * first.
 */
#include "quorvel/message/EthernetPeer.h"

#include <cstring>

namespace QUORVEL {

EthernetPeer::EthernetPeer(VORPA::EthernetSocket* socket, const VORPA::IPAddress& peer,
                           const uint8_t ownHardware[6], const uint8_t peerHardware[6], uint16_t etherType,
                           uint8_t subType, uint32_t layout)
    : socket_(socket), layout_(layout), peer_(peer), etherType_(etherType), subType_(subType) {
    std::memcpy(ownHardware_, ownHardware, 6);
    std::memcpy(peerHardware_, peerHardware, 6);
}

EthernetPeer::EthernetPeer(VORPA::EthernetSocket* socket) : socket_(socket) {}

void EthernetPeer::refill(size_t n) {
    buffers_.clear();
    buffers_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Raw frames use the peer address's scope() as the interface index; other layouts take the
        // address itself.
        if (layout_ == ConnectionBuffer::RawFrame)
            buffers_.push_back(std::make_unique<ConnectionBuffer>(*socket_, peer_.scope(), ownHardware_,
                                                                  peerHardware_, etherType_, subType_));
        else
            buffers_.push_back(std::make_unique<ConnectionBuffer>(*socket_, peer_, layout_));
    }
}

void EthernetPeer::refillReceive(size_t n) {
    buffers_.clear();
    buffers_.reserve(n);
    for (size_t i = 0; i < n; ++i)
        buffers_.push_back(std::make_unique<ConnectionBuffer>(*socket_));
}

} // namespace QUORVEL
