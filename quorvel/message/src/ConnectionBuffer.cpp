/*
 * Wraps one transport buffer from an EthernetSocket and lays a message out in it in one of four
 * layouts. Udp puts a MessageHeader first. CompactTrailing puts a command byte after the payload,
 * CompactLeading a two-byte prefix before it, and RawFrame writes Ethernet addressing. Callers
 * size the payload with setPayloadSize or setPayloadText, write through payload(), then call
 * finish, which stamps the layout's header or command byte and commits the transport. The object
 * owns the transport buffer and deletes it when destroyed.
 */
#include "quorvel/message/ConnectionBuffer.h"

#include "vorpa/EthernetSocket.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

// Receiving form: the transport is made without the raw-frame option and its length is zeroed, so
// payloadSize reads 0 until data arrives.
ConnectionBuffer::ConnectionBuffer(VORPA::EthernetSocket& socket)
    : transport_(socket.createBuffer(headerBytes(), kMessageHeaderSize, false)) {
    // Nothing received yet.
    transport_->length = 0;
}

// Sending form for the non-raw layouts: the peer is fixed here, and layout_ decides how
// setPayloadSize, payload and finish treat the storage.
ConnectionBuffer::ConnectionBuffer(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                   uint32_t layout)
    : transport_(socket.createBuffer(headerBytes(), kMessageHeaderSize, false)), layout_(layout) {
    transport_->setPeer(peer);
}

// Raw-frame form: the transport is created with its third argument true, both six-byte hardware
// addresses are copied for writeFrameAddressing, and the interface index becomes the transport's
// scope.
ConnectionBuffer::ConnectionBuffer(VORPA::EthernetSocket& socket, uint32_t interfaceIndex,
                                   const uint8_t ownHardware[6], const uint8_t peerHardware[6],
                                   uint16_t etherType, uint8_t subType)
    : transport_(socket.createBuffer(headerBytes(), kMessageHeaderSize, true)), layout_(RawFrame),
      etherType_(etherType), subType_(subType) {
    std::memcpy(ownHardware_, ownHardware, 6);
    std::memcpy(peerHardware_, peerHardware, 6);
    transport_->setScope(interfaceIndex);
}

// Every request factory ends here: the header gets the command and the 64-bit value, and finish
// runs at once, so the buffer is ready to send with no payload.
ConnectionBuffer::ConnectionBuffer(RequestTag, VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                   uint16_t command, uint64_t value)
    : ConnectionBuffer(socket, peer) {
    // A header-only request always carries flags 0.
    header_.set64(command, 0, value);
    finish();
}

// The transport buffer belongs to this object and is freed with it.
ConnectionBuffer::~ConnectionBuffer() {
    delete transport_;
}

ConnectionBuffer ConnectionBuffer::request4(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                            uint16_t command, uint16_t /*flags*/, uint16_t p0, uint16_t p1,
                                            uint16_t p2, uint16_t p3) {
    // The four words are packed low first: p0=1, p1=2, p2=3, p3=4 gives 0x0004000300020001.
    const uint64_t value = uint64_t{p0} | uint64_t{p1} << 16 | uint64_t{p2} << 32 | uint64_t{p3} << 48;
    return ConnectionBuffer(RequestTag{}, socket, peer, command, value);
}

ConnectionBuffer ConnectionBuffer::request64(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                             uint16_t command, uint16_t /*flags*/, uint64_t value) {
    return ConnectionBuffer(RequestTag{}, socket, peer, command, value);
}

ConnectionBuffer ConnectionBuffer::request(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                           uint16_t command) {
    return ConnectionBuffer(RequestTag{}, socket, peer, command, 0);
}

std::unique_ptr<ConnectionBuffer>
ConnectionBuffer::makeRequest4(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer, uint16_t command,
                               uint16_t /*flags*/, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3) {
    const uint64_t value = uint64_t{p0} | uint64_t{p1} << 16 | uint64_t{p2} << 32 | uint64_t{p3} << 48;
    return std::unique_ptr<ConnectionBuffer>(
        new ConnectionBuffer(RequestTag{}, socket, peer, command, value));
}

std::unique_ptr<ConnectionBuffer> ConnectionBuffer::makeRequest64(VORPA::EthernetSocket& socket,
                                                                  const VORPA::IPAddress& peer,
                                                                  uint16_t command, uint16_t /*flags*/,
                                                                  uint64_t value) {
    return std::unique_ptr<ConnectionBuffer>(
        new ConnectionBuffer(RequestTag{}, socket, peer, command, value));
}

std::unique_ptr<ConnectionBuffer>
ConnectionBuffer::makeRequest(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer, uint16_t command) {
    return std::unique_ptr<ConnectionBuffer>(new ConnectionBuffer(RequestTag{}, socket, peer, command, 0));
}

uint8_t ConnectionBuffer::commandByte() const {
    // Keeps the low seven bits of the command and sets the top bit when flag 0x20 is on: command
    // 0x12 gives 0x12, or 0x92 with that flag.
    return static_cast<uint8_t>((header_.command & 0x7F) | ((header_.flags & 0x20) ? 0x80 : 0));
}

// Bytes 0 to 5 take the peer's hardware address, 6 to 11 this side's, and 12 and 13 the ether
// type, high byte first.
void ConnectionBuffer::writeFrameAddressing() {
    uint8_t* frame = transport_->data;
    std::memcpy(frame, peerHardware_, 6);
    std::memcpy(frame + 6, ownHardware_, 6);
    frame[12] = static_cast<uint8_t>(etherType_ >> 8);
    frame[13] = static_cast<uint8_t>(etherType_);
}

// Fails only above kMaxPayload. Udp reserves a padded total and records the length word in
// header_, which reaches the packet only at finish. CompactTrailing reserves one extra byte for
// the command.
bool ConnectionBuffer::setPayloadSize(uint32_t n) {
    if (n > kMaxPayload) return false;
    switch (layout_) {
    case Udp:
        transport_->reserve(MessageHeader::paddedTotal(n), 0);
        header_.length = MessageHeader::lengthWordFor(n);
        break;
    case CompactTrailing:
        transport_->reserve(n + 1, 0);
        break;
    case CompactLeading:
        // The two-byte prefix lands at storage byte 6 and the payload at byte 8.
        transport_->reserve(n + 2, 6);
        break;
    case RawFrame: {
        // Short frames keep 24 bytes before the payload, with the size byte at 16 and zeros at 17
        // to 23; longer frames keep 16. The frame must be sized before payload() points at the
        // right byte, and addressing is written only when reserve returns true.
        shortFrame_ = n < kShortFrameLimit;
        if (transport_->reserve((shortFrame_ ? 24 : 16) + n, 0)) writeFrameAddressing();
        uint8_t* frame = transport_->data;
        // The sub-type is written on every sizing: a buffer used short and then
        // long in the same storage must lose the short-form mark.
        frame[14] = static_cast<uint8_t>(subType_ | (shortFrame_ ? kShortFrameFlag : 0));
        if (shortFrame_) {
            frame[16] = static_cast<uint8_t>(n);
            std::memset(frame + 17, 0, 7);
        }
        break;
    }
    default:
        break;
    }
    return true;
}

// Sizes the whole packet, not the payload: n=0x1234 reserves 0x1234 bytes, but the length word
// stores 0x1230 with its low three bits cleared.
bool ConnectionBuffer::setTotalSize(uint32_t n) {
    if (n > 0xFFFF) return false;
    transport_->reserve(n, 0);
    header_.length = static_cast<uint16_t>(n & 0xFFF8);
    return true;
}

bool ConnectionBuffer::setPayloadText(std::string_view text) {
    if (text.size() > kMaxPayload || !setPayloadSize(static_cast<uint32_t>(text.size()))) return false;
    if (!text.empty()) std::memcpy(payload(), text.data(), text.size());
    return true;
}

void ConnectionBuffer::fillPayload(uint8_t byte) {
    size_t n = 0;
    if (layout_ == Udp) {
        // The packet's length word is written only by finish: count by the object's header,
        // bounded by the room the packet has after its header.
        const size_t room = transport_->capacity > transport_->offset + kMessageHeaderSize
                                ? transport_->capacity - transport_->offset - kMessageHeaderSize
                                : 0;
        n = std::min<size_t>(header_.payloadSize(), room);
    } else if (layout_ == CompactTrailing || layout_ == CompactLeading) {
        n = payloadSize();
    }
    if (n != 0) std::memset(payload(), byte, n);
}

uint8_t* ConnectionBuffer::payload() const {
    // A packet without storage (nothing reserved, nothing received) has no
    // payload to point into: no offset is applied to its null pointer.
    if (transport_->data == nullptr) return nullptr;
    uint8_t* start = transport_->data + transport_->offset;
    switch (layout_) {
    case Udp:
        return start + kMessageHeaderSize;
    case CompactTrailing:
        return start;
    case CompactLeading:
        return start + 2;
    case RawFrame:
        return start + (shortFrame_ ? 24 : 16);
    default:
        return start;
    }
}

// Udp reads the size back from the packet bytes, so it counts only what finish wrote or what was
// received, and gives 0 for an invalid header. RawFrame reports 0.
size_t ConnectionBuffer::payloadSize() const {
    const size_t length = transport_->length;
    switch (layout_) {
    case Udp:
        return messagePayloadSize(bytes(), length);
    case CompactTrailing:
        return length >= 1 ? length - 1 : 0;
    case CompactLeading:
        return length >= 2 ? length - 2 : 0;
    default:
        return 0;
    }
}

std::string ConnectionBuffer::payloadText() const {
    const size_t n = payloadSize();
    // An empty payload returns at once without dereferencing payload(), which may be null.
    return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(payload()), n);
}

std::vector<std::string> ConnectionBuffer::payloadStrings() const {
    return splitPayloadStrings(payload(), payloadSize());
}

void ConnectionBuffer::statusPayload(StatusRecord& record, std::string& text) const {
    StatusRecord::parsePayload(payload(), payloadSize(), record, text);
}

// Call after the payload is written: it stamps the layout's marker and then commits the transport.
void ConnectionBuffer::finish() {
    uint8_t* start = transport_->data + transport_->offset;
    const uint32_t length = transport_->length;
    switch (layout_) {
    case Udp:
        // The header is copied only when the storage is not the headerBytes() area itself and has
        // room for it.
        if (transport_->data != headerBytes() && transport_->capacity >= kMessageHeaderSize)
            std::memcpy(transport_->data, &header_, kMessageHeaderSize);
        break;
    case CompactTrailing:
        // The command goes in the last byte, the one setPayloadSize added for it.
        if (length >= 1) start[length - 1] = commandByte();
        break;
    case CompactLeading:
        if (length >= 2) {
            start[0] = commandByte();
            start[1] = 0;
        }
        break;
    case RawFrame:
        if (length >= 16) {
            // Rewriting the sub-type here keeps the short-form mark right for a frame resized
            // since it was last sized or finished.
            start[14] = static_cast<uint8_t>(subType_ | (shortFrame_ ? kShortFrameFlag : 0));
            start[15] = commandByte();
        }
        break;
    default:
        break;
    }
    transport_->commit();
}

} // namespace QUORVEL
