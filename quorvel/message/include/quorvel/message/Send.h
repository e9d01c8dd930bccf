#pragma once
// A header-only message sent straight from the object: the device side answers
// with it over a plain socket.

#include "quorvel/message/MessageHeader.h"

#include "vorpa/ByteBuffer.h"

#include <cstdint>
#include <string>

namespace QUORVEL {

class Send {
  public:
    Send() = default;
    Send(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3);
    Send(uint16_t command, uint16_t flags, uint64_t value);
    Send(uint16_t command, uint16_t flags);
    virtual ~Send() = default;
    Send(const Send&) = default;
    Send& operator=(const Send&) = default;

    // Writes the header where the view starts and returns that start. A bare
    // message sends its header in place, so there is nothing to do.
    virtual const uint8_t* finish() { return headerBytes(); }

    // Building (the object's header).
    void resetHeader() { header_.reset(); }
    void setHeader(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3) {
        header_.set(command, flags, p0, p1, p2, p3);
    }
    void setHeader64(uint16_t command, uint16_t flags, uint64_t value) {
        header_.set64(command, flags, value);
    }
    // Command and flags; parameters 0.
    void setCommand(uint16_t command, uint16_t flags = 0) { header_.set(command, flags, 0, 0, 0, 0); }
    // flags = (flags AND NOT mask) OR bits, then finish.
    void setFlags(uint16_t mask, uint16_t bits);

    // The bytes to send.
    virtual VORPA::BufferCS_const view() const {
        return VORPA::BufferCS_const(headerBytes(), kMessageHeaderSize);
    }

    uint16_t command() const { return header_.command; }
    uint16_t flags() const { return header_.flags; }
    uint16_t param(unsigned i) const { return i < 4 ? header_.param[i] : 0; }
    uint64_t value64() const { return header_.value64(); }
    MessageHeader& header() { return header_; }
    const MessageHeader& header() const { return header_; }

    // The view's bytes as two-digit hexadecimal text separated by blanks.
    std::string hexText() const;

  protected:
    const uint8_t* headerBytes() const { return reinterpret_cast<const uint8_t*>(&header_); }

    MessageHeader header_;
};

} // namespace QUORVEL
