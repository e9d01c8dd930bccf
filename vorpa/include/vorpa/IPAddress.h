// One IPv6 endpoint: address, UDP port and scope (interface index).
//
// IPv4 endpoints exist only in IPv4-mapped form (::ffff:a.b.c.d). The port is kept in
// network byte order at all times; port()/setPort() move it unchanged, hostPort() and
// setHostPort() convert. Nothing is validated: any bytes, port and scope may be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace VORPA {

class IPAddress {
  public:
    // Longest text any text operation produces (host%scope,port), without the NUL.
    static constexpr size_t kMaxTextLength = 39 + 1 + 5 + 1 + 5;

    // ::, port 0, scope 0.
    IPAddress() = default;

    // ::ffff:a.b.c.d with the port given as a host number; scope 0.
    static IPAddress fromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t hostPort = 0);
    // ::ffff:127.0.0.1, port 0, scope 0.
    static IPAddress v4Loopback();
    // ::1 with the port given as a host number; scope 0.
    static IPAddress loopback(uint16_t hostPort = 0);
    // Address from eight group values (numbers, stored big-endian), the port given as a
    // host number, scope 0.
    static IPAddress fromGroups(const uint16_t groups[8], uint16_t hostPort = 0);
    // The 16 address bytes as they are stored, port and scope as given (port in network order).
    static IPAddress fromBytes(const uint8_t bytes[16], uint16_t networkPort = 0, uint32_t scope = 0);

    // Group i (0-7) as a number.
    uint16_t group(int i) const;
    // The 16 address bytes to or from eight 16-bit words, unchanged: each word keeps
    // the stored (network) byte order, unlike group().
    void copyGroups(uint16_t out[8]) const;
    void setGroups(const uint16_t in[8]);

    // The stored address bytes (16).
    const uint8_t* bytes() const { return address_; }
    void setBytes(const uint8_t in[16]);

    // The port as stored: network byte order in and out.
    uint16_t port() const { return port_; }
    void setPort(uint16_t networkPort) { port_ = networkPort; }
    // The port as a host number.
    uint16_t hostPort() const;
    void setHostPort(uint16_t hostPort);

    uint32_t scope() const { return scope_; }
    void setScope(uint32_t scope) { scope_ = scope; }

    // Bytes 12-15 as one 32-bit word in stored order.
    uint32_t ipv4() const;
    // ::ffff: followed by the word in stored order; port and scope unchanged.
    void setIPv4(uint32_t word);

    // All 16 address bytes and the port are zero (the scope is not looked at).
    bool isNull() const;
    // All 16 address bytes are zero.
    bool isUnspecified() const;
    bool hasNoPort() const { return port_ == 0; }
    // Exactly ::1 (::ffff:127.0.0.1 is not).
    bool isLoopback() const;
    // Group 0 equals 0xfe80 exactly.
    bool isLinkLocal() const;
    // Bytes 0-9 zero and bytes 10-11 0xff.
    bool isV4Mapped() const;

    // Order of every map keyed by an address: address bytes, then port bytes in stored
    // order, then scope.
    static int compare(const IPAddress& a, const IPAddress& b);
    bool operator<(const IPAddress& other) const { return compare(*this, other) < 0; }
    bool operator==(const IPAddress& other) const { return compare(*this, other) == 0; }
    bool operator!=(const IPAddress& other) const { return compare(*this, other) != 0; }

    // Group i in lower-case hex without leading zeros ("0" for zero).
    std::string groupText(int i) const;
    // IPv6 text; only the first run of two or more zero groups is written "::".
    std::string toText() const;
    // Bytes 12-15 in dotted decimal.
    std::string v4Text() const;
    // v4Text() for an IPv4-mapped value, else toText().
    std::string hostText() const;
    // The port in decimal.
    std::string portText() const;
    // The low 16 bits of the scope in decimal.
    std::string scopeText() const;
    // hostText "," portText, e.g. ::1,19640
    std::string toTextWithPort() const;
    // toText "%" scopeText, e.g. fe80::1%12
    std::string toTextWithScope() const;
    // hostText "%" scopeText "," portText: the form log lines show.
    std::string toTextWithScopeAndPort() const;
    // The same text written into a caller's buffer without allocating; returns its
    // length. The buffer must hold kMaxTextLength + 1 bytes; the text is NUL-terminated.
    size_t writeTextWithScopeAndPort(char* out) const;

    // Fills the address bytes from IPv6 text; port and scope are not touched. On false
    // the value is unchanged.
    bool parseV6(std::string_view text);
    // Reads "address,port": false for empty text or text without a ","; the address
    // part with parseV6, the port part with parsePort. The scope is not touched; when
    // only the port part is refused, the address has already been replaced.
    bool parse(std::string_view text);
    // Decimal digits only (empty text gives 0), accumulated modulo 65,536 without a
    // range check; stored in network order. On false the port is unchanged.
    bool parsePort(std::string_view text);

  private:
    uint8_t address_[16] = {};
    uint16_t port_ = 0;
    uint32_t scope_ = 0;
};

} // namespace VORPA
