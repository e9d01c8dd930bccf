// program: own (its operator new counts every allocation of the process)
#include "vorpa/LogLine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "vorpa/IPAddress.h"
#include "vorpa/LogTarget.h"

// Every allocation of the process is counted, so a test can see that a filtered line
// allocates nothing.
namespace {
// Counts every call of the replacement operator new, plain or nothrow; the array forms go through
// these. Tests only read totals between steps, so relaxed order is enough.
std::atomic<uint64_t> gAllocations{0};
}

// The replacement operators pair malloc with free; at -O2 GCC cannot see that
// the new and delete it inlines are both these, and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-size request still needs a distinct non-null pointer, and malloc(0) may return null,
    // so at least one byte is asked for.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // The nothrow form returns null when malloc fails instead of throwing.
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
// Every new form gets its memory from malloc, so every delete form, sized or not, hands it to
// free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// Records each stamped line as a string and notes whether the byte at text[length] is a
// terminator. It counts the allocations its own recording causes, so tests can subtract them from
// the process total.
class FakeTarget : public LogTarget {
  public:
    explicit FakeTarget(uint32_t facility) : facility_(facility) {}
    // The facility is combined with the severity: 16 × 8 + 4 gives priority 132. The tests show
    // the sum truncated to 8 bits.
    uint32_t logFacility() const override { return facility_; }
    void sendStamped(const char* text, size_t length) override {
        const uint64_t before = gAllocations.load();
        lines.emplace_back(text, length);
        // Reads one byte past the length, so the sender must pass a buffer with at least one more
        // byte.
        terminated.push_back(text[length] == '\0');
        ownAllocations += gAllocations.load() - before;
    }
    uint64_t ownAllocations = 0; // the recording's, not the line's
    std::vector<std::string> lines;
    std::vector<bool> terminated;

  private:
    uint32_t facility_;
};

class LogLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Level 7 lets every severity from 0 to 7 through.
        setCurrentLogTarget(&target);
        setLogLevel(7);
    }
    void TearDown() override {
        // Restores no target and level −1, the starting state that
        // LogLevel.StartsAtMinusOneAndFiltersEverything checks for.
        setCurrentLogTarget(nullptr);
        setLogLevel(-1);
    }
    // The message part of the only line sent.
    std::string message() const {
        EXPECT_EQ(target.lines.size(), 1u);
        // 31 is the length of a stamped prefix with a three-digit priority, "<132>Mar 05 14:02:09
        // localhost ". Facility 16 gives priorities 128 to 135, always three digits.
        return target.lines.empty() ? std::string() : target.lines.back().substr(31);
    }
    FakeTarget target{16};
};

// A line of exactly `length` characters (prefix included).
LogLine lineOfLength(size_t length) {
    // The line starts with the 31-character prefix, and the x's bring it to length. This is exact
    // only for 31 ≤ length ≤ 2,047.
    LogLine line(6);
    line.appendCString(std::string(length - LogRecord::kPrefixLength, 'x').c_str());
    return line;
}

size_t lengthOf(const LogLine& line) {
    return static_cast<size_t>(line.record()->length);
}

} // namespace

TEST(LogLevel, StartsAtMinusOneAndFiltersEverything) {
    // These are the process defaults, before any fixture has run.
    EXPECT_EQ(logLevel(), -1);
    EXPECT_EQ(currentLogTarget(), nullptr);
    FakeTarget target(16);
    setCurrentLogTarget(&target);
    const VORPA::IPAddress address = VORPA::IPAddress::loopback(19640);
    const uint64_t before = gAllocations.load();
    {
        LogLine line(0);
        // At level −1 even severity 0 is filtered. Formatting an address and a double on the
        // inactive line must allocate nothing.
        line << "emergency " << 5 << ' ' << address << 1.5;
        line.appendHex64(1).appendString("s").appendCString("c");
        EXPECT_FALSE(line.active());
    }
    // The one-call form is filtered the same way and sends nothing.
    LogLine::withText(3, "x");
    const uint64_t after = gAllocations.load();
    EXPECT_EQ(after, before);
    EXPECT_TRUE(target.lines.empty());
    setCurrentLogTarget(nullptr);
}

TEST_F(LogLineTest, LevelFilterAllocatesNothing) {
    setLogLevel(6);
    { LogLine(6) << "warm up"; } // the C library loads the time zone on first use
    target.lines.clear();
    const uint64_t before = gAllocations.load();
    {
        LogLine line(7);
        line << "debug " << VORPA::IPAddress::loopback(1) << std::string_view("view");
    }
    LogLine::withSeverity(7).appendInt(1);
    LogLine::withFacility(3, 7).appendInt(1);
    const uint64_t filtered = gAllocations.load();
    const uint64_t ownBefore = target.ownAllocations;
    { LogLine(6) << "info " << 7 << VORPA::IPAddress::loopback(1); }
    // Subtracting the target's own allocations leaves only the line's own: one record for a passed
    // line.
    const uint64_t passed = gAllocations.load() - (target.ownAllocations - ownBefore);
    EXPECT_EQ(filtered, before);
    EXPECT_EQ(passed, filtered + 1); // one record, nothing else (the address text included)
    ASSERT_EQ(target.lines.size(), 1u);
    // An address is always written with scope and port, here scope 0 and port 1, right after the
    // "7".
    EXPECT_EQ(message(), "info 7::1%0,1");

    // enabled() is the same level test that a line makes.
    EXPECT_TRUE(LogLine::enabled(6));
    EXPECT_FALSE(LogLine::enabled(7));
    setLogLevel(7);
    EXPECT_TRUE(LogLine::enabled(7));
}

TEST_F(LogLineTest, LevelComparesTheSeverityBitsOnly) {
    struct Case {
        int32_t level, severity;
        bool sent;
    };
    // A line is sent when its severity is at or below the level. Level 100 passes everything, and
    // −1 passes nothing.
    const Case cases[] = {{-1, 0, false}, {0, 0, true},  {0, 1, false}, {3, 3, true},  {3, 4, false},
                          {6, 6, true},   {6, 7, false}, {7, 7, true},  {100, 7, true}};
    for (const Case& c : cases) {
        target.lines.clear();
        setLogLevel(c.level);
        { LogLine line(c.severity); }
        EXPECT_EQ(target.lines.size(), c.sent ? 1u : 0u) << c.level << "/" << c.severity;
    }
}

TEST_F(LogLineTest, PrefixAsFirstWritten) {
    LogLine line(4);
    ASSERT_TRUE(line.active());
    // Severity 4 with facility 16 gives priority 132. Until it is sent, the record holds the
    // 31-character placeholder prefix.
    EXPECT_EQ(line.record()->priority, 132);
    EXPECT_EQ(lengthOf(line), 31u);
    EXPECT_EQ(std::string(line.record()->text), "<000>MMM DD hh mm ss localhost ");
}

TEST(LogStamp, ExactBytesAtAFixedTime) {
    char text[64];
    const std::string body = std::string(LogRecord::kPrefix) + "hello";
    struct Case {
        uint8_t priority;
        const char* expected;
    };
    const Case cases[] = {
        {132, "<132>Mar 05 14:02:09 localhost hello"}, {255, "<255>Mar 05 14:02:09 localhost hello"},
        {100, "<100>Mar 05 14:02:09 localhost hello"}, {99, "<99>Mar 05 14:02:09 localhost hello"},
        {10, "<10>Mar 05 14:02:09 localhost hello"},   {6, "<6>Mar 05 14:02:09 localhost hello"},
        {0, "<0>Mar 05 14:02:09 localhost hello"},
    };
    // The fields are year, month from 1 to 12, day, hour, minute and second, so {2024, 3, 5, 14,
    // 2, 9} gives "Mar 05 14:02:09".
    const platform::LocalTime time{2024, 3, 5, 14, 2, 9};
    for (const Case& c : cases) {
        std::memcpy(text, body.c_str(), body.size() + 1);
        // The priority is written in decimal without leading zeros, so priorities below 100 give a
        // shorter line. The result is still terminated.
        const StampedText s = stampLogTextAt(c.priority, text, body.size(), time);
        EXPECT_EQ(std::string(s.text, s.length), c.expected);
        EXPECT_EQ(s.length, std::strlen(c.expected));
        EXPECT_EQ(s.text[s.length], '\0');
    }
    // Second 60 is written as it is.
    const platform::LocalTime times[] = {{2024, 1, 1, 0, 0, 0}, {2024, 12, 31, 23, 59, 60}};
    const char* expected[] = {"<1>Jan 01 00:00:00 localhost hello", "<1>Dec 31 23:59:60 localhost hello"};
    for (int i = 0; i < 2; ++i) {
        std::memcpy(text, body.c_str(), body.size() + 1);
        const StampedText s = stampLogTextAt(1, text, body.size(), times[i]);
        EXPECT_EQ(std::string(s.text, s.length), expected[i]);
    }
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 1; m <= 12; ++m) {
        std::memcpy(text, body.c_str(), body.size() + 1);
        stampLogTextAt(132, text, body.size(), platform::LocalTime{2000, m, 9, 1, 2, 3});
        // With a three-digit priority the month starts at offset 5, right after "<132>", and is
        // followed by 16 characters of date and time.
        EXPECT_EQ(std::string(text + 5, 16), std::string(months[m - 1]) + " 09 01:02:03 ");
    }
}

TEST_F(LogLineTest, SentLineIsStampedWithTheLocalTime) {
    { LogLine(4) << "driver warning"; }
    ASSERT_EQ(target.lines.size(), 1u);
    const std::string& line = target.lines[0];
    EXPECT_TRUE(target.terminated[0]);
    const std::regex form("<132>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] localhost driver warning");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    // The line is the 31-character prefix plus the 14 characters of "driver warning".
    EXPECT_EQ(line.size(), 31u + 14u);
    EXPECT_EQ(line.substr(31), "driver warning");
}

TEST_F(LogLineTest, ShortPrioritiesShortenTheText) {
    { LogLine::withSeverity(6) << "abc"; }     // priority 6
    { LogLine::withFacility(1, 3) << "abc"; }  // priority 11
    { LogLine::withFacility(32, 6) << "abc"; } // 262 truncated to 8 bits: 6
    FakeTarget small(1);
    setCurrentLogTarget(&small);
    { LogLine(4) << "abc"; } // facility of the current target: 12
    setCurrentLogTarget(&target);
    ASSERT_EQ(target.lines.size(), 3u);
    EXPECT_EQ(target.lines[0].substr(0, 3), "<6>");
    // "<6>" is two characters shorter than "<132>", so the message starts at 29.
    EXPECT_EQ(target.lines[0].size(), 31u + 3u - 2u);
    EXPECT_EQ(target.lines[0].substr(29), "abc");
    EXPECT_EQ(target.lines[1].substr(0, 4), "<11>");
    EXPECT_EQ(target.lines[1].size(), 31u + 3u - 1u);
    EXPECT_EQ(target.lines[2].substr(0, 3), "<6>");
    ASSERT_EQ(small.lines.size(), 1u);
    EXPECT_EQ(small.lines[0].substr(0, 4), "<12>");
}

TEST_F(LogLineTest, FormattedAppends) {
    struct Case {
        std::string got;
        const char* expected;
    };
    // std::move turns the LogLine& that each append returns into the rvalue the lambda takes. The
    // text is read before the temporary line is sent and destroyed.
    auto text = [](LogLine&& line) { return std::string(line.record()->text + 31); };
    const Case cases[] = {
        {text(std::move(LogLine(6).appendUShort(65535))), "65535"},
        {text(std::move(LogLine(6).appendInt(std::numeric_limits<int32_t>::min()))), "-2147483648"},
        {text(std::move(LogLine(6).appendUInt(4294967295u))), "4294967295"},
        {text(std::move(LogLine(6).appendLong(-5))), "-5"},
        {text(std::move(LogLine(6).appendULong(0xffffffffu))), "4294967295"},
        {text(std::move(LogLine(6).appendInt64(std::numeric_limits<int64_t>::min()))),
         "-9223372036854775808"},
        {text(std::move(LogLine(6).appendUInt64(~0ull))), "18446744073709551615"},
        {text(std::move(LogLine(6).appendDouble(1.5))), "1.500000"},
        {text(std::move(LogLine(6).appendDouble(0.1f))), "0.100000"},
        {text(std::move(LogLine(6).appendCString("c-string"))), "c-string"},
        {text(std::move(LogLine(6).appendCString(nullptr))), ""},
        {text(std::move(LogLine(6).appendHex64(0x1F))), "000000000000001F"},
        {text(std::move(LogLine(6).appendHex64(0xFEDCBA9876543210ull))), "FEDCBA9876543210"},
        {text(std::move(LogLine(6).appendView("abcdef", 3))), "abc"},
        {text(std::move(LogLine(6) << int64_t{-3} << uint64_t{4} << uint16_t{5} << int16_t{-6} << 'c' << true
                                   << std::string("s") << 2.0)),
         "-345-6c1s2.000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);

    VORPA::IPAddress ll;
    ASSERT_TRUE(ll.parseV6("fe80::1"));
    ll.setScope(12);
    ll.setHostPort(19642);
    EXPECT_EQ(text(std::move(LogLine(6).appendAddress(ll))), "fe80::1%12,19642");
    // In a log line a mapped address is shown dotted, still followed by scope and port.
    EXPECT_EQ(text(std::move(LogLine(6) << VORPA::IPAddress::fromIPv4(127, 0, 0, 1, 80))), "127.0.0.1%0,80");
}

TEST_F(LogLineTest, FitBoundaries) {
    for (size_t L : {31u, 100u, 2000u, 2046u, 2047u}) {
        // A std::string of 2,047 - L characters does not fit; one character less does.
        LogLine a = lineOfLength(L);
        ASSERT_EQ(lengthOf(a), L);
        // A std::string is all or nothing and may bring the line to at most 2,046. With L = 100,
        // 1,947 characters would reach 2,047 and are refused, while 1,946 are accepted.
        a.appendString(std::string(2047 - L, 's'));
        EXPECT_EQ(lengthOf(a), L);
        EXPECT_EQ(std::strlen(a.record()->text), L);
        if (L < 2047) {
            a.appendString(std::string(2046 - L, 's'));
            EXPECT_EQ(lengthOf(a), 2046u);
            EXPECT_EQ(std::strlen(a.record()->text), 2046u);
        }

        // The same text as a C string is written whole; a longer one is cut at 2,047.
        LogLine b = lineOfLength(L);
        // A C string is cut instead, so the line fills to 2,047 characters. Once full, further
        // appends change nothing.
        b.appendCString(std::string(2047 - L, 'c').c_str());
        EXPECT_EQ(lengthOf(b), 2047u);
        EXPECT_EQ(std::strlen(b.record()->text), 2047u);
        LogLine c = lineOfLength(L);
        c.appendCString(std::string(4000, 'c').c_str());
        EXPECT_EQ(lengthOf(c), 2047u);
        EXPECT_EQ(std::strlen(c.record()->text), 2047u);
        c.appendInt(12345).appendCString("more");
        EXPECT_EQ(lengthOf(c), 2047u);
    }

    // A number is cut like any formatted text.
    LogLine n = lineOfLength(2045);
    // 2,045 characters plus "12345" is cut to "12" at 2,047.
    n.appendInt(12345);
    EXPECT_EQ(std::string(n.record()->text + 2045), "12");
    EXPECT_EQ(lengthOf(n), 2047u);

    // appendHex64 writes only when L + 17 < 2,048.
    LogLine h1 = lineOfLength(2030);
    // 2,030 + 16 = 2,046 is written. With 2,031, the sum 2,031 + 17 = 2,048 fails the test, and
    // the line stays as it was.
    h1.appendHex64(0xAB);
    EXPECT_EQ(lengthOf(h1), 2046u);
    EXPECT_EQ(std::string(h1.record()->text + 2030), "00000000000000AB");
    LogLine h2 = lineOfLength(2031);
    h2.appendHex64(0xAB);
    EXPECT_EQ(lengthOf(h2), 2031u);
    EXPECT_EQ(h2.record()->text[2031], '\0');

    // The address is all or nothing: "::1%0,1" is seven characters.
    LogLine a1 = lineOfLength(2039);
    // 2,039 + 7 = 2,046 is accepted. With 2,040 the line would reach 2,047, so nothing is written.
    a1.appendAddress(VORPA::IPAddress::loopback(1));
    EXPECT_EQ(lengthOf(a1), 2046u);
    LogLine a2 = lineOfLength(2040);
    a2.appendAddress(VORPA::IPAddress::loopback(1));
    EXPECT_EQ(lengthOf(a2), 2040u);

    // A view of an empty piece changes nothing and a huge one is refused.
    LogLine v = lineOfLength(40);
    // A length of the largest size_t is refused, so nothing is read past the piece.
    v.appendView("", 0).appendView("x", ~size_t{0});
    EXPECT_EQ(lengthOf(v), 40u);
}

TEST_F(LogLineTest, FullLineIsSentWhole) {
    { lineOfLength(2047); }
    ASSERT_EQ(target.lines.size(), 1u);
    EXPECT_EQ(target.lines[0].size(), 2047u);
    EXPECT_TRUE(target.terminated[0]);
}

TEST_F(LogLineTest, MoveTransfersOwnership) {
    {
        LogLine a(6);
        a << "moved";
        // Move construction hands the record to b, and a no longer sends anything when destroyed.
        LogLine b(std::move(a));
        EXPECT_TRUE(b.active());
        a << " ignored?"; // the source keeps the pointer but no longer owns it
        LogLine c(3);
        // Assigning sends c's own line first, with severity 3, priority 131. The moved text
        // "moved" is sent when c is destroyed at the end of the scope.
        c = std::move(b); // c's own (empty) line is sent first
        EXPECT_EQ(target.lines.size(), 1u);
    }
    ASSERT_EQ(target.lines.size(), 2u);
    EXPECT_EQ(target.lines[0].substr(0, 5), "<131>");
    EXPECT_EQ(target.lines[1].substr(31).substr(0, 5), "moved");
}

TEST_F(LogLineTest, NoTargetSendsNothing) {
    // With no target the facility is 0, so the priority equals the severity. The line stays
    // active, but it goes nowhere.
    setCurrentLogTarget(nullptr);
    {
        LogLine line(6);
        ASSERT_TRUE(line.active()); // the level passes; the line has facility 0
        EXPECT_EQ(line.record()->priority, 6);
        line << "lost";
    }
    // This temporary line, with nothing to send it to, leaves no trace on the target.
    LogRecord* r = LogLine::withSeverity(3).record();
    (void)r;
    setCurrentLogTarget(&target);
    EXPECT_TRUE(target.lines.empty());
}

TEST_F(LogLineTest, WrapAndDestroyRecord) {
    LogRecord* record = new LogRecord;
    record->priority = 134;
    // kPrefix is 31 characters plus its terminator, so 32 bytes are copied.
    std::memcpy(record->text, LogRecord::kPrefix, 32);
    std::memcpy(record->text + 31, "bare", 5);
    // 31 prefix characters plus the 4 of "bare".
    record->length = 35;
    // destroyRecord sends the record it is given, as the first line shows, and returns at once on
    // null.
    LogLine::destroyRecord(record);
    LogLine::destroyRecord(nullptr);
    {
        LogRecord* other = new LogRecord;
        other->priority = 131;
        std::memcpy(other->text, LogRecord::kPrefix, 32);
        other->length = 31;
        // wrap takes the record, and the line sends it when it is destroyed at the end of the
        // scope.
        LogLine owner = LogLine::wrap(other);
        owner << "wrapped";
    }
    ASSERT_EQ(target.lines.size(), 2u);
    EXPECT_EQ(target.lines[0].substr(0, 5), "<134>");
    EXPECT_EQ(target.lines[0].substr(31), "bare");
    EXPECT_EQ(target.lines[1].substr(0, 5), "<131>");
    EXPECT_EQ(target.lines[1].substr(31), "wrapped");
}
