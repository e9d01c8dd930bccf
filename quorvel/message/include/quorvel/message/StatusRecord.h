#pragma once
// The nine 16-bit words that a status answer carries in front of its text.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QUORVEL {

struct StatusRecord {
    uint16_t words[9] = {};

    static constexpr size_t kSize = 18;

    // A payload of at least 18 bytes gives the record; one longer than 18 bytes
    // gives the text after them (else an empty text). Shorter payloads leave the
    // record unchanged.
    static void parsePayload(const uint8_t* payload, size_t size, StatusRecord& record, std::string& text);
};
static_assert(sizeof(StatusRecord) == StatusRecord::kSize);

} // namespace QUORVEL
