/*
 * Splits a status payload into a fixed record of kSize bytes and the text that follows it.
 */
#include "quorvel/message/StatusRecord.h"

#include <cstring>

namespace QUORVEL {

void StatusRecord::parsePayload(const uint8_t* payload, size_t size, StatusRecord& record,
                                std::string& text) {
    if (size > kSize)
        text.assign(reinterpret_cast<const char*>(payload) + kSize, size - kSize);
    else
        text.clear();
    // A payload shorter than kSize leaves the record untouched.
    if (size >= kSize) std::memcpy(record.words, payload, kSize);
}

} // namespace QUORVEL
