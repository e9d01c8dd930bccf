/*
 * Holds an IPv6 address as 16 bytes, with IPv4 kept in the v4-mapped form ::ffff:a.b.c.d, a port
 * stored in network byte order and a scope. Text output goes through TextWriter into fixed buffers
 * of kMaxTextLength + 1. parse reads the "address,port" form that toTextWithPort writes for
 * non-mapped addresses.
 */
#include "vorpa/IPAddress.h"

#include <cstring>

namespace VORPA {
namespace {

uint16_t toNetworkPort(uint16_t hostPort) {
    // Bytes are laid out high first, then copied, so the stored value is big-endian on any host:
    // port 0x1234 is stored as bytes 12 34.
    const uint8_t bytes[2] = {static_cast<uint8_t>(hostPort >> 8), static_cast<uint8_t>(hostPort)};
    uint16_t stored;
    std::memcpy(&stored, bytes, 2);
    return stored;
}

uint16_t fromNetworkPort(uint16_t stored) {
    uint8_t bytes[2];
    std::memcpy(bytes, &stored, 2);
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// -1 marks a character that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Small writer into a fixed buffer; the callers size their buffers for the longest text.
struct TextWriter {
    char* out;
    size_t length = 0;

    void put(char c) { out[length++] = c; }
    void put(const char* s) {
        while (*s)
            put(*s++);
    }
    // Lowercase without leading zeros: digits come out least significant first and are written
    // back reversed, so 0x00a0 gives "a0".
    void hex(uint16_t value) {
        static const char digits[] = "0123456789abcdef";
        char tmp[4];
        int n = 0;
        do {
            tmp[n++] = digits[value & 0xf];
            value = static_cast<uint16_t>(value >> 4);
        } while (value != 0);
        while (n > 0)
            put(tmp[--n]);
    }
    void decimal(uint32_t value) {
        // Ten digits hold the largest uint32_t, 4294967295.
        char tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            put(tmp[--n]);
    }
    void finish() { out[length] = '\0'; }
};

// Writes the eight groups, folding only the first run of two or more zero groups into "::"; a lone
// zero stays "0". For 2001 db8 0 0 0 0 0 1 it writes "2001:db8:", finds the run from group 2 to 6,
// adds ":" and then "1", giving "2001:db8::1". All zeros give "::".
void writeV6(const IPAddress& a, TextWriter& w) {
    bool runUsed = false;
    int i = 0;
    for (;;) {
        if (i == 7) {
            w.hex(a.group(7));
            return;
        }
        if (a.group(i) == 0 && !runUsed) {
            if (a.group(i + 1) != 0) {
                w.put("0:");
                ++i;
                continue;
            }
            int j = i + 1;
            while (j <= 7 && a.group(j) == 0)
                ++j;
            // After a group the trailing ':' is already written, so one more makes "::"; a run
            // from group 0 needs both.
            w.put(i == 0 ? "::" : ":");
            if (j > 7) return;
            w.hex(a.group(j));
            if (j == 7) return;
            w.put(':');
            runUsed = true;
            i = j + 1;
            continue;
        }
        w.hex(a.group(i));
        w.put(':');
        ++i;
    }
}

// Prints bytes 12-15 as dotted decimal without looking at the prefix.
void writeV4(const IPAddress& a, TextWriter& w) {
    const uint8_t* b = a.bytes();
    for (int i = 12; i < 16; ++i) {
        if (i != 12) w.put('.');
        w.decimal(b[i]);
    }
}

void writeHost(const IPAddress& a, TextWriter& w) {
    if (a.isV4Mapped())
        writeV4(a, w);
    else
        writeV6(a, w);
}

template <typename Fn> std::string makeText(Fn fn) {
    char buffer[IPAddress::kMaxTextLength + 1];
    TextWriter w{buffer};
    fn(w);
    // The length is taken from the writer, so no terminator is needed here.
    return std::string(buffer, w.length);
}

} // namespace

IPAddress IPAddress::fromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t hostPort) {
    IPAddress r;
    // fromIPv4(192, 168, 1, 2) sets bytes 10-15 to ff ff c0 a8 01 02.
    r.address_[10] = 0xff;
    r.address_[11] = 0xff;
    r.address_[12] = a;
    r.address_[13] = b;
    r.address_[14] = c;
    r.address_[15] = d;
    r.setHostPort(hostPort);
    return r;
}

IPAddress IPAddress::v4Loopback() {
    return fromIPv4(127, 0, 0, 1, 0);
}

IPAddress IPAddress::loopback(uint16_t hostPort) {
    IPAddress r;
    r.address_[15] = 1;
    r.setHostPort(hostPort);
    return r;
}

IPAddress IPAddress::fromGroups(const uint16_t groups[8], uint16_t hostPort) {
    IPAddress r;
    for (int i = 0; i < 8; ++i) {
        r.address_[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        r.address_[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    r.setHostPort(hostPort);
    return r;
}

IPAddress IPAddress::fromBytes(const uint8_t bytes[16], uint16_t networkPort, uint32_t scope) {
    IPAddress r;
    std::memcpy(r.address_, bytes, 16);
    // The port is taken as already in network order, with no conversion.
    r.port_ = networkPort;
    r.scope_ = scope;
    return r;
}

uint16_t IPAddress::group(int i) const {
    return static_cast<uint16_t>((address_[2 * i] << 8) | address_[2 * i + 1]);
}

void IPAddress::copyGroups(uint16_t out[8]) const {
    // Copies raw bytes, so each uint16_t holds its group in network byte order; unlike group(),
    // fe80 reads as 0x80fe on a little-endian host. setGroups expects the same layout.
    std::memcpy(out, address_, 16);
}

void IPAddress::setGroups(const uint16_t in[8]) {
    std::memcpy(address_, in, 16);
}

void IPAddress::setBytes(const uint8_t in[16]) {
    std::memcpy(address_, in, 16);
}

uint16_t IPAddress::hostPort() const {
    return fromNetworkPort(port_);
}

void IPAddress::setHostPort(uint16_t hostPort) {
    port_ = toNetworkPort(hostPort);
}

uint32_t IPAddress::ipv4() const {
    uint32_t word;
    // The four bytes are copied as stored, so the word is in network byte order.
    std::memcpy(&word, address_ + 12, 4);
    return word;
}

void IPAddress::setIPv4(uint32_t word) {
    std::memset(address_, 0, 10);
    address_[10] = 0xff;
    address_[11] = 0xff;
    std::memcpy(address_ + 12, &word, 4);
}

bool IPAddress::isNull() const {
    // Scope is not looked at.
    return isUnspecified() && port_ == 0;
}

bool IPAddress::isUnspecified() const {
    for (uint8_t b : address_)
        if (b != 0) return false;
    return true;
}

bool IPAddress::isLoopback() const {
    for (int i = 0; i < 15; ++i)
        if (address_[i] != 0) return false;
    return address_[15] == 1;
}

bool IPAddress::isLinkLocal() const {
    return group(0) == 0xfe80;
}

bool IPAddress::isV4Mapped() const {
    for (int i = 0; i < 10; ++i)
        if (address_[i] != 0) return false;
    return address_[10] == 0xff && address_[11] == 0xff;
}

// Orders by address bytes, then port, then scope. The port is compared as stored big-endian bytes,
// which matches numeric order.
int IPAddress::compare(const IPAddress& a, const IPAddress& b) {
    int c = std::memcmp(a.address_, b.address_, 16);
    if (c == 0) c = std::memcmp(&a.port_, &b.port_, 2);
    if (c == 0) return a.scope_ < b.scope_ ? -1 : (a.scope_ > b.scope_ ? 1 : 0);
    return c < 0 ? -1 : 1;
}

std::string IPAddress::groupText(int i) const {
    return makeText([&](TextWriter& w) { w.hex(group(i)); });
}

std::string IPAddress::toText() const {
    return makeText([&](TextWriter& w) { writeV6(*this, w); });
}

std::string IPAddress::v4Text() const {
    return makeText([&](TextWriter& w) { writeV4(*this, w); });
}

std::string IPAddress::hostText() const {
    return makeText([&](TextWriter& w) { writeHost(*this, w); });
}

std::string IPAddress::portText() const {
    return makeText([&](TextWriter& w) { w.decimal(hostPort()); });
}

std::string IPAddress::scopeText() const {
    // Only the low 16 bits of the scope are printed.
    return makeText([&](TextWriter& w) { w.decimal(scope_ & 0xffffu); });
}

std::string IPAddress::toTextWithPort() const {
    return makeText([&](TextWriter& w) {
        writeHost(*this, w);
        w.put(',');
        w.decimal(hostPort());
    });
}

std::string IPAddress::toTextWithScope() const {
    return makeText([&](TextWriter& w) {
        writeV6(*this, w);
        w.put('%');
        w.decimal(scope_ & 0xffffu);
    });
}

// Writes "host%scope,port" with a terminator and returns the length without it; out must hold
// kMaxTextLength + 1 characters.
size_t IPAddress::writeTextWithScopeAndPort(char* out) const {
    TextWriter w{out};
    writeHost(*this, w);
    w.put('%');
    w.decimal(scope_ & 0xffffu);
    w.put(',');
    w.decimal(hostPort());
    w.finish();
    return w.length;
}

std::string IPAddress::toTextWithScopeAndPort() const {
    char buffer[kMaxTextLength + 1];
    const size_t n = writeTextWithScopeAndPort(buffer);
    return std::string(buffer, n);
}

// Each single ':' closes a group, and a second ':' records the gap as the number of groups before
// it. At the end the groups after the gap are moved to the right: "fe80::1" gives groups fe80 and
// 1 with gap 1, so result[0] is fe80 and result[7] is 1. Only the address bytes change, and only
// on success.
bool IPAddress::parseV6(std::string_view text) {
    uint16_t groups[8] = {};
    int count = 0;
    uint32_t value = 0;
    int digits = 0;
    bool previousColon = false;
    int gap = -1;

    for (char c : text) {
        if (c == ':') {
            digits = 0;
            if (previousColon) {
                // A second "::", or ":::" where the third colon still follows a colon, is
                // rejected.
                if (gap >= 0) return false;
                gap = count;
            } else {
                groups[count++] = static_cast<uint16_t>(value);
                if (count == 8) return false;
                previousColon = true;
                value = 0;
            }
        } else {
            const int d = hexValue(c);
            if (d < 0) return false;
            if (digits == 4) return false;
            ++digits;
            value = value * 16 + static_cast<uint32_t>(d);
            previousColon = false;
        }
    }
    groups[count++] = static_cast<uint16_t>(value);

    uint16_t result[8] = {};
    if (gap < 0) {
        if (count != 8) return false;
        for (int i = 0; i < 8; ++i)
            result[i] = groups[i];
    } else {
        // With a gap, at most seven written groups are allowed, so the "::" stands for at least
        // one zero group.
        if (count > 7) return false;
        for (int i = 0; i < gap; ++i)
            result[i] = groups[i];
        const int after = count - gap;
        for (int k = 0; k < after; ++k)
            result[8 - after + k] = groups[gap + k];
    }
    for (int i = 0; i < 8; ++i) {
        address_[2 * i] = static_cast<uint8_t>(result[i] >> 8);
        address_[2 * i + 1] = static_cast<uint8_t>(result[i]);
    }
    return true;
}

bool IPAddress::parsePort(std::string_view text) {
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Masked at each step, so "65536" wraps to port 0; empty text gives port 0 and true.
        value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xffffu;
    }
    setHostPort(static_cast<uint16_t>(value));
    return true;
}

bool IPAddress::parse(std::string_view text) {
    if (text.empty()) return false;
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    if (!parseV6(text.substr(0, comma))) return false;
    // A bad port returns false after the address has already been replaced.
    return parsePort(text.substr(comma + 1));
}

} // namespace VORPA
