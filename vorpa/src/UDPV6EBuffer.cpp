/*
 * Keeps a lazily created byte storage and an IPv6 socket destination for one buffer, and keeps the
 * public data, capacity, offset and length fields in step with the storage.
 */
#include "vorpa/UDPV6EBuffer.h"

#include "vorpa/IPAddress.h"

#include <cstring>

namespace VORPA {

// Returns true when the storage was just created, grown by setSize, or released on a zero total.
// Capacity is set to length plus offset.
bool UDPV6EBuffer::reserve(uint32_t newLength, uint32_t newOffset) {
    bool moved = false;
    if (!storage_) {
        storage_ = std::make_unique<ByteBuffer>();
        moved = true;
    }
    const uint32_t total = newLength + newOffset;
    if (total > 0) {
        if (storage_->storageSize() < total) {
            storage_->setSize(total);
            moved = true;
        } else {
            storage_->resize(total);
        }
    } else if (storage_->storageSize() != 0) {
        storage_->release();
        moved = true;
    }
    data = storage_->data();
    capacity = total;
    offset = newOffset;
    length = newLength;
    return moved;
}

platform::SockAddrV6& UDPV6EBuffer::makeDestination() {
    if (!destination_) {
        destination_ = std::make_unique<platform::SockAddrV6>();
        destination_->family = platform::familyV6();
    }
    return *destination_;
}

void UDPV6EBuffer::setPeer(const IPAddress& peer) {
    platform::SockAddrV6& d = makeDestination();
    // The family is set again because the destination may already exist, for example from
    // setScope.
    d.family = platform::familyV6();
    d.port = peer.port();
    d.flowInfo = 0;
    std::memcpy(d.address, peer.bytes(), 16);
    d.scopeId = peer.scope();
}

void UDPV6EBuffer::setScope(uint32_t interfaceIndex) {
    makeDestination().scopeId = interfaceIndex;
}

ByteBuffer& UDPV6EBuffer::storage() {
    // A zero-size reserve creates the storage and sets every field to zero.
    if (!storage_) reserve(0, 0);
    return *storage_;
}

} // namespace VORPA
