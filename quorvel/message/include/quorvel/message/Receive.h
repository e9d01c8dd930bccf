#pragma once
// A reader over one received message, in place. Every reader is bounded by the
// bytes that arrived: header words beyond them read 0, and the payload size is
// 0 unless the length word passes the validity bounds.

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/StatusRecord.h"

#include "vorpa/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

class Receive {
  public:
    Receive(const uint8_t* bytes, size_t received) : bytes_(bytes), received_(bytes ? received : 0) {}
    explicit Receive(VORPA::BufferCS_const view) : Receive(view.data, view.length) {}
    explicit Receive(const VORPA::ByteBuffer& buffer) : Receive(buffer.data(), buffer.size()) {}

    // At least 16 bytes, magic 100, 16 + pad <= total <= bytes received.
    bool isValid() const { return messageIsValid(bytes_, received_); }
    static bool isValid(const VORPA::ByteBuffer& buffer) {
        return messageIsValid(buffer.data(), buffer.size());
    }

    uint16_t command() const { return messageWord(bytes_, received_, 2); }
    uint16_t flags() const { return messageWord(bytes_, received_, 3); }
    uint16_t param(unsigned i) const { return i < 4 ? messageWord(bytes_, received_, 4 + i) : 0; }
    uint64_t value64() const { return messageValue64(bytes_, received_); }

    const uint8_t* payload() const { return bytes_ ? bytes_ + kMessageHeaderSize : nullptr; }
    size_t payloadSize() const { return messagePayloadSize(bytes_, received_); }
    VORPA::BufferCS_const payloadView() const { return VORPA::BufferCS_const(payload(), payloadSize()); }
    // Exactly payloadSize bytes (zeros included); empty when the size is 0.
    std::string payloadText() const;
    // The payload split at zero bytes (see splitPayloadStrings).
    std::vector<std::string> payloadStrings() const;
    // A payload of at least 19 bytes gives the text after 18 bytes (else empty);
    // at least 18 bytes give the record.
    void statusPayload(StatusRecord& record, std::string& text) const;

  private:
    const uint8_t* bytes_;
    size_t received_;
};

} // namespace QUORVEL
