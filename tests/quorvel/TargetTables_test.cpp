// The responder's intake and tables driven without sockets: datagrams go in
// through feed(), answers come out through the send tap.
#include "TargetTestClient.h"

#include "quorvel/target/Target.h"
#include "quorvel/target/TargetTimes.h"

#include "vorpa/LogTarget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using QUORVEL::Target;
using qvtest::Answer;
using qvtest::message;

// One datagram caught by the send tap: its bytes, where it was to go, and which channel sent it.
struct Sent {
    Answer answer;
    VORPA::IPAddress to;
    Target::Channel from;
};

// A link-local host fe80::last at port 40000 and scope 7 by default; scope 7 shows up in sync
// records.
VORPA::IPAddress host(uint16_t last, uint16_t port = 40000, uint32_t scope = 7) {
    const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, last};
    VORPA::IPAddress a = VORPA::IPAddress::fromGroups(g, port);
    a.setScope(scope);
    return a;
}

// A sender on ::1, the source the registration channel and access entries accept.
const VORPA::IPAddress kLocal = VORPA::IPAddress::loopback(45000);

class TargetTables : public ::testing::Test {
  protected:
    // Every log line is formatted (and dropped: no log target is set), so the
    // sanitizers see the logging paths as well.
    void SetUp() override {
        // Level 7 makes every log line be formatted; TearDown sets -1 so later tests do not pay
        // for it.
        setLogLevel(7);
        make(QUORVEL::TargetSetup{});
    }
    void TearDown() override { setLogLevel(-1); }

    // Every test target gets the tap, so no answer reaches a socket. The tap copies the bytes, and
    // clearing sent drops anything left from the previous target.
    void make(QUORVEL::TargetSetup setup) {
        target = std::make_unique<Target>(setup);
        target->setSendTap(
            [this](VORPA::BufferCS_const bytes, const VORPA::IPAddress& to, Target::Channel from) {
                Sent s;
                s.answer.bytes.assign(bytes.data, bytes.data + bytes.length);
                s.to = to;
                s.from = from;
                sent.push_back(s);
            });
        sent.clear();
    }

    // Feeds one request at the fixed time now. The result is false when the datagram ends the
    // loop, as an allowed non-zero COMMAND does.
    bool request(const std::vector<uint8_t>& m, const VORPA::IPAddress& from = host(1)) {
        return target->feed(Target::Channel::Request, VORPA::BufferCS_const(m.data(), m.size()), from, now);
    }
    // Registrations come from ::1 unless a test passes another sender.
    void regist(const std::vector<uint8_t>& m, const VORPA::IPAddress& from = kLocal) {
        target->feed(Target::Channel::Registration, VORPA::BufferCS_const(m.data(), m.size()), from, now);
    }
    // Port registration of the sink program at notify port.
    void registerPort(uint16_t a, uint16_t b, uint16_t notify, uint16_t kind, const std::string& name,
                      uint16_t flags = 0) {
        regist(message(Target::PORT_REGIST, flags, a, b, notify, kind, name.data(), name.size()));
    }
    // The answers sent since the last call.
    std::vector<Sent> take() {
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    // Expects exactly one answer. With none, it returns an empty Answer so the checks after it
    // fail instead of reading past the end.
    Answer only() {
        auto s = take();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? Answer{} : s[0].answer;
    }

    std::unique_ptr<Target> target;
    std::vector<Sent> sent;
    PicoTime now = PicoTime::fromSeconds(1000);
};

// Each malformed datagram is consumed without an answer, and feed() still returns true.
TEST_F(TargetTables, MalformedDatagramsAreDroppedAndTheLoopGoesOn) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Byte 0 is the magic and byte 2 the low byte of the length word.
    std::vector<uint8_t> len17(17, 0);
    len17[0] = 100;
    len17[2] = 24; // total 24 beyond the 17 bytes
    std::vector<uint8_t> padTooBig = message(Target::DISCOVER);
    // The low three bits of the length word count pad bytes.
    padTooBig[2] = 16 | 7; // total 16 cannot hold 7 pad bytes
    std::vector<uint8_t> wrongMagic = message(Target::DISCOVER);
    wrongMagic[0] = 101;
    std::vector<uint8_t> zeroLength = message(Target::DISCOVER);
    zeroLength[2] = 0;
    std::vector<uint8_t> beyond = message(Target::ECHO_TEST, 1);
    // Little-endian, the length word reads 0xFFF8.
    beyond[2] = 0xF8;
    beyond[3] = 0xFF; // 65,528 claimed, 16 received
    const std::vector<Case> cases = {
        {"short", std::vector<uint8_t>(15, 100)},   {"length beyond the bytes", len17},
        {"pad larger than the payload", padTooBig}, {"wrong magic", wrongMagic},
        {"zero length word", zeroLength},           {"huge length", beyond},
        {"odd code is an answer", message(5)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(request(c.bytes)) << c.what;
        EXPECT_TRUE(take().empty()) << c.what;
    }
    // Still serving.
    request(message(4));
    const Answer a = only();
    EXPECT_EQ(a.code(), 4);
    EXPECT_EQ(a.flags(), 0);
    EXPECT_EQ(a.bytes.size(), 16u);
}

// Only the first registration counts. An empty buffer, one from another host, one with a bad magic
// and an ACCESS_ENTRY on this channel are all dropped.
TEST_F(TargetTables, RegistrationSocketTakesOnlyValidLocalMessages) {
    registerPort(1, 0, 50000, 1, "x");
    // From another host, malformed, or another code: dropped.
    target->feed(Target::Channel::Registration, {}, kLocal, now);
    auto m = message(Target::PORT_REGIST, 0, 2, 0, 50001, 1);
    regist(m, host(9));
    m[0] = 99;
    regist(m);
    regist(message(Target::ACCESS_ENTRY, 0, 3, 0, 0, 1));
    request(message(Target::PORT_REQ, 0, 0, 1, 1));
    const Answer a = only();
    EXPECT_EQ(a.param(0), 1) << "only port 1 was registered";
    // Bit 1 of byte 0 is port 1.
    EXPECT_EQ(a.payload()[0], 0x02);
}

// A query from a host gets code 1 with flags 1, the product id and the name. A query from ::1 gets
// nothing by default and is answered once loopbackAllowed is set.
TEST_F(TargetTables, DiscoverAnswersWithIdentityAndBlocksLoopbackUnlessAllowed) {
    QUORVEL::TargetSetup setup;
    setup.productId = 0x1122334455667788ull;
    setup.targetName = "Living Room";
    make(setup);
    request(message(Target::DISCOVER), host(3));
    const Answer a = only();
    EXPECT_EQ(a.code(), 1);
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.value64(), setup.productId);
    EXPECT_EQ(a.payloadText(), "Living Room");
    request(message(Target::DISCOVER), kLocal);
    EXPECT_TRUE(take().empty());

    setup.loopbackAllowed = 1;
    make(setup);
    request(message(Target::DISCOVER), kLocal);
    EXPECT_EQ(only().code(), 1);
}

// With param(0) non-zero the echo returns the datagram as received: 37 bytes, length word 32, code
// 81. With param(0) 0 it answers with a checksum instead.
TEST_F(TargetTables, EchoKeepsTheReceivedLengthOrSumsIt) {
    std::vector<uint8_t> payload(21);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(200 + i);
    auto m = message(Target::ECHO_TEST, 0, 7, 8, 9, 10, payload.data(), payload.size());
    m.resize(37); // 16 + 21 bytes, the pad not sent
    m[2] = 32;    // the probe's length word: its size with the low three bits cleared
    request(m);
    Answer a = only();
    ASSERT_EQ(a.bytes.size(), 37u);
    EXPECT_EQ(a.word(1), 32);
    EXPECT_EQ(a.code(), 81);
    EXPECT_EQ(a.param(0), 7);
    EXPECT_EQ(a.param(3), 10);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), a.bytes.begin() + 16));

    // Params are 16-bit little-endian words from byte 8, so this makes param(0) 0 and param(1) 5.
    m[8] = 0; // p0 = 0: the checking answer
    m[9] = 0;
    m[10] = 5;
    // The 16-bit sum of payload bytes 200 to 220 is 4410; the answer carries it in param(3) and
    // the received length, 37, as a 4-byte payload.
    uint16_t sum = 0;
    for (size_t i = 16; i < m.size(); ++i)
        sum = static_cast<uint16_t>(sum + m[i]);
    request(m);
    a = only();
    EXPECT_EQ(a.param(1), 5);
    EXPECT_EQ(a.param(3), sum);
    ASSERT_EQ(a.payload().size(), 4u);
    uint32_t length = 0;
    std::memcpy(&length, a.payload().data(), 4);
    EXPECT_EQ(length, m.size());
}

// By default a command is answered with flags 0. When allowed, 0 is answered with flags 1 and
// keeps the loop. 9 is answered with 9 in param(0), kept in command(), and ends the loop, so
// feed() returns false.
TEST_F(TargetTables, CommandEndsTheLoopOnlyWhenAllowedAndNonZero) {
    request(message(Target::COMMAND, 1));
    EXPECT_EQ(only().flags(), 0) << "commands are refused by default";
    QUORVEL::TargetSetup setup;
    setup.commandsAllowed = 1;
    make(setup);
    EXPECT_TRUE(request(message(Target::COMMAND, 0)));
    EXPECT_EQ(only().flags(), 1);
    EXPECT_FALSE(request(message(Target::COMMAND, 9)));
    const Answer a = only();
    EXPECT_EQ(a.param(0), 9);
    EXPECT_EQ(target->command(), 9);
}

// The table holds at most kNameTableLimit entries, keyed by address alone, so host 1 writing from
// port 999 and scope 3 updates its own entry. When the table is full, the entry written longest
// ago goes.
TEST_F(TargetTables, NameTableKeepsTheNewest256) {
    for (uint32_t i = 1; i <= 300; ++i) {
        const std::string name = "host" + std::to_string(i);
        request(message(Target::SYNCNAME_SET, 0, static_cast<uint16_t>(i), 0, 0, 0, name.data(), name.size()),
                host(static_cast<uint16_t>(i), static_cast<uint16_t>(1000 + i)));
        // Host 1 writes again now and then and so stays among the newest.
        if (i % 100 == 0) request(message(Target::SYNCNAME_SET, 0, 1, 0, 0, 0, "again", 5), host(1, 999, 3));
    }
    const auto& names = target->nameTable();
    EXPECT_EQ(names.size(), Target::kNameTableLimit);
    EXPECT_EQ(names.count(VORPA::IPAddress::fromBytes(host(1).bytes())), 1u);
    EXPECT_EQ(names.count(VORPA::IPAddress::fromBytes(host(2).bytes())), 0u) << "the oldest made room";
    EXPECT_EQ(names.count(VORPA::IPAddress::fromBytes(host(300).bytes())), 1u);
    // The later write replaced the name.
    EXPECT_EQ(names.at(VORPA::IPAddress::fromBytes(host(1).bytes())).name, "again");
}

TEST_F(TargetTables, PortRegistrationAndQueries) {
    registerPort(3, 0, 50003, 1, "three");
    registerPort(10, 0, 50010, 1, "ten");
    registerPort(0, 0, 50000, 1, "zero"); // both zero: port 0 of the first table
    take();
    // Kind word 0 takes the default kind 1. param(0) is the highest port, 10.
    request(message(Target::PORT_REQ, 0, 0, 0, 1));
    Answer a = only();
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.param(0), 10);
    EXPECT_EQ(a.param(1), 0);
    EXPECT_EQ(a.param(2), 1) << "default kind for kind word 0";
    EXPECT_EQ(a.param(3), 1);
    auto bitmap = a.payload();
    ASSERT_EQ(bitmap.size(), 1024u);
    std::vector<uint8_t> expected(1024, 0);
    // Port 3 sets bit 3 of byte 0, and port 10 sets bit 2 of byte 1.
    expected[0] = 1 << 3;
    expected[1] = 1 << 2; // port 10
    expected[512] = 1;    // port 0 in the first table
    EXPECT_EQ(bitmap, expected);

    // Single lookups: port 3 gives its notify port and name, and unregistered port 4 gives flags 0
    // with notify port 0.
    request(message(Target::PORT_REQ, 3, 0, 1, 1));
    a = only();
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.param(2), 50003);
    EXPECT_EQ(a.payloadText(), "three");
    request(message(Target::PORT_REQ, 4, 0, 1, 1));
    a = only();
    EXPECT_EQ(a.flags(), 0);
    EXPECT_EQ(a.param(2), 0);
    // A non-zero second word with a non-zero port finds nothing.
    request(message(Target::PORT_REQ, 3, 10, 1, 1));
    a = only();
    EXPECT_EQ(a.flags(), 0);
    EXPECT_EQ(a.param(0), 0);
    request(message(Target::PORT_REQ, 3, 0, 3, 1));
    EXPECT_EQ(only().flags(), 0) << "a kind without tables has nothing registered";
    // Both words 0xFFFF give flags 1 and an empty payload.
    request(message(Target::PORT_REQ, 0xFFFF, 0xFFFF, 1, 1));
    a = only();
    EXPECT_EQ(a.flags(), 1);
    EXPECT_TRUE(a.payload().empty());
}

// With b 0xFFFF the answer lists 512 notify ports as 16-bit values starting at port a. v[i]
// belongs to port a + i and is 0 when unregistered; from 100, port 300 lands at v[200]. An
// unregistered start gives zeros only, and the walk stops after 0xFFFF.
TEST_F(TargetTables, NotifyPortListingWalksFromItsStartWithoutWrapping) {
    registerPort(100, 0, 50100, 1, "a");
    registerPort(101, 0, 50101, 1, "b");
    registerPort(300, 0, 50300, 1, "c");
    registerPort(0xFFF0, 0, 51000, 1, "high");
    registerPort(0xFFFF, 0, 51001, 1, "top");
    registerPort(0, 0, 52000, 1, "first table");
    take();
    auto values = [&](uint16_t a, uint16_t b) {
        request(message(Target::PORT_REQ, a, b, 1, 1));
        const auto p = only().payload();
        // The payload read as 16-bit host-order values.
        std::vector<uint16_t> v(p.size() / 2);
        std::memcpy(v.data(), p.data(), v.size() * 2);
        return v;
    };
    auto v = values(100, 0xFFFF);
    ASSERT_EQ(v.size(), 512u);
    EXPECT_EQ(v[0], 50100);
    EXPECT_EQ(v[1], 50101);
    EXPECT_EQ(v[200], 50300);
    EXPECT_EQ(v[2], 0);
    v = values(99, 0xFFFF);
    EXPECT_EQ(v, std::vector<uint16_t>(512, 0)) << "an unregistered start gives only zeros";
    v = values(0xFFF0, 0xFFFF);
    EXPECT_EQ(v[0], 51000);
    EXPECT_EQ(v[15], 51001);
    EXPECT_EQ(std::count(v.begin() + 16, v.end(), 0), 512 - 16) << "ports past 65,535 do not wrap to 0";
    // The pair 0xFFFF, 0 lists from port 0 of the first table, registered with 52000.
    v = values(0xFFFF, 0);
    EXPECT_EQ(v[0], 52000);
}

// Access entries restrict port 1 to listed hosts. A changed registration or a NOP_BREAK from the
// only listed host leaves the port open to all again.
TEST_F(TargetTables, ChangedRegistrationEmptiesTheAccessList) {
    registerPort(1, 0, 50001, 1, "sink");
    const VORPA::IPAddress allowed = host(5);
    std::vector<uint8_t> addressBytes(24, 0);
    std::memcpy(addressBytes.data(), allowed.bytes(), 16);
    // The words are port 1, lifetime 60 and kind 1; the payload starts with the 16 address bytes.
    request(message(Target::ACCESS_ENTRY, 0, 1, 0, 60, 1, addressBytes.data(), 24), kLocal);
    request(message(Target::ACCESS_ENTRY, 0, 1, 0, 60, 3, addressBytes.data(), 24),
            kLocal);                                                 // kind 3: dropped
    request(message(Target::ACCESS_ENTRY, 0, 1, 0, 60, 1), host(5)); // not local: would clear, dropped
    EXPECT_TRUE(take().empty()) << "access entries are not answered";

    // True when port 1 is shown to who.
    auto visibleTo = [&](const VORPA::IPAddress& who) {
        request(message(Target::PORT_REQ, 1, 0, 1, 1), who);
        return only().flags() == 1;
    };
    EXPECT_TRUE(visibleTo(host(5, 1234, 99))) << "port and scope of the sender do not matter";
    EXPECT_FALSE(visibleTo(host(6)));
    registerPort(1, 0, 50001, 1, "sink"); // unchanged: the list stays
    EXPECT_FALSE(visibleTo(host(6)));
    // A new name changes the registration.
    registerPort(1, 0, 50001, 1, "renamed");
    take();
    EXPECT_TRUE(visibleTo(host(6))) << "a changed registration starts with an empty list";

    // Host 5 is listed again, then sends NOP_BREAK from another port.
    request(message(Target::ACCESS_ENTRY, 0, 1, 0, 60, 1, addressBytes.data(), 24), kLocal);
    request(message(Target::NOP_BREAK), host(5, 7));
    EXPECT_EQ(only().code(), 43);
    EXPECT_TRUE(visibleTo(host(6))) << "NOP_BREAK took the only listed host out";
}

// Expiry passes run at +1 s, +3 s and +11 s, each removing what has outlived its lifetime.
TEST_F(TargetTables, ExpiryRemovesStaleEntriesAndKeepsStaticOnes) {
    QUORVEL::TargetSetup setup;
    // Static port 7 of kind 1 survives every pass. Port 8, of kind 3, never shows in kind-1
    // listings.
    setup.staticPorts.push_back({50007, 7, "static", 1, 1});
    setup.staticPorts.push_back({50008, 8, "bad kind", 1, 3});
    make(setup);
    // Flag 2 registers port 1 as active, so isActive() holds while it lasts.
    registerPort(1, 0, 50001, 1, "sink", 2); // active
    // Status port 5 as a sink, to show that expiry empties the status table too.
    regist(message(Target::STATUS_REGIST, 2, 5, 1, 0, 1));
    std::vector<uint8_t> addressBytes(24, 0);
    std::memcpy(addressBytes.data(), host(5).bytes(), 16);
    // Host 5 is listed on port 1 with lifetime 2.
    request(message(Target::ACCESS_ENTRY, 0, 1, 0, 2, 1, addressBytes.data(), 24), kLocal);
    // An access entry for a port nobody registered makes an entry that goes at the next pass.
    request(message(Target::ACCESS_ENTRY, 0, 9, 0, 60, 1, addressBytes.data(), 24), kLocal);
    take();

    target->expire(PicoTime::add(now, PicoTime::fromSeconds(1)));
    EXPECT_TRUE(target->isActive());
    auto bitmap = [&] {
        request(message(Target::PORT_REQ, 0, 0, 1, 1));
        return only().payload();
    };
    auto b = bitmap();
    EXPECT_EQ(b[0], (1 << 1) | (1 << 7)) << "port 9 is gone, 1 and the static 7 remain";
    EXPECT_EQ(b[1], 0);

    // Past the access lifetime (2 s) but inside the registration's 10 s.
    target->expire(PicoTime::add(now, PicoTime::fromSeconds(3)));
    // Host 6 is not listed.
    request(message(Target::PORT_REQ, 1, 0, 1, 1), host(6));
    EXPECT_EQ(only().flags(), 1) << "the expired access entry no longer restricts the port";

    target->expire(PicoTime::add(now, PicoTime::fromSeconds(11)));
    EXPECT_FALSE(target->isActive());
    b = bitmap();
    EXPECT_EQ(b[0], 1 << 7) << "only the static port stays";
    // Status port 0 asks for the highest status port; 0 means none is left.
    request(message(Target::STATUS_REQ, 0));
    EXPECT_EQ(only().param(0), 0);
}

// With a 100 ms lifetime the registration is alive at +50 ms and gone at +150 ms.
TEST_F(TargetTables, ShortenedRegistrationLifetime) {
    QUORVEL::TargetSetup setup;
    setup.times.registration = PicoTime::fromMilliseconds(100);
    make(setup);
    registerPort(1, 0, 50001, 1, "sink");
    target->expire(PicoTime::add(now, PicoTime::fromMilliseconds(50)));
    request(message(Target::PORT_REQ, 1, 0, 1, 1));
    EXPECT_EQ(only().flags(), 1);
    target->expire(PicoTime::add(now, PicoTime::fromMilliseconds(150)));
    request(message(Target::PORT_REQ, 1, 0, 1, 1));
    EXPECT_EQ(only().flags(), 0);
}

TEST_F(TargetTables, StatusRegistrationAndQuery) {
    auto status = [&](uint16_t port, uint16_t sinkFlag, uint16_t word, const std::string& text) {
        // The payload is 16 address bytes and a 2-byte port in network order, then the text.
        std::vector<uint8_t> p(18, 0);
        p[15] = 1;    // ::1
        p[16] = 0x4C; // port 19640 in network order
        p[17] = 0xB8;
        p.insert(p.end(), text.begin(), text.end());
        regist(message(Target::STATUS_REGIST, 0, port, sinkFlag, 0, word, p.data(), p.size()),
               VORPA::IPAddress::loopback(46000));
    };
    status(5, 1, 2, "sink five");
    status(9, 0, 1, "control");
    regist(message(Target::STATUS_REGIST, 0, 0, 1, 0, 1)); // status port 0: ignored
    request(message(Target::STATUS_REQ, 0));
    Answer a = only();
    // param(0) is the highest status port, 9.
    EXPECT_EQ(a.param(0), 9);
    EXPECT_EQ(a.param(3), 1);
    request(message(Target::STATUS_REQ, 5));
    a = only();
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.param(1), 1);
    // param(2) is the port the registration came from, not the one in its payload.
    EXPECT_EQ(a.param(2), 46000);
    EXPECT_EQ(a.param(3), 2);
    const auto p = a.payload();
    // The payload is the 18-byte address and port followed by "sink five".
    ASSERT_EQ(p.size(), 18u + 9u);
    EXPECT_EQ(p[15], 1);
    EXPECT_EQ(std::string(p.begin() + 18, p.end()), "sink five");
    // An unregistered port gives flags 0 and echoes the asked port in param(0).
    request(message(Target::STATUS_REQ, 6));
    a = only();
    EXPECT_EQ(a.flags(), 0);
    EXPECT_EQ(a.param(0), 6);
}

// Clock samples are on and two programs of different kinds are registered, so each publish goes to
// both.
class TargetSync : public TargetTables {
  protected:
    void SetUp() override {
        setLogLevel(7);
        QUORVEL::TargetSetup setup;
        setup.synchronisationOn = 1;
        make(setup);
        registerPort(1, 0, 50001, 1, "sink");
        registerPort(2, 0, 50002, 4, "other kind");
        take();
    }
    // The host time is now plus offset, written little-endian. payload lets a test send fewer than
    // the 8 bytes.
    void sample(const VORPA::IPAddress& from, uint16_t sequence, int64_t offset, size_t payload = 8) {
        const uint64_t hostTime = now.value() + static_cast<uint64_t>(offset);
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t>(hostTime >> (8 * i));
        request(message(Target::SYNCHRO, 0, sequence, 0, 0, 0, bytes, payload), from);
    }
    // A record's first 8 bytes are its offset.
    static int64_t recordOffset(const Answer& a) {
        const auto p = a.payload();
        int64_t v = 0;
        std::memcpy(&v, p.data(), 8);
        return v;
    }
};

// Sequence 0 publishes at once to each registered program over loopback, in registration order.
// Each 26-byte record holds the offset made odd (5000000 gives 5000001), the 16 address bytes, and
// the scope at byte 24.
TEST_F(TargetSync, RestartPublishesAtOnceToEveryRegisteredProgram) {
    sample(host(1), 0, 5000000);
    auto s = take();
    ASSERT_EQ(s.size(), 2u);
    for (const Sent& x : s) {
        EXPECT_EQ(x.answer.code(), Target::SYNC_RECORDS);
        EXPECT_TRUE(x.to.isLoopback());
        ASSERT_EQ(x.answer.payload().size(), 26u);
        EXPECT_EQ(recordOffset(x.answer), 5000001) << "offsets are forced odd";
        EXPECT_EQ(0, std::memcmp(x.answer.payload().data() + 8, host(1).bytes(), 16));
        EXPECT_EQ(x.answer.payload()[24], 7) << "the host's scope";
    }
    EXPECT_EQ(s[0].to.hostPort(), 50001);
    EXPECT_EQ(s[1].to.hostPort(), 50002);
}

// Samples 1 to 35, with offsets 1002000 to 1070000, only fill the window. The 36th publishes the
// smallest magnitude, 1002000 made odd, and resets the count.
TEST_F(TargetSync, WindowPublishesTheBestOffsetAtThe36thSample) {
    // A new host counting from 1: no restart, and nothing beats the published 0.
    for (uint16_t i = 1; i <= 35; ++i)
        sample(host(2), i, 1000000 + 2000 * i);
    EXPECT_TRUE(take().empty());
    sample(host(2), 36, 9000000);
    auto s = take();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(recordOffset(s[0].answer), 1002001) << "the smallest magnitude of the window";
    EXPECT_EQ(target->syncTable().begin()->second.count, 0u);
}

// A sample from ::1, a 4-byte sample, and any sample with synchronisation off are dropped without
// an entry.
TEST_F(TargetSync, DroppedSamples) {
    sample(kLocal, 0, 1000);
    sample(host(3), 0, 1000, 4);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(target->syncTable().empty());
    QUORVEL::TargetSetup off;
    make(off);
    sample(host(3), 0, 1000);
    EXPECT_TRUE(target->syncTable().empty());
}

// 300 hosts leave kSyncTableLimit entries keyed by address and scope, and the oldest, host 1, is
// gone. A program that registers then gets the whole table, at most 39 records (1014 bytes) per
// datagram, with the rest in the last.
TEST_F(TargetSync, PeerTableKeepsTheNewest256AndRegistrationGetsItInParts) {
    for (uint32_t i = 1; i <= 300; ++i)
        sample(host(static_cast<uint16_t>(i)), 0, 1000 + i);
    take();
    EXPECT_EQ(target->syncTable().size(), Target::kSyncTableLimit);
    EXPECT_EQ(target->syncTable().count(VORPA::IPAddress::fromBytes(host(1).bytes(), 0, 7)), 0u);
    EXPECT_EQ(target->syncTable().count(VORPA::IPAddress::fromBytes(host(300).bytes(), 0, 7)), 1u);

    registerPort(5, 0, 50005, 1, "new program");
    auto s = take();
    size_t records = 0;
    for (const Sent& x : s) {
        EXPECT_EQ(x.to.hostPort(), 50005);
        const size_t n = x.answer.payload().size();
        EXPECT_EQ(n % 26, 0u);
        if (&x != &s.back()) {
            EXPECT_EQ(n, 39u * 26u);
        }
        records += n / 26;
    }
    EXPECT_EQ(records, 256u);
    EXPECT_EQ(s.size(), 7u); // 6 x 39 + 22
}

// One host sending from 1000 source ports keeps one entry, whose port set stops at kSyncPortLimit.
TEST_F(TargetSync, PortsOfOneHostAreBounded) {
    for (uint32_t p = 1; p <= 1000; ++p)
        sample(host(4, static_cast<uint16_t>(p)), 1, 1000);
    EXPECT_EQ(target->syncTable().begin()->second.ports.size(), Target::kSyncPortLimit);
}

} // namespace
