/*
 * Turns the driver's update path or a target's information text into a channel base address. A
 * text that starts with the category word becomes an HTTPS folder on the given host, with the rest
 * of the text percent-encoded and its slashes kept. A text that already starts with a scheme is
 * used as it is, with a trailing slash added. forTarget also splits a model off the last segment
 * before it builds the base.
 */
#include "update/UpdateBase.h"

#include "driver/asio_quorvel_find.h"

#include <cstring>

namespace {

// The word's array counts its terminating NUL, so its size minus one must equal kWordLength for
// the prefix comparison to cover the whole word.
static_assert(sizeof(QUORVEL::BuildIdentity::categoryWord) - 1 == UpdateBase::kWordLength);

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

// A text shorter than the word compares unequal, so it never counts as a category text.
bool UpdateBase::beginsWithCategory(std::string_view text) {
    return text.compare(0, kWordLength, QUORVEL::BuildIdentity::categoryWord) == 0;
}

bool UpdateBase::beginsWithScheme(std::string_view text) {
    return text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0;
}

std::string UpdateBase::withSlash(std::string address) {
    if (!address.empty() && address.back() != '/') address += '/';
    return address;
}

// A text of exactly the word has nothing after it (and no separator to skip).
std::string UpdateBase::afterWord(const std::string& text) {
    return text.size() > kWordAndSeparator ? text.substr(kWordAndSeparator) : std::string();
}

std::string UpdateBase::fromPath(const std::string& text, const std::string& host) {
    if (beginsWithCategory(text)) {
        if (host.empty()) return std::string();
        return withSlash("https://" + host + "/" + percentEncode(afterWord(text), true));
    }
    if (beginsWithScheme(text)) return withSlash(text);
    return std::string();
}

UpdateBase::Target UpdateBase::forTarget(const std::string& infoText, const std::string& host) {
    Target target;
    if (!beginsWithCategory(infoText)) {
        if (beginsWithScheme(infoText)) target.base = withSlash(infoText);
        return target;
    }
    target.categoryForm = true;
    std::string text = afterWord(infoText);
    // The trailing slash is dropped so the last real segment is searched. "a/dev_X/" gives model
    // "X" and base text "a/dev". A text with no slash gives no model, even if it holds an
    // underscore.
    if (!text.empty() && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    if (slash != std::string::npos) {
        const size_t underscore = text.find('_', slash + 1);
        if (underscore != std::string::npos) {
            target.model = text.substr(underscore + 1);
            text.resize(underscore);
        }
    }
    if (!host.empty()) target.base = "https://" + host + "/" + percentEncode(text, true) + "/";
    return target;
}

std::string UpdateBase::percentEncode(std::string_view text, bool keepSlash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keepSlash && c == '/')) {
            out += ch;
        } else {
            // Each other byte becomes "%" and two uppercase hex digits, high nibble first. A space
            // (0x20) becomes "%20".
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}
