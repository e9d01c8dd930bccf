/*
 * Tests a 24-byte address value that holds sixteen address bytes in network order, a port in
 * network order and a scope number. Small helpers build addresses from eight host-order groups or
 * from text. The tests then check construction and byte layout, the predicates, each text form,
 * the two parsers, the ordering, and agreement with the C library's inet_pton and inet_ntop. The
 * parse tests start from a known port and scope. This lets them check that reading an address
 * leaves those two fields alone, and that a refused text leaves the whole value unchanged.
 */
#include "vorpa/IPAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

using VORPA::IPAddress;

namespace {

// Takes the groups in host order, g0 first and most significant. fromGroups stores them
// big-endian, so groups(0xff02, 0, 0, 0, 0, 0, 0, 1) gives the bytes ff 02 … 01.
IPAddress groups(uint16_t g0, uint16_t g1, uint16_t g2, uint16_t g3, uint16_t g4, uint16_t g5, uint16_t g6,
                 uint16_t g7) {
    const uint16_t g[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
    return IPAddress::fromGroups(g);
}

// A refused text records a failure that names the text. The helper still returns the default
// address, whose text is "::", so the calling test goes on.
IPAddress parsed(const std::string& text) {
    IPAddress a;
    EXPECT_TRUE(a.parseV6(text)) << text;
    return a;
}

} // namespace

TEST(IPAddress, LayoutAndDefaults) {
    // The size is fixed at compile time, so a layout change breaks the build rather than a test
    // run.
    static_assert(sizeof(IPAddress) == 24);
    IPAddress a;
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(a.isUnspecified());
    EXPECT_TRUE(a.hasNoPort());
    EXPECT_EQ(a.scope(), 0u);
    EXPECT_EQ(a.toText(), "::");
}

TEST(IPAddress, ConstructorsStoreBigEndian) {
    // Builds a v4-mapped address: ten zero bytes, ff ff, then the four octets. The last argument
    // is the port in host order.
    const IPAddress v4 = IPAddress::fromIPv4(192, 168, 1, 20, 19640);
    const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
    EXPECT_EQ(std::memcmp(v4.bytes(), expected, 16), 0);
    // port() returns the network-order value, so its two bytes in memory show the high byte first
    // on any host. hostPort() turns it back into the number.
    const uint16_t port = v4.port();
    uint8_t portBytes[2];
    std::memcpy(portBytes, &port, 2);
    EXPECT_EQ(portBytes[0], 0x4c); // 19640 = 0x4cb8, high byte first
    EXPECT_EQ(portBytes[1], 0xb8);
    EXPECT_EQ(v4.hostPort(), 19640);
    EXPECT_EQ(v4.port(), htons(19640));

    const IPAddress mc = groups(0xff02, 0, 0, 0, 0, 0, 0, 1);
    EXPECT_EQ(mc.bytes()[0], 0xff);
    EXPECT_EQ(mc.bytes()[1], 0x02);
    EXPECT_EQ(mc.bytes()[15], 0x01);
    EXPECT_EQ(mc.group(0), 0xff02);
    EXPECT_EQ(mc.toText(), "ff02::1");

    // copyGroups keeps the stored byte order, unlike group().
    uint16_t words[8];
    // setGroups takes words in the same stored order, so copyGroups followed by setGroups gives
    // back an equal address.
    mc.copyGroups(words);
    EXPECT_EQ(words[0], htons(0xff02));
    IPAddress back;
    back.setGroups(words);
    EXPECT_EQ(back, mc);

    EXPECT_TRUE(IPAddress::loopback(5).isLoopback());
    EXPECT_EQ(IPAddress::loopback(5).hostPort(), 5);
    EXPECT_FALSE(IPAddress::v4Loopback().isLoopback());
    EXPECT_TRUE(IPAddress::v4Loopback().isV4Mapped());
    EXPECT_EQ(IPAddress::v4Loopback().v4Text(), "127.0.0.1");

    // setIPv4 rewrites bytes 0-15 but keeps port and scope.
    IPAddress s = IPAddress::loopback(80);
    s.setScope(3);
    // Feeding the ipv4() of one address to setIPv4 gives the same mapped address, checked through
    // v4Text and ipv4().
    s.setIPv4(v4.ipv4());
    EXPECT_EQ(s.v4Text(), "192.168.1.20");
    EXPECT_TRUE(s.isV4Mapped());
    EXPECT_EQ(s.hostPort(), 80);
    EXPECT_EQ(s.scope(), 3u);
    EXPECT_EQ(s.ipv4(), v4.ipv4());
}

TEST(IPAddress, Predicates) {
    IPAddress portOnly;
    // isNull looks at the address and the port: a port alone makes the value non-null, but the
    // address is still unspecified.
    portOnly.setHostPort(1);
    EXPECT_FALSE(portOnly.isNull());
    EXPECT_TRUE(portOnly.isUnspecified());
    IPAddress scopeOnly;
    scopeOnly.setScope(7);
    EXPECT_TRUE(scopeOnly.isNull()); // the scope is not looked at

    EXPECT_TRUE(parsed("fe80::1").isLinkLocal());
    EXPECT_FALSE(parsed("fe81::1").isLinkLocal()); // exactly fe80, not fe80::/10
    EXPECT_FALSE(parsed("febf::1").isLinkLocal());
    // isLoopback needs exactly ::1; a second nonzero group such as 1 in group 6 fails it.
    EXPECT_FALSE(parsed("0:0:0:0:0:0:1:1").isLoopback());
    // isV4Mapped needs ffff in group 5 and zero in groups 0 to 4; fffe in group 5 or a 1 in group
    // 0 fails it.
    EXPECT_FALSE(parsed("::fffe:7f00:1").isV4Mapped());
    EXPECT_FALSE(parsed("1::ffff:7f00:1").isV4Mapped());
}

// Each row is checked both ways: toText must give the text, and parseV6 of that text must give an
// equal address. Only the first run of two or more zero groups becomes "::", even when a later run
// is longer. A lone zero stays "0", and groups are lower-case hex without leading zeros.
TEST(IPAddress, ToTextTable) {
    struct Case {
        IPAddress address;
        const char* text;
    };
    const Case cases[] = {
        {groups(0x2001, 0xdb8, 0, 1, 0, 0, 0, 1), "2001:db8:0:1::1"},
        {groups(0, 1, 2, 3, 4, 5, 6, 7), "0:1:2:3:4:5:6:7"},
        {groups(1, 0, 0, 2, 0, 0, 0, 3), "1::2:0:0:0:3"}, // the first run, not the longest
        {groups(0, 0, 0, 0, 0, 0, 0, 0), "::"},
        {groups(0xfe80, 0, 0, 0, 0, 0, 0, 0), "fe80::"},
        {groups(0, 0, 0, 0, 0, 0, 0, 1), "::1"},
        {groups(1, 0, 0, 0, 0, 0, 0, 2), "1::2"},
        {groups(1, 2, 3, 4, 5, 6, 0, 0), "1:2:3:4:5:6::"},
        {groups(1, 2, 3, 4, 5, 6, 0, 7), "1:2:3:4:5:6:0:7"},
        {groups(1, 2, 3, 4, 5, 6, 7, 0), "1:2:3:4:5:6:7:0"},
        {groups(0, 2, 3, 4, 5, 6, 7, 0), "0:2:3:4:5:6:7:0"},
        {groups(0, 0, 3, 0, 0, 6, 0, 0), "::3:0:0:6:0:0"},
        {groups(0xABCD, 0xffff, 0x0010, 0, 0, 0, 0, 0xf), "abcd:ffff:10::f"},
        {IPAddress::fromIPv4(127, 0, 0, 1), "::ffff:7f00:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address.toText(), c.text);
        IPAddress back;
        ASSERT_TRUE(back.parseV6(c.text)) << c.text;
        EXPECT_EQ(back, c.address) << c.text;
    }
}

TEST(IPAddress, TextForms) {
    const IPAddress v4 = IPAddress::fromIPv4(127, 0, 0, 1, 0);
    // hostText writes a mapped address as dotted IPv4, while toText always writes IPv6 groups.
    EXPECT_EQ(v4.hostText(), "127.0.0.1");
    EXPECT_EQ(v4.toText(), "::ffff:7f00:1");
    EXPECT_EQ(IPAddress::fromIPv4(10, 0, 200, 255).v4Text(), "10.0.200.255");

    IPAddress a = IPAddress::loopback(19640);
    // The port follows a comma in decimal. The default address has port 0, so its portText is "0".
    EXPECT_EQ(a.toTextWithPort(), "::1,19640");
    EXPECT_EQ(a.portText(), "19640");
    EXPECT_EQ(IPAddress().portText(), "0");

    IPAddress ll = parsed("fe80::1");
    ll.setScope(12);
    // The scope follows a "%" in decimal, and the port form adds ",0" even when there is no port.
    EXPECT_EQ(ll.toTextWithScope(), "fe80::1%12");
    EXPECT_EQ(ll.toTextWithScopeAndPort(), "fe80::1%12,0");
    ll.setScope(0x10005); // only the low 16 bits are shown
    EXPECT_EQ(ll.scopeText(), "5");

    IPAddress mapped = IPAddress::fromIPv4(192, 168, 0, 1, 65535);
    mapped.setScope(0xffffffffu);
    // The scope 0xffffffff is shown as its low 16 bits, 65535. The forms that carry a port use the
    // host text, so a mapped address shows as 192.168.0.1.
    EXPECT_EQ(mapped.toTextWithScopeAndPort(), "192.168.0.1%65535,65535");
    EXPECT_EQ(mapped.toTextWithPort(), "192.168.0.1,65535");
    EXPECT_EQ(mapped.toTextWithScope(), "::ffff:c0a8:1%65535"); // IPv6 text, not host text

    // groupText(i) writes one group, index 0 first, in lower-case hex without leading zeros.
    EXPECT_EQ(groups(0, 0xa, 0xbeef, 0x100, 0, 0, 0, 0).groupText(0), "0");
    EXPECT_EQ(groups(0, 0xa, 0xbeef, 0x100, 0, 0, 0, 0).groupText(1), "a");
    EXPECT_EQ(groups(0, 0xa, 0xbeef, 0x100, 0, 0, 0, 0).groupText(2), "beef");
    EXPECT_EQ(groups(0, 0xa, 0xbeef, 0x100, 0, 0, 0, 0).groupText(3), "100");

    // The longest text fits the buffer the log appender uses.
    IPAddress longest = groups(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xfffe);
    longest.setHostPort(65535);
    longest.setScope(65535);
    char buffer[IPAddress::kMaxTextLength + 1];
    // The return value counts characters without the terminator, so the buffer needs
    // kMaxTextLength + 1 bytes.
    EXPECT_EQ(longest.writeTextWithScopeAndPort(buffer), IPAddress::kMaxTextLength);
    EXPECT_STREQ(buffer, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe%65535,65535");
}

TEST(IPAddress, ParseV6Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* normal; // toText of the result when ok
    };
    // Hex is read in either case, with one to four digits per group. A single "::" must stand for
    // at least one zero group. Spaces, a scope suffix, brackets and dotted IPv4 are all refused.
    const Case cases[] = {
        {"1:2:3:4:5:6::7", true, "1:2:3:4:5:6:0:7"},
        {"2001:DB8::1", true, "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", true, "2001:db8:0:1::1"},
        {"::", true, "::"},
        {"::1", true, "::1"},
        {"1::", true, "1::"},
        {"fe80::", true, "fe80::"},
        {"0000:0000:0000:0000:0000:0000:0000:0001", true, "::1"},
        {":1:2:3:4:5:6:7", true, "0:1:2:3:4:5:6:7"}, // single leading colon: group 0 = 0
        {"1:2:3:4:5:6:7:", true, "1:2:3:4:5:6:7:0"}, // single trailing colon: group 7 = 0
        {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
        {"::1:2:3:4:5:6", true, "::1:2:3:4:5:6"},
        {"1:2:3:4:5:6::", true, "1:2:3:4:5:6::"},
        {"a::b:c", true, "a::b:c"},
        {"", false, nullptr},
        {":", false, nullptr},
        {"1:2:3:4:5:6:7", false, nullptr},     // seven groups, no gap
        {"1:2:3:4:5:6:7:8:9", false, nullptr}, // nine groups
        {"12345::1", false, nullptr},          // five digits
        {"1::2::3", false, nullptr},           // two gaps
        {":::", false, nullptr},
        {"1:::2", false, nullptr},
        {"::ffff:127.0.0.1", false, nullptr}, // dotted IPv4 text
        {"::1:2:3:4:5:6:7", false, nullptr},  // eight groups counting the empty one
        {"1:2:3:4:5:6:7::", false, nullptr},
        {"1:2:3:4::5:6:7:8", false, nullptr},
        {"g::1", false, nullptr},
        {" ::1", false, nullptr},
        {"::1 ", false, nullptr},
        {"fe80::1%3", false, nullptr},
        {"[::1]", false, nullptr},
    };
    for (const Case& c : cases) {
        // Every case starts from port 77 and scope 9. parseV6 replaces only the sixteen address
        // bytes, and a refused text leaves the value equal to before, so nothing is half-written.
        IPAddress a = IPAddress::loopback(77);
        a.setScope(9);
        const IPAddress before = a;
        EXPECT_EQ(a.parseV6(c.text), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(a.hostPort(), 77);
        EXPECT_EQ(a.scope(), 9u);
        if (c.ok) {
            EXPECT_EQ(a.toText(), c.normal) << c.text;
        } else {
            EXPECT_EQ(a, before) << c.text;
        }
    }
}

TEST(IPAddress, ParseAddressAndPort) {
    // parse takes "address,port". The comma is required, an empty port means 0, and the scope is
    // kept.
    IPAddress a;
    a.setScope(4);
    EXPECT_TRUE(a.parse("fe80::1,"));
    EXPECT_EQ(a.toText(), "fe80::1");
    EXPECT_EQ(a.hostPort(), 0);
    EXPECT_EQ(a.scope(), 4u);

    EXPECT_TRUE(a.parse("::1,19640"));
    EXPECT_EQ(a.toTextWithPort(), "::1,19640");

    EXPECT_TRUE(a.parse("::1,99999"));
    // The digits add up modulo 65,536: 99,999 − 65,536 = 34,463.
    EXPECT_EQ(a.hostPort(), 34463); // 99999 modulo 65,536

    // The text is split at the first comma, so "::2" is the address and "1,2" is the port.
    EXPECT_TRUE(a.parse("::2,1,2") == false); // the port part "1,2" holds a non-digit
    EXPECT_FALSE(a.parse(""));
    EXPECT_FALSE(a.parse("::1"));
    EXPECT_FALSE(a.parse(",80"));
    EXPECT_FALSE(a.parse("::1,+80"));
    EXPECT_FALSE(a.parse("::1, 80"));
    EXPECT_FALSE(a.parse("::1,-1"));
    // Dotted IPv4 is refused here too, because the address part goes through the IPv6 parser.
    EXPECT_FALSE(a.parse("127.0.0.1,80"));

    IPAddress p = IPAddress::loopback(5);
    // parsePort gives an empty text port 0 and wraps 65,536 to 0. It accepts leading zeros. On a
    // non-digit it returns false and keeps the previous port, 19642.
    EXPECT_TRUE(p.parsePort(""));
    EXPECT_EQ(p.hostPort(), 0);
    EXPECT_TRUE(p.parsePort("65536"));
    EXPECT_EQ(p.hostPort(), 0);
    EXPECT_TRUE(p.parsePort("0019642"));
    EXPECT_EQ(p.hostPort(), 19642);
    EXPECT_EQ(p.port(), htons(19642));
    EXPECT_FALSE(p.parsePort("12a"));
    EXPECT_EQ(p.hostPort(), 19642);
}

TEST(IPAddress, OrderIsAddressThenPortThenScope) {
    IPAddress a = parsed("fe80::1");
    IPAddress b = a;
    b.setScope(2);
    a.setScope(1);
    // The scope alone makes two addresses different and orders them.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);

    IPAddress p80 = IPAddress::loopback(80);
    IPAddress p443 = IPAddress::loopback(443);
    // The port bytes are 00 50 for 80 and 01 bb for 443; the first bytes 00 < 01 decide.
    EXPECT_TRUE(p80 < p443); // network order compares like the number
    // compare returns −1, 0 or 1 rather than any sign-carrying difference.
    EXPECT_EQ(IPAddress::compare(p80, p443), -1);
    EXPECT_EQ(IPAddress::compare(p443, p80), 1);
    EXPECT_EQ(IPAddress::compare(p80, p80), 0);

    // The address dominates the port and the scope; bytes compare unsigned.
    IPAddress low = parsed("::1");
    low.setHostPort(65535);
    low.setScope(0xffffffffu);
    EXPECT_TRUE(low < parsed("::2"));
    // Byte 0 is 0x7f against 0x80; a signed byte compare would order them the other way.
    EXPECT_TRUE(parsed("7fff::") < parsed("8000::"));
    // The scope compares as an unsigned number.
    IPAddress s1 = a, s2 = a;
    s1.setScope(0x7fffffff);
    s2.setScope(0x80000000u);
    EXPECT_TRUE(s1 < s2);

    // The map uses operator<. loopback(80) equals p80, so it reuses that key: four keys remain and
    // p80 holds 5.
    std::map<IPAddress, int> m;
    m[a] = 1;
    m[b] = 2;
    m[p80] = 3;
    m[p443] = 4;
    m[IPAddress::loopback(80)] = 5;
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(m[p80], 5);
    EXPECT_EQ(m.begin()->first, p80); // ::1 before fe80::
}

// Our text is valid IPv6 text: the C library reads it back to the same bytes, and it
// writes the same text as the C library wherever the two rules agree: the first run of
// two or more zero groups is also the longest one (the C library picks the longest), and
// the value is not one the C library prints with embedded dotted IPv4.
TEST(IPAddress, AgreesWithTheCLibrary) {
    // The fixed seed makes the 20,000 cases the same on every run.
    std::mt19937 rng(12345);
    int compared = 0;
    for (int n = 0; n < 20000; ++n) {
        uint16_t g[8];
        for (uint16_t& x : g) {
            const uint32_t r = rng();
            // About a third of the groups are random 16-bit values, a third are zero and a third
            // are below 17. This makes zero runs and short groups common.
            x = (r % 3 == 0) ? static_cast<uint16_t>(r >> 16)
                             : ((r % 3 == 1) ? 0 : static_cast<uint16_t>(r % 17));
        }
        const IPAddress a = IPAddress::fromGroups(g);
        const std::string text = a.toText();

        uint8_t fromC[16];
        // The C library must read our text back to the same bytes, and our own parser must
        // round-trip it as well.
        ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), fromC), 1) << text;
        ASSERT_EQ(std::memcmp(fromC, a.bytes(), 16), 0) << text;
        IPAddress back;
        ASSERT_TRUE(back.parseV6(text)) << text;
        ASSERT_EQ(back, a) << text;

        // Zero runs: the first of length >= 2 and the longest (first on ties).
        int firstStart = -1, firstLen = 0, bestStart = -1, bestLen = 0;
        // Walks each run of zero groups, noting the first run of length two or more and the
        // longest run. On a tie the earlier run stays longest, since only a strictly longer run
        // replaces it.
        for (int i = 0; i < 8;) {
            if (g[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && g[j] == 0)
                ++j;
            const int len = j - i;
            if (len >= 2 && firstStart < 0) firstStart = i, firstLen = len;
            if (len > bestLen) bestStart = i, bestLen = len;
            i = j;
        }
        // Skips a case where the first qualifying run is not also the longest, because there the
        // two rules choose different runs.
        if (bestLen >= 2 && (firstStart != bestStart || firstLen != bestLen)) continue;
        // Skips the forms with six leading zero groups, or five leading zero groups followed by
        // ffff.
        const bool embeddedV4 = bestStart == 0 && (bestLen == 6 || (bestLen == 5 && g[5] == 0xffff));
        if (embeddedV4) continue;

        char cText[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a.bytes(), cText, sizeof cText), nullptr);
        EXPECT_EQ(text, cText);
        ++compared;
    }
    // At least 1,000 of the cases must get through both filters, so the filters cannot quietly
    // empty the test.
    EXPECT_GT(compared, 1000);
}

// Where both parsers accept a text they give the same bytes; the listed forms are the
// ones where they differ on purpose.
TEST(IPAddress, ParserAgreesWithTheCLibraryWhereBothAccept) {
    const char* texts[] = {"::",
                           "::1",
                           "1::",
                           "1:2:3:4:5:6:7:8",
                           "1:2:3:4:5:6::7",
                           "1::2:3",
                           "2001:DB8::1",
                           "ffff::ffff",
                           "0:0:0:0:0:0:0:0",
                           "::0:0:0:0:0:0:0",
                           "1:2:3:4:5:6:7::",
                           "::1:2:3:4:5:6:7",
                           "1::2::3",
                           ":::",
                           "",
                           "12345::",
                           "abcd:EF01::",
                           "1:2:3:4:5:6:7",
                           "fe80::1:2:3",
                           "0001:0002::0003"};
    for (const char* t : texts) {
        IPAddress ours;
        uint8_t theirs[16];
        const bool a = ours.parseV6(t);
        const bool b = inet_pton(AF_INET6, t, theirs) == 1;
        if (a && b) {
            EXPECT_EQ(std::memcmp(ours.bytes(), theirs, 16), 0) << t;
        }
        const std::string s(t);
        // These three texts are left out because the two parsers differ on them on purpose; the
        // loops below cover them.
        if (s != "::0:0:0:0:0:0:0" && s != "1:2:3:4:5:6:7::" && s != "::1:2:3:4:5:6:7") {
            EXPECT_EQ(a, b) << t;
        }
    }
    // Accepted by the C library, refused here: a gap standing for no group at all and
    // embedded dotted IPv4.
    for (const char* t : {"1:2:3:4:5:6:7::", "::1:2:3:4:5:6:7", "::ffff:1.2.3.4"}) {
        IPAddress ours;
        uint8_t theirs[16];
        EXPECT_EQ(inet_pton(AF_INET6, t, theirs), 1) << t;
        EXPECT_FALSE(ours.parseV6(t)) << t;
    }
    // Refused by the C library, accepted here: one leading or trailing colon.
    for (const char* t : {":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:"}) {
        IPAddress ours;
        uint8_t theirs[16];
        EXPECT_EQ(inet_pton(AF_INET6, t, theirs), 0) << t;
        EXPECT_TRUE(ours.parseV6(t)) << t;
    }
}
