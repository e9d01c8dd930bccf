/*
 * Parses the update server's plain-text lists. The body is split into non-empty lines, and a valid
 * line has a name, a four-digit hex CRC-16 and a file field, separated by exactly two tabs.
 * parseFirmware stops at a line that starts with the error mark and skips malformed lines. It also
 * filters and shortens names by model and adds a prefix by channel and target kind.
 * firstDriverLine takes the first valid line.
 */
#include "update/UpdateList.h"

#include <limits>

namespace {

constexpr std::string_view kErrorMark = "ERROR:";
// A stable-channel name whose leading number is at most this gets no
// end-of-life prefix.
constexpr int64_t kLastSupported = 4;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Refuses any backslash and any segment that is exactly "..". So "a/../b" and ".." fail, while
// "a..b" and "/x" pass.
bool UpdateList::safeFile(std::string_view file) {
    if (file.find('\\') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = file.find('/', start);
        const std::string_view segment =
            file.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::vector<std::string_view> UpdateList::lines(std::string_view body) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Letting i reach size() treats the end of the body as a last separator. The empty spans
    // between separators, as in "\r\n", are skipped.
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] != '\r' && body[i] != '\n') continue;
        if (i > start) out.push_back(body.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

bool UpdateList::parseCrc(std::string_view field, uint16_t& crc) {
    // Exactly four hex digits in either case: "1a2B" gives 0x1A2B.
    if (field.size() != 4) return false;
    uint16_t value = 0;
    for (char c : field) {
        const int digit = hexDigit(c);
        if (digit < 0) return false;
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    crc = value;
    return true;
}

bool UpdateList::parseLine(std::string_view line, Line& out) {
    const size_t first = line.find('\t');
    if (first == std::string_view::npos) return false;
    const size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return false;
    // A third tab refuses the whole line.
    if (line.find('\t', second + 1) != std::string_view::npos) return false;
    uint16_t crc = 0;
    if (!parseCrc(line.substr(first + 1, second - first - 1), crc)) return false;
    if (!safeFile(line.substr(second + 1))) return false;
    out.name = std::string(line.substr(0, first));
    out.crc = crc;
    out.file = std::string(line.substr(second + 1));
    return true;
}

int64_t UpdateList::leadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a negative number, which reaches the lowest value too.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // The value is built downward. This check stops before value * 10 - digit would pass the
        // lowest int64. The remaining digits are skipped and the value clamps to the lowest, and
        // the return turns that into the maximum for a positive text. "-9223372036854775808" is
        // reached exactly, without clamping.
        if (value < (lowest + digit) / 10) {
            value = lowest;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            }
            break;
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // A text with no digits gives 0.
    return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
}

std::string UpdateList::prefix(int channel, int targetKind, std::string_view name) {
    if (channel == kStaging) return "staging:";
    if (channel == kPreview) {
        if (targetKind == kUsbTarget) return "EOSLpreview:";
        if (targetKind == kTarvelTarget) return "EOLpreview:";
        return "preview:";
    }
    if (targetKind == kPlainTarget) return std::string();
    // A stable name of the other kinds gets no prefix only when the part before its first
    // underscore starts with a number of at most kLastSupported. So "3_x" gets none, and for
    // kUsbTarget "5_x" gets "EOSL:". A name without an underscore always gets the prefix.
    const size_t underscore = name.find('_');
    if (underscore != std::string_view::npos && leadingNumber(name.substr(0, underscore)) <= kLastSupported)
        return std::string();
    return targetKind == kUsbTarget ? "EOSL:" : "EOL:";
}

UpdateList::Firmware UpdateList::parseFirmware(std::string_view body, int channel, int targetKind,
                                               const std::string& model) {
    Firmware result;
    for (std::string_view text : lines(body)) {
        // Returns at once with the text after the mark. Files from earlier lines stay in the
        // result.
        if (text.compare(0, kErrorMark.size(), kErrorMark) == 0) {
            result.error = true;
            result.errorText = std::string(text.substr(kErrorMark.size()));
            return result;
        }
        Line line;
        if (!parseLine(text, line)) continue;
        // With a model, a name holding a slash is kept only when the part before its last slash
        // contains the model, and it is shortened to the part after that slash. With model "X2",
        // "b/X2/v5" gives "v5" and "b/Y/v5" is dropped. A name without a slash passes unchanged.
        if (!model.empty()) {
            const size_t slash = line.name.rfind('/');
            if (slash != std::string::npos) {
                if (line.name.substr(0, slash).find(model) == std::string::npos) continue;
                line.name = line.name.substr(slash + 1);
            }
        }
        // The prefix sees the shortened name, so its underscore test looks only at the last
        // segment.
        line.name = prefix(channel, targetKind, line.name) + line.name;
        result.files.push_back(std::move(line));
    }
    return result;
}

bool UpdateList::firstDriverLine(std::string_view body, Line& out) {
    // An error-mark line is not treated specially here. Without two tabs it is just skipped like
    // any other malformed line.
    for (std::string_view text : lines(body))
        if (parseLine(text, out)) return true;
    return false;
}
