/*
 * Formats bytes as lowercase hex pairs separated by spaces, and turns a byte range into a string.
 */
#include "quorvel/message/TextRoutines.h"

#include <algorithm>

namespace QUORVEL {

std::string bytesToHex(VORPA::BufferCS_const view) {
    return bytesToHex(view, view.length);
}

std::string bytesToHex(VORPA::BufferCS_const view, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t count = std::min(n, view.length);
    std::string text;
    if (count == 0) return text;
    // Two digits per byte plus one space between bytes: 3 bytes give "0a ff 10", 8 characters.
    text.reserve(count * 3 - 1);
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) text.push_back(' ');
        text.push_back(kDigits[view.data[i] >> 4]);
        text.push_back(kDigits[view.data[i] & 0x0F]);
    }
    return text;
}

std::string textFromBytes(const uint8_t* first, const uint8_t* last) {
    if (first == nullptr || last <= first) return std::string();
    // When the last byte is not zero, the whole range is the text; otherwise the text ends at the
    // first zero, which may come before the last byte.
    if (last[-1] != 0)
        return std::string(reinterpret_cast<const char*>(first), static_cast<size_t>(last - first));
    const uint8_t* zero = std::find(first, last, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(first), static_cast<size_t>(zero - first));
}

} // namespace QUORVEL
