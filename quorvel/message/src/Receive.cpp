/*
 * Turns a received payload into text, zero-separated strings, or a status record plus text, by the
 * same rules ConnectionBuffer uses.
 */
#include "quorvel/message/Receive.h"

namespace QUORVEL {

std::string Receive::payloadText() const {
    const size_t n = payloadSize();
    return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(payload()), n);
}

std::vector<std::string> Receive::payloadStrings() const {
    return splitPayloadStrings(payload(), payloadSize());
}

void Receive::statusPayload(StatusRecord& record, std::string& text) const {
    StatusRecord::parsePayload(payload(), payloadSize(), record, text);
}

} // namespace QUORVEL
