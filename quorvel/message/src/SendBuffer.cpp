/*
 * Joins a Send header with byte storage holding a copy of the header followed by the payload. The
 * setters size the storage and record viewLength_, the bytes view() exposes, and payloadLength_,
 * which appendText builds on. Each constructor and finish refresh the header copy through
 * copyHeaderToStorage. finishCompact instead reframes storage sized by setRawPayloadSize into the
 * command-byte forms.
 */
#include "quorvel/message/SendBuffer.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

uint8_t commandByte(const MessageHeader& header) {
    return static_cast<uint8_t>((header.command & 0x7F) | ((header.flags & 0x20) ? 0x80 : 0));
}

} // namespace

SendBuffer::SendBuffer() {
    copyHeaderToStorage();
}

SendBuffer::SendBuffer(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3)
    : Send(command, flags, p0, p1, p2, p3) {
    copyHeaderToStorage();
}

SendBuffer::SendBuffer(uint16_t command, uint16_t flags, uint64_t value) : Send(command, flags, value) {
    copyHeaderToStorage();
}

SendBuffer::SendBuffer(uint16_t command, uint16_t flags) : Send(command, flags) {
    copyHeaderToStorage();
}

SendBuffer::SendBuffer(SendBuffer&& other) noexcept
    : Send(other), viewLength_(other.viewLength_), payloadLength_(other.payloadLength_) {
    // The header and lengths are copied, but storage is swapped, so other keeps this object's
    // former storage.
    storage_.swap(other.storage_);
}

SendBuffer& SendBuffer::operator=(SendBuffer&& other) noexcept {
    header_ = other.header_;
    viewLength_ = other.viewLength_;
    payloadLength_ = other.payloadLength_;
    storage_.swap(other.storage_);
    return *this;
}

void SendBuffer::copyHeaderToStorage() {
    // Empty or released storage is first grown to the header size, so the copy always has room.
    if (storage_.size() < kMessageHeaderSize)
        storage_.setSize(std::max(storage_.size(), size_t{kMessageHeaderSize}));
    std::memcpy(storage_.data(), &header_, kMessageHeaderSize);
}

const uint8_t* SendBuffer::finish() {
    copyHeaderToStorage();
    return storage_.data();
}

VORPA::BufferCS_const SendBuffer::view() const {
    return VORPA::BufferCS_const(storage_.data(), std::min(viewLength_, storage_.size()));
}

bool SendBuffer::setPayloadSize(size_t n) {
    return setPayloadSizeWithRoom(n, n);
}

// room lets storage exceed the payload: n=5 and room=20 size the storage for 20, padded, while the
// header and view describe 5.
bool SendBuffer::setPayloadSizeWithRoom(size_t n, size_t room) {
    if (n > kMaxPayload || room > kMaxPayload) return false;
    const uint32_t total = MessageHeader::paddedTotal(static_cast<uint32_t>(n));
    const uint32_t storageTotal = MessageHeader::paddedTotal(static_cast<uint32_t>(std::max(n, room)));
    header_.length = MessageHeader::lengthWordFor(static_cast<uint32_t>(n));
    storage_.setSize(storageTotal); // earlier bytes kept
    viewLength_ = total;
    payloadLength_ = n;
    // Zero the pad; the payload (and a payload kept by appendText) is left alone.
    const size_t end = kMessageHeaderSize + n;
    if (end < total) std::memset(storage_.data() + end, 0, total - end);
    return true;
}

bool SendBuffer::setTotalSize(size_t n) {
    if (n > 0xFFFF) return false;
    const size_t total = n & 0xFFF8;
    header_.length = static_cast<uint16_t>(total);
    // The header always has its 16 bytes in the storage, whatever n says.
    storage_.setSize(std::max(n, size_t{kMessageHeaderSize}));
    viewLength_ = total;
    payloadLength_ = total;
    return true;
}

bool SendBuffer::setRawPayloadSize(size_t n) {
    if (n > 0xFFFF - kMessageHeaderSize) return false;
    const size_t size = n + kMessageHeaderSize;
    // Holds the header, n payload bytes and one spare byte where the one-byte compact form puts
    // the command; the view leaves that byte out.
    storage_.setSize(size + 1);
    viewLength_ = size;
    payloadLength_ = n;
    return true;
}

bool SendBuffer::reserve(size_t n) {
    if (n > kMaxPayload) return false;
    const size_t want = MessageHeader::paddedTotal(static_cast<uint32_t>(n));
    const size_t inUse = storage_.size();
    // Acts only when storageSize() is below the padded total for n. The second resize restores the
    // in-use size, so the view and lengths do not change.
    if (storage_.storageSize() < want) {
        storage_.resize(want); // grows the vector, bytes kept
        // The same bytes in use as before (the header's 16 at least).
        storage_.resize(std::max(inUse, size_t{kMessageHeaderSize}));
    }
    return true;
}

bool SendBuffer::setPayloadText(std::string_view text) {
    if (!setPayloadSize(text.size())) return false;
    if (!text.empty()) std::memcpy(payload(), text.data(), text.size());
    return true;
}

bool SendBuffer::appendText(std::string_view text) {
    const size_t old = payloadLength_;
    // Adds a zero separator, then the text: payload "ab" plus "cd" becomes "ab\0cd", 5 bytes. From
    // an empty payload the result starts with the zero, so splitting gives an empty first string.
    if (!setPayloadSize(old + text.size() + 1)) return false;
    payload()[old] = 0;
    if (!text.empty()) std::memcpy(payload() + old + 1, text.data(), text.size());
    return true;
}

bool SendBuffer::setStatus(const StatusRecord& record, std::string_view text) {
    if (!setPayloadSize(text.size() + StatusRecord::kSize)) return false;
    // The record's kSize bytes come first and the text follows them.
    std::memcpy(payload(), record.words, StatusRecord::kSize);
    if (!text.empty()) std::memcpy(payload() + StatusRecord::kSize, text.data(), text.size());
    return true;
}

void SendBuffer::finishCompact(VORPA::BufferCS_const& out, bool twoByteForm, bool extraFlag) {
    // Both forms expect setRawPayloadSize; a smaller storage gets its header room.
    if (storage_.size() < kMessageHeaderSize) storage_.setSize(kMessageHeaderSize);
    uint8_t* s = storage_.data();
    const size_t size = storage_.size();
    const uint8_t cmd = commandByte(header_);
    // One-byte form: the view starts after the header and ends at the command in the last storage
    // byte. Two-byte form: the command and extra flag sit in bytes 14 and 15, and the view covers
    // them and the payload but not the spare last byte.
    if (!twoByteForm) {
        s[size - 1] = cmd;
        out = VORPA::BufferCS_const(s + kMessageHeaderSize, size - kMessageHeaderSize);
    } else {
        s[14] = cmd;
        s[15] = extraFlag ? 1 : 0;
        out = VORPA::BufferCS_const(s + 14, size - 15);
    }
}

void SendBuffer::clearPayload() {
    // The header copy goes with the storage until copyHeaderToStorage or finish runs again, and
    // view() then has length 0.
    storage_.release();
    viewLength_ = 0;
    payloadLength_ = 0;
}

} // namespace QUORVEL
