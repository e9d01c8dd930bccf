#pragma once
// The 16-byte header that starts every message between host and target: eight
// little-endian 16-bit words (magic 100, length, command, flags, p0-p3), and the
// length rule that every reader of received bytes goes through.
//
// Length word = total message length (16 + payload, raised to a multiple of 8)
// OR the pad count ((-payload) AND 7) in its low 3 bits. A received message is
// taken as valid only when it holds at least 16 bytes, its magic is 100 and
// 16 + pad <= total <= bytes received; only then is a payload size derived from
// it, so no reader ever looks past the bytes that arrived.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

static_assert(
    std::endian::native == std::endian::little,
    "protocol words are written in the machine's order, which must be the wire's little-endian order");

inline constexpr uint16_t kMessageMagic = 100;
inline constexpr uint32_t kMessageHeaderSize = 16;
// The largest payload whose total still fits the 16-bit length word.
inline constexpr uint32_t kMaxPayload = 65512;

struct MessageHeader {
    uint16_t magic = kMessageMagic;
    uint16_t length = kMessageHeaderSize;
    uint16_t command = 0;
    uint16_t flags = 0;
    uint16_t param[4] = {0, 0, 0, 0};

    // Magic 100, length 16; the other words stay.
    void reset() {
        magic = kMessageMagic;
        length = kMessageHeaderSize;
    }
    void set(uint16_t cmd, uint16_t flagWord, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3) {
        command = cmd;
        flags = flagWord;
        param[0] = p0;
        param[1] = p1;
        param[2] = p2;
        param[3] = p3;
    }
    void set64(uint16_t cmd, uint16_t flagWord, uint64_t value) {
        command = cmd;
        flags = flagWord;
        setValue64(value);
    }
    void setValue64(uint64_t value) {
        for (int i = 0; i < 4; ++i)
            param[i] = static_cast<uint16_t>(value >> (16 * i));
    }
    uint64_t value64() const {
        return uint64_t{param[0]} | uint64_t{param[1]} << 16 | uint64_t{param[2]} << 32 |
               uint64_t{param[3]} << 48;
    }
    // The payload size the object's own length word describes (0 when it describes none).
    uint32_t payloadSize() const { return lengthWordPayload(length); }

    // Total bytes of a message with an n-byte payload: (n + 23) AND NOT 7.
    static constexpr uint32_t paddedTotal(uint32_t payload) { return (payload + 23u) & ~7u; }
    // The length word of a message with an n-byte payload (n <= kMaxPayload).
    static constexpr uint16_t lengthWordFor(uint32_t payload) {
        return static_cast<uint16_t>(paddedTotal(payload) | ((0u - payload) & 7u));
    }
    // Payload bytes described by a length word: total - pad - 16; 0 when the word
    // is not a consistent length (total below 16 + pad).
    static constexpr uint32_t lengthWordPayload(uint16_t word) {
        const uint32_t total = word & 0xFFF8u, pad = word & 7u;
        return total >= kMessageHeaderSize + pad ? total - pad - kMessageHeaderSize : 0;
    }
};
static_assert(sizeof(MessageHeader) == 16);

// Reading received bytes (bytes = first byte of the message, received = how many arrived).

// The validity test of a received message.
bool messageIsValid(const uint8_t* bytes, size_t received);
// Header word i (0-7), or 0 when the word lies beyond the bytes received.
uint16_t messageWord(const uint8_t* bytes, size_t received, unsigned i);
// Bytes 8-15 as a little-endian 64-bit value (0 when fewer than 16 bytes arrived).
uint64_t messageValue64(const uint8_t* bytes, size_t received);
// Payload size by the length rule; 0 unless the length word passes the validity
// bounds (16 + pad <= total <= received), so the payload always lies inside the bytes.
size_t messagePayloadSize(const uint8_t* bytes, size_t received);

// Payload parsers shared by every message reader.
// The bytes split at zero bytes: starts with one empty text, each non-zero byte
// goes to the last text, each zero byte starts a new text.
std::vector<std::string> splitPayloadStrings(const uint8_t* payload, size_t size);

} // namespace QUORVEL
