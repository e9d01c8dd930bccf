#pragma once
// The abstract packet buffer of the socket interface: a window over bytes that
// are sent or received as one datagram or frame.

#include "vorpa/ByteBuffer.h"

#include <cstdint>

namespace VORPA {

class IPAddress;

class EthernetBuffer {
  public:
    // A window over memory given by the caller: capacity = length = size, offset 0.
    EthernetBuffer(uint8_t* bytes, uint32_t size) : data(bytes), capacity(size), offset(0), length(size) {}
    virtual ~EthernetBuffer() = default;
    EthernetBuffer(const EthernetBuffer&) = delete;
    EthernetBuffer& operator=(const EthernetBuffer&) = delete;

    // Makes room for length bytes after offset bytes. True when the bytes that
    // were at data before are not there any more (new or moved memory), so the
    // caller must write its frame header again.
    virtual bool reserve(uint32_t length, uint32_t offset) = 0;
    virtual void setPeer(const IPAddress& peer) = 0;
    virtual void setScope(uint32_t interfaceIndex) = 0;
    // Called by the message layer when a message is complete.
    virtual void commit() = 0;
    // The sender of the datagram last received into this buffer, for buffers
    // that keep it (a receive that asks for the sender sets it).
    virtual void setSource(const IPAddress& from) { (void)from; }
    virtual bool source(IPAddress& from) const {
        (void)from;
        return false;
    }

    // The bytes to send (or received): data + offset for length bytes.
    uint8_t* bytes() const { return data + offset; }
    BufferCS_const view() const { return BufferCS_const(data + offset, length); }
    // A receive buffer with length 0 is waiting to be filled.
    bool isPending() const { return length == 0; }

    uint8_t* data;     // start of the buffer's bytes
    uint32_t capacity; // bytes available from data
    uint32_t offset;   // where the bytes to send start, counted from data
    uint32_t length;   // bytes to send; for a receive buffer the bytes received, 0 = pending
    uint32_t spare = 0;
};

} // namespace VORPA
