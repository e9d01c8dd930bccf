#pragma once
// A header plus a growable payload kept together in one byte buffer, padded to
// 8 bytes as the length word demands, with the two compact forms of the
// multi-stream modes (payload + command byte, or command byte, 0/1 + payload).
//
// Sizes whose total would not fit the 16-bit length word are refused: the
// sizing operations then return false and change nothing.

#include "quorvel/message/Send.h"
#include "quorvel/message/StatusRecord.h"

#include "vorpa/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QUORVEL {

class SendBuffer : public Send {
  public:
    SendBuffer();
    SendBuffer(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3);
    SendBuffer(uint16_t command, uint16_t flags, uint64_t value);
    SendBuffer(uint16_t command, uint16_t flags);
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;
    SendBuffer(SendBuffer&& other) noexcept;
    // Header, view length and payload length copied; storages exchanged.
    SendBuffer& operator=(SendBuffer&& other) noexcept;

    // Copies the header to the storage's start and returns that start.
    const uint8_t* finish() override;
    // The bytes to send: the start of the storage for the view's length.
    VORPA::BufferCS_const view() const override;

    // Header + n-byte payload + zero pad; the length word says so.
    bool setPayloadSize(size_t n);
    // As setPayloadSize (n), with storage for a payload of room bytes (at least n).
    bool setPayloadSizeWithRoom(size_t n, size_t room);
    // Length word = n AND 0xFFF8 (no pad bits); view and payload length the same.
    bool setTotalSize(size_t n);
    // For the compact forms: n + 16 bytes in the view, one more in the storage;
    // the length word is not changed.
    bool setRawPayloadSize(size_t n);
    // Room for an n-byte payload without changing what is in use.
    bool reserve(size_t n);
    bool setPayloadText(std::string_view text);
    // Keeps the payload so far and adds a zero byte, then the text.
    bool appendText(std::string_view text);
    // The record's nine words, then the text.
    bool setStatus(const StatusRecord& record, std::string_view text);

    uint8_t* payload() { return storage_.data() + kMessageHeaderSize; }
    size_t payloadLength() const { return payloadLength_; }
    VORPA::BufferCS_const storageView() const { return storage_.view(); }
    // Writes the command byte (command AND 0x7F, OR 0x80 with flag bit 5) and gives
    // the bytes of the compact form: one-byte form = payload then command byte;
    // two-byte form = command byte, extra flag (0/1), payload.
    void finishCompact(VORPA::BufferCS_const& out, bool twoByteForm, bool extraFlag);
    // Frees the storage.
    void clearPayload();

  private:
    void copyHeaderToStorage();

    VORPA::ByteBuffer storage_;
    size_t viewLength_ = kMessageHeaderSize;
    size_t payloadLength_ = 0;
};

} // namespace QUORVEL
