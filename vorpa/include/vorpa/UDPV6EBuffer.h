#pragma once
// The packet buffer of the UDP/IPv6 socket: owns a byte buffer as storage and
// the destination socket address.

#include "vorpa/ByteBuffer.h"
#include "vorpa/EthernetBuffer.h"
#include "vorpa/IPAddress.h"

#include "platform/sockets.h"

#include <memory>

namespace VORPA {

class UDPV6EBuffer final : public EthernetBuffer {
  public:
    // Starts over borrowed memory (usually a message header owned by the caller).
    UDPV6EBuffer(uint8_t* bytes, uint32_t size) : EthernetBuffer(bytes, size) {}
    ~UDPV6EBuffer() override = default;

    bool reserve(uint32_t length, uint32_t offset) override;
    // Destination = the address's bytes, port (network order, unchanged) and scope.
    void setPeer(const IPAddress& peer) override;
    void setScope(uint32_t interfaceIndex) override;
    void commit() override {}
    void setSource(const IPAddress& from) override {
        source_ = from;
        hasSource_ = true;
    }
    bool source(IPAddress& from) const override {
        if (hasSource_) from = source_;
        return hasSource_;
    }

    // The storage; created by reserve(0, 0) when absent.
    ByteBuffer& storage();
    bool hasStorage() const { return storage_ != nullptr; }
    // The destination socket address, null until setPeer or setScope.
    const platform::SockAddrV6* destination() const { return destination_.get(); }

  private:
    platform::SockAddrV6& makeDestination();

    std::unique_ptr<ByteBuffer> storage_;
    std::unique_ptr<platform::SockAddrV6> destination_;
    IPAddress source_;
    bool hasSource_ = false;
};

} // namespace VORPA
