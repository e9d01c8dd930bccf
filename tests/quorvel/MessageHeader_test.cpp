#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/Receive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using QUORVEL::MessageHeader;
using QUORVEL::Receive;

// A received message: header words as given, then `extra` payload bytes counting up from 1.
std::vector<uint8_t> message(uint16_t length, size_t received, uint16_t magic = 100) {
    std::vector<uint8_t> m(std::max<size_t>(received, 16), 0);
    const uint16_t words[8] = {magic, length, 7, 1, 0x1111, 0x2222, 0x3333, 0x4444};
    std::memcpy(m.data(), words, 16);
    for (size_t i = 16; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(i - 15);
    m.resize(received);
    return m;
}

TEST(MessageHeader, LengthWordExamples) {
    const std::pair<uint32_t, uint16_t> cases[] = {{0, 16},  {1, 31},  {7, 25},    {8, 24},
                                                   {13, 35}, {43, 69}, {100, 124}, {1400, 1416}};
    for (auto [payload, word] : cases) {
        EXPECT_EQ(MessageHeader::lengthWordFor(payload), word) << payload;
        EXPECT_EQ(MessageHeader::lengthWordPayload(word), payload) << payload;
        // A message of exactly that total parses back to the payload size.
        auto m = message(word, word & 0xFFF8);
        Receive r(m.data(), m.size());
        EXPECT_TRUE(r.isValid()) << payload;
        EXPECT_EQ(r.payloadSize(), payload) << payload;
    }
    EXPECT_EQ(MessageHeader::lengthWordFor(QUORVEL::kMaxPayload), 65528);
}

TEST(MessageHeader, HeaderValue64IsLittleEndianOverTheParameters) {
    MessageHeader h;
    h.set64(22, 0, 0x0123456789ABCDEFull);
    EXPECT_EQ(h.param[0], 0xCDEF);
    EXPECT_EQ(h.param[3], 0x0123);
    EXPECT_EQ(h.value64(), 0x0123456789ABCDEFull);
    const auto* b = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_EQ(b[8], 0xEF);
    EXPECT_EQ(b[15], 0x01);
    EXPECT_EQ(b[0], 100);
    EXPECT_EQ(b[2], 16);
}

// The validity test and the payload bound: a length word that would give a
// payload beyond the bytes (or a negative one) is rejected and yields no payload.
TEST(MessageHeader, ValidityTable) {
    struct Case {
        uint16_t length;
        size_t received;
        uint16_t magic;
        bool valid;
        size_t payload;
    };
    const Case cases[] = {
        {16, 16, 100, true, 0},            // bare header
        {16, 15, 100, false, 0},           // fewer than 16 bytes
        {16, 16, 99, false, 0},            // wrong magic
        {0x0108, 200, 100, false, 0},      // 264 > 200
        {31, 24, 100, true, 1},            // payload 1, pad 7
        {25, 24, 100, true, 7},            // payload 7, pad 1
        {24, 23, 100, false, 0},           // total beyond the bytes
        {24, 100, 100, true, 8},           // trailing bytes beyond the total are allowed
        {17, 16, 100, false, 0},           // total 16 with pad 1: payload would be -1
        {23, 16, 100, false, 0},           // total 16 with pad 7
        {8, 16, 100, false, 0},            // total below a header
        {0, 16, 100, false, 0},            // no length
        {15, 16, 100, false, 0},           // total 8, pad 7
        {0xFFFF, 65535, 100, true, 65505}, // largest total, pad 7
        {0xFFFF, 65527, 100, false, 0},
    };
    for (const Case& c : cases) {
        auto m = message(c.length, c.received, c.magic);
        Receive r(m.data(), m.size());
        EXPECT_EQ(r.isValid(), c.valid) << "length " << c.length << " received " << c.received;
        // The payload size ignores the magic but never the bounds.
        const size_t payload = (c.magic == 100 || !c.valid) ? c.payload : 0;
        if (c.magic == 100) {
            EXPECT_EQ(r.payloadSize(), payload) << "length " << c.length;
        }
        EXPECT_LE(16 + r.payloadSize(), std::max<size_t>(m.size(), 16));
    }
}

TEST(MessageHeader, ReadersOfAShortOrBrokenMessageStayInsideTheBytes) {
    // 8 bytes: the words inside them read, those beyond them read 0.
    auto m = message(0x0011, 8);
    Receive r(m.data(), m.size());
    EXPECT_EQ(r.command(), 7);
    EXPECT_EQ(r.flags(), 1);
    EXPECT_EQ(r.param(0), 0);
    EXPECT_EQ(r.value64(), 0u);
    EXPECT_EQ(r.payloadSize(), 0u);
    EXPECT_EQ(r.payloadText(), "");
    EXPECT_EQ(r.payloadStrings(), std::vector<std::string>{""});
    QUORVEL::StatusRecord record;
    record.words[0] = 77;
    std::string text = "x";
    r.statusPayload(record, text);
    EXPECT_EQ(record.words[0], 77);
    EXPECT_EQ(text, "");

    Receive none(nullptr, 100);
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.payloadSize(), 0u);
    EXPECT_EQ(none.command(), 0);
}

TEST(MessageHeader, ReceiveReadsWordsAndPayloads) {
    // Payload a, 0, b (3 bytes): length word 29, total 24.
    std::vector<uint8_t> m = message(29, 24);
    m[16] = 'a';
    m[17] = 0;
    m[18] = 'b';
    Receive r(m.data(), m.size());
    ASSERT_TRUE(r.isValid());
    EXPECT_EQ(r.command(), 7);
    EXPECT_EQ(r.flags(), 1);
    EXPECT_EQ(r.param(2), 0x3333);
    EXPECT_EQ(r.param(4), 0); // no such parameter
    EXPECT_EQ(r.value64(), 0x4444333322221111ull);
    EXPECT_EQ(r.payloadText(), std::string("a\0b", 3));
    EXPECT_EQ(r.payloadStrings(), (std::vector<std::string>{"a", "b"}));

    // a, 0, b, 0 gives a, b and the empty text.
    m = message(28, 24);
    std::memcpy(m.data() + 16, "a\0b\0", 4);
    EXPECT_EQ(Receive(m.data(), m.size()).payloadStrings(), (std::vector<std::string>{"a", "b", ""}));

    VORPA::ByteBuffer buffer;
    buffer.append(m.data(), m.size());
    EXPECT_TRUE(Receive::isValid(buffer));
    EXPECT_EQ(Receive(buffer).payloadSize(), 4u);
}

TEST(MessageHeader, StatusPayload) {
    struct Case {
        size_t payload;
        bool record;
        std::string text;
    };
    const Case cases[] = {{17, false, ""}, {18, true, ""}, {19, true, "T"}, {20, true, "TT"}};
    for (const Case& c : cases) {
        std::vector<uint8_t> m = message(MessageHeader::lengthWordFor(static_cast<uint32_t>(c.payload)),
                                         MessageHeader::paddedTotal(static_cast<uint32_t>(c.payload)));
        for (size_t i = 0; i < 18 && i < c.payload; ++i)
            m[16 + i] = static_cast<uint8_t>(i + 1);
        for (size_t i = 18; i < c.payload; ++i)
            m[16 + i] = 'T';
        QUORVEL::StatusRecord record;
        std::string text = "old";
        Receive(m.data(), m.size()).statusPayload(record, text);
        EXPECT_EQ(text, c.text) << c.payload;
        EXPECT_EQ(record.words[0], c.record ? 0x0201 : 0) << c.payload;
        EXPECT_EQ(record.words[8], c.record ? 0x1211 : 0) << c.payload;
    }
}

} // namespace
