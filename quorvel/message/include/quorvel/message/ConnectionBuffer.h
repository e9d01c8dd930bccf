#pragma once
// One message bound to a socket's packet buffer. The header is built in the
// object; sizing moves the packet into its own storage; finish writes the
// header (or, in the compact forms, the command byte) into the packet.
//
// Wire forms (layout):
//   0  header, payload, pad                     (every UDP message with header)
//   1  payload, command byte                    (compact audio packets)
//   2  command byte, 0, payload                 (compact audio packets)
//   3  raw Ethernet frame: destination MAC, source MAC, EtherType (high byte
//      first), sub-type (OR 0x80 in the short form), command byte; the short form
//      (payload under 44 bytes) carries the payload length in byte 16 and the
//      payload from byte 24, the long form the payload from byte 16.
// Command byte = command AND 0x7F, OR 0x80 when flag bit 5 (0x20) is set.
//
// Readers work on the packet's bytes (data + offset, length) and never look
// beyond the bytes it holds.

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/StatusRecord.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/EthernetBuffer.h"
#include "vorpa/IPAddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace VORPA {
class EthernetSocket;
}

namespace QUORVEL {

class ConnectionBuffer {
  public:
    enum Layout : uint32_t { Udp = 0, CompactTrailing = 1, CompactLeading = 2, RawFrame = 3 };
    static constexpr uint8_t kShortFrameFlag = 0x80;
    // Below this payload a raw frame takes the short form (16 + payload < 60).
    static constexpr uint32_t kShortFrameLimit = 44;

    // An empty message for receiving (no destination), pending until filled.
    explicit ConnectionBuffer(VORPA::EthernetSocket& socket);
    // An empty message to the peer.
    ConnectionBuffer(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer, uint32_t layout = Udp);
    // A raw-frame message (layout 3) leaving through the interface.
    ConnectionBuffer(VORPA::EthernetSocket& socket, uint32_t interfaceIndex, const uint8_t ownHardware[6],
                     const uint8_t peerHardware[6], uint16_t etherType, uint8_t subType);
    virtual ~ConnectionBuffer();
    // The packet buffer may point into this object: it is neither copied nor moved.
    ConnectionBuffer(const ConnectionBuffer&) = delete;
    ConnectionBuffer& operator=(const ConnectionBuffer&) = delete;

    // Finished header-only requests (flags 0; the flags argument is not used).
    static ConnectionBuffer request4(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                     uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                                     uint16_t p3);
    static ConnectionBuffer request64(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                      uint16_t command, uint16_t flags, uint64_t value);
    static ConnectionBuffer request(VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                                    uint16_t command);

    // The same requests on the heap, for owners that keep them (the buffer can not be moved).
    static std::unique_ptr<ConnectionBuffer> makeRequest4(VORPA::EthernetSocket& socket,
                                                          const VORPA::IPAddress& peer, uint16_t command,
                                                          uint16_t flags, uint16_t p0, uint16_t p1,
                                                          uint16_t p2, uint16_t p3);
    static std::unique_ptr<ConnectionBuffer> makeRequest64(VORPA::EthernetSocket& socket,
                                                           const VORPA::IPAddress& peer, uint16_t command,
                                                           uint16_t flags, uint64_t value);
    static std::unique_ptr<ConnectionBuffer> makeRequest(VORPA::EthernetSocket& socket,
                                                         const VORPA::IPAddress& peer, uint16_t command);

    // Writes the header or command byte into the packet and commits it.
    virtual void finish();

    // Building (the object's header).
    void resetHeader() { header_.reset(); }
    void setHeader(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3) {
        header_.set(command, flags, p0, p1, p2, p3);
    }
    void setHeader64(uint16_t command, uint16_t flags, uint64_t value) {
        header_.set64(command, flags, value);
    }
    // Command; flags and parameters 0.
    void setCommand(uint16_t command) { header_.set(command, 0, 0, 0, 0, 0); }
    void setFlags(uint16_t flags) { header_.flags = flags; }
    // Sizes the packet for an n-byte payload. Payloads above kMaxPayload are
    // refused (false, nothing changed): the total would not fit the length word.
    bool setPayloadSize(uint32_t n);
    // Reserves n bytes at offset 0; length word = n AND 0xFFF8 (no pad bits).
    // Sizes above 0xFFFF are refused.
    bool setTotalSize(uint32_t n);
    bool setPayloadText(std::string_view text);
    // Sets every payload byte to the byte (layout 0: as many as the object's own
    // header describes; layouts 1 and 2: the packet's payload; layout 3: none).
    void fillPayload(uint8_t byte);
    // Where the payload goes (or is); null while the packet has no storage.
    uint8_t* payload() const;
    MessageHeader& header() { return header_; }
    const MessageHeader& header() const { return header_; }
    uint32_t layout() const { return layout_; }
    bool isShortFrame() const { return shortFrame_; }
    uint8_t commandByte() const;

    // Reading the packet's bytes.
    bool isValid() const { return messageIsValid(bytes(), received()); }
    bool isEmpty() const { return transport_->length == 0; }
    void clearReceived() { transport_->length = 0; }
    uint16_t command() const { return messageWord(bytes(), received(), 2); }
    uint16_t flags() const { return messageWord(bytes(), received(), 3); }
    uint16_t param(unsigned i) const { return i < 4 ? messageWord(bytes(), received(), 4 + i) : 0; }
    uint64_t value64() const { return messageValue64(bytes(), received()); }
    // Layout 0: by the length rule (0 unless it fits the bytes); 1: length - 1;
    // 2: length - 2; 3: 0.
    size_t payloadSize() const;
    VORPA::BufferCS_const payloadView() const { return VORPA::BufferCS_const(payload(), payloadSize()); }
    std::string payloadText() const;
    std::vector<std::string> payloadStrings() const;
    void statusPayload(StatusRecord& record, std::string& text) const;

    // The packet buffer (sent from data + offset for length bytes).
    VORPA::EthernetBuffer& transport() { return *transport_; }
    const VORPA::EthernetBuffer& transport() const { return *transport_; }
    VORPA::BufferCS_const packet() const { return transport_->view(); }

  private:
    struct RequestTag {};
    ConnectionBuffer(RequestTag, VORPA::EthernetSocket& socket, const VORPA::IPAddress& peer,
                     uint16_t command, uint64_t value);

    uint8_t* headerBytes() { return reinterpret_cast<uint8_t*>(&header_); }
    const uint8_t* bytes() const { return transport_->data + transport_->offset; }
    size_t received() const { return transport_->length; }
    void writeFrameAddressing();

    VORPA::EthernetBuffer* transport_ = nullptr;
    uint32_t layout_ = Udp;
    uint8_t ownHardware_[6] = {};
    uint8_t peerHardware_[6] = {};
    uint16_t etherType_ = 0;
    uint8_t subType_ = 0;
    MessageHeader header_;
    bool shortFrame_ = false;
};

} // namespace QUORVEL
