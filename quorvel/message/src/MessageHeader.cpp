/*
 * Reads a message header from raw received bytes, each 16-bit word taken little-endian. The second
 * word packs the padded total length in its upper bits and the pad count in its low three.
 * splitPayloadStrings cuts a payload at its zero bytes.
 */
#include "quorvel/message/MessageHeader.h"

#include <cstring>

namespace QUORVEL {

namespace {

uint16_t readWord(const uint8_t* bytes, unsigned i) {
    return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

} // namespace

bool messageIsValid(const uint8_t* bytes, size_t received) {
    if (bytes == nullptr || received < kMessageHeaderSize) return false;
    if (readWord(bytes, 0) != kMessageMagic) return false;
    const uint16_t word = readWord(bytes, 1);
    // Word 0x0023 gives total 32 and pad 3. It is valid only if 32 bytes arrived, and the payload
    // is then 32-3-16=13 bytes.
    const size_t total = word & 0xFFF8u, pad = word & 7u;
    return kMessageHeaderSize + pad <= total && total <= received;
}

uint16_t messageWord(const uint8_t* bytes, size_t received, unsigned i) {
    // An index above 7, or a word reaching past the received bytes, gives 0.
    if (bytes == nullptr || i > 7 || 2 * size_t{i} + 2 > received) return 0;
    return readWord(bytes, i);
}

uint64_t messageValue64(const uint8_t* bytes, size_t received) {
    if (bytes == nullptr || received < kMessageHeaderSize) return 0;
    uint64_t value = 0;
    // Bytes 8 to 15, with the last one as the highest byte.
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[8 + i];
    return value;
}

size_t messagePayloadSize(const uint8_t* bytes, size_t received) {
    if (bytes == nullptr || received < kMessageHeaderSize) return 0;
    const uint16_t word = readWord(bytes, 1);
    const size_t total = word & 0xFFF8u, pad = word & 7u;
    if (total < kMessageHeaderSize + pad || total > received) return 0;
    return total - pad - kMessageHeaderSize;
}

std::vector<std::string> splitPayloadStrings(const uint8_t* payload, size_t size) {
    // Starts with one empty string, so size 0 gives one empty string. "a\0b" gives "a" and "b",
    // and a trailing zero adds an empty last string.
    std::vector<std::string> texts(1);
    for (size_t i = 0; i < size; ++i) {
        if (payload[i] == 0)
            texts.emplace_back();
        else
            texts.back().push_back(static_cast<char>(payload[i]));
    }
    return texts;
}

} // namespace QUORVEL
