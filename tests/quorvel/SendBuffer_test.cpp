/*
 * Checks the bytes that Send and SendBuffer lay out: a 16-byte little-endian header of magic,
 * length word, command, flags and four parameters, then a payload padded to a multiple of 8. Most
 * tests finish a message and parse it back with Receive, so the sending layout is checked against
 * the receiving one. Other tests cover refused sizes, compact forms, storage growth and moves.
 */
#include "quorvel/message/Receive.h"
#include "quorvel/message/Send.h"
#include "quorvel/message/SendBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using QUORVEL::Receive;
using QUORVEL::Send;
using QUORVEL::SendBuffer;

// Copies a view's bytes into a vector so they can be compared whole.
std::vector<uint8_t> bytesOf(VORPA::BufferCS_const v) {
    return std::vector<uint8_t>(v.data, v.data + v.length);
}

TEST(Send, BareRequestBytes) {
    Send s(42, 0);
    EXPECT_EQ(bytesOf(s.view()),
              (std::vector<uint8_t>{0x64, 0, 0x10, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.hexText(), "64 00 10 00 2a 00 00 00 00 00 00 00 00 00 00 00");

    Send words(4, 3, 1, 2, 3, 0xFFFF);
    EXPECT_EQ(bytesOf(words.view()),
              (std::vector<uint8_t>{0x64, 0, 0x10, 0, 4, 0, 3, 0, 1, 0, 2, 0, 3, 0, 0xFF, 0xFF}));
    // The 64-bit value spreads over the four parameters, lowest word first.
    Send value(22, 0, uint64_t{0x0807060504030201});
    EXPECT_EQ(value.param(0), 0x0201);
    EXPECT_EQ(value.view().data[8], 1);
    EXPECT_EQ(value.view().data[15], 8);

    words.setFlags(0x0003, 0x0020);
    EXPECT_EQ(words.flags(), 0x0020);
    // Setting the command also clears the parameters: parameter 3 was 0xFFFF.
    words.setCommand(9);
    EXPECT_EQ(words.param(3), 0);
    EXPECT_EQ(words.view().length, 16u);
}

TEST(SendBuffer, PayloadPaddingAndLengthWord) {
    SendBuffer b(3, 1);
    // Dirty the storage so that the pad is seen to be cleared.
    ASSERT_TRUE(b.setPayloadSize(40));
    std::memset(b.payload(), 0xEE, 40);
    ASSERT_TRUE(b.setPayloadSize(5));
    std::memcpy(b.payload(), "hello", 5);
    b.finish();
    auto v = bytesOf(b.view());
    ASSERT_EQ(v.size(), 24u);
    // A 5-byte payload pads to a 24-byte total with 3 pad bytes, so the length word is 24 + 3 =
    // 27.
    EXPECT_EQ(v[2] | v[3] << 8, 27);
    EXPECT_EQ(v[4], 3);
    EXPECT_EQ(v[6], 1);
    EXPECT_EQ(std::string(v.begin() + 16, v.begin() + 21), "hello");
    // The pad is zeroed even though the storage held 0xEE from the earlier 40-byte size.
    EXPECT_EQ(v[21], 0);
    EXPECT_EQ(v[22], 0);
    EXPECT_EQ(v[23], 0);
    EXPECT_EQ(b.payloadLength(), 5u);
    Receive r(b.view());
    EXPECT_TRUE(r.isValid());
    EXPECT_EQ(r.payloadText(), "hello");
}

TEST(SendBuffer, EveryPayloadSizeRoundTrips) {
    SendBuffer b(17, 1);
    // Sizes on either side of the 8-byte boundary, and the largest payloads: 65512 pads to 65528
    // with no pad.
    for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 13u, 43u, 100u, 1400u, 65511u, 65512u}) {
        std::string text(n, 'x');
        for (uint32_t i = 0; i < n; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(b.setPayloadText(text)) << n;
        b.finish();
        EXPECT_EQ(b.view().length, QUORVEL::MessageHeader::paddedTotal(n)) << n;
        Receive r(b.view());
        ASSERT_TRUE(r.isValid()) << n;
        EXPECT_EQ(r.payloadText(), text) << n;
        EXPECT_EQ(r.command(), 17);
    }
}

TEST(SendBuffer, SizesThatWouldWrapTheLengthWordAreRefused) {
    SendBuffer b(5, 0);
    ASSERT_TRUE(b.setPayloadText("keep"));
    b.finish();
    const auto before = bytesOf(b.view());
    // Each refused call below must leave the finished bytes exactly as they were, as checked after
    // the second finish.
    EXPECT_FALSE(b.setPayloadSize(QUORVEL::kMaxPayload + 1));
    if constexpr (sizeof(size_t) > 4) {
        EXPECT_FALSE(b.setPayloadSize(static_cast<size_t>(uint64_t{1} << 32 | 4))); // 4 when cut to 32 bits
    }
    EXPECT_FALSE(b.setPayloadSizeWithRoom(4, QUORVEL::kMaxPayload + 1));
    EXPECT_FALSE(b.setTotalSize(0x10000));
    // Raw sizing covers n + 16 bytes: 65520 + 16 would not fit in 16 bits, while 65519 + 16 =
    // 65535 fits.
    EXPECT_FALSE(b.setRawPayloadSize(0xFFFF - 15));
    EXPECT_FALSE(b.reserve(QUORVEL::kMaxPayload + 1));
    b.finish();
    EXPECT_EQ(bytesOf(b.view()), before);
    EXPECT_EQ(b.payloadLength(), 4u);

    // appendText that would overflow the largest payload is refused as well.
    ASSERT_TRUE(b.setPayloadText(std::string(QUORVEL::kMaxPayload - 2, 'z')));
    // Appending adds a separator byte before the text: "ab" would add 3 bytes and pass the largest
    // payload, while "a" adds 2 and reaches it exactly.
    EXPECT_FALSE(b.appendText("ab"));
    EXPECT_TRUE(b.appendText("a"));
    EXPECT_EQ(b.payloadLength(), QUORVEL::kMaxPayload);
    EXPECT_TRUE(b.setRawPayloadSize(0xFFFF - 16));
}

TEST(SendBuffer, AppendTextAndStatus) {
    SendBuffer b(16, 1);
    ASSERT_TRUE(b.setPayloadText("a"));
    ASSERT_TRUE(b.appendText("b"));
    b.finish();
    auto v = bytesOf(b.view());
    // Payload "a\0b" is 3 bytes: total 24, pad 5, word 29.
    EXPECT_EQ(v[2] | v[3] << 8, 29);
    EXPECT_EQ(b.payloadLength(), 3u);
    EXPECT_EQ(std::string(v.begin() + 16, v.begin() + 19), std::string("a\0b", 3));
    EXPECT_EQ(Receive(b.view()).payloadStrings(), (std::vector<std::string>{"a", "b"}));

    QUORVEL::StatusRecord record;
    for (int i = 0; i < 9; ++i)
        record.words[i] = static_cast<uint16_t>(0x100 + i);
    ASSERT_TRUE(b.setStatus(record, "ok"));
    b.finish();
    // The status payload is the 18 bytes of nine record words, followed by the 2 bytes of text.
    EXPECT_EQ(b.payloadLength(), 20u);
    Receive r(b.view());
    QUORVEL::StatusRecord back;
    std::string text;
    r.statusPayload(back, text);
    EXPECT_EQ(text, "ok");
    EXPECT_EQ(std::memcmp(back.words, record.words, 18), 0);
}

TEST(SendBuffer, CompactForms) {
    SendBuffer b(10, 0x20);
    ASSERT_TRUE(b.setRawPayloadSize(100));
    std::memset(b.payload(), 0x5A, 100);
    VORPA::BufferCS_const out;
    b.finishCompact(out, false, false);
    ASSERT_EQ(out.length, 101u);
    EXPECT_EQ(out.data[0], 0x5A);
    EXPECT_EQ(out.data[99], 0x5A);
    EXPECT_EQ(out.data[100], 0x8A); // 10 | 0x80 for flag bit 5

    b.setHeader(0x8B, 0, 0, 0, 0, 0); // command above 0x7F loses its top bit
    b.finishCompact(out, true, true);
    // With both options, two bytes precede the 100 payload bytes: the command cut to seven bits,
    // then 1 or 0 as the second option says.
    ASSERT_EQ(out.length, 102u);
    EXPECT_EQ(out.data[0], 0x0B);
    EXPECT_EQ(out.data[1], 0x01);
    EXPECT_EQ(out.data[2], 0x5A);
    EXPECT_EQ(out.data[101], 0x5A);
    b.finishCompact(out, true, false);
    EXPECT_EQ(out.data[1], 0x00);
    // The raw sizing leaves the length word alone and covers n + 16 bytes.
    EXPECT_EQ(b.view().length, 116u);
    EXPECT_EQ(b.header().length, 16);
}

TEST(SendBuffer, TotalSizeRoomReserveAndClear) {
    SendBuffer b(80, 0);
    // A total of 1003 is cut to 1000 for the length word and the view, while the storage keeps all
    // 1003 bytes.
    ASSERT_TRUE(b.setTotalSize(1003));
    b.finish();
    EXPECT_EQ(b.header().length, 1000);
    EXPECT_EQ(b.view().length, 1000u);
    EXPECT_EQ(b.storageView().length, 1003u);

    ASSERT_TRUE(b.setPayloadSizeWithRoom(10, 1000));
    b.finish();
    // Payload 10 pads to 16, so the total is 32; the room of 1000 makes storage at least 16 +
    // 1000.
    EXPECT_EQ(b.view().length, 32u);
    EXPECT_GE(b.storageView().length, 1016u);
    EXPECT_EQ(b.header().length, QUORVEL::MessageHeader::lengthWordFor(10));

    ASSERT_TRUE(b.setPayloadSize(4));
    const size_t inUse = b.storageView().length;
    // Reserve grows the capacity only: the view in use stays the same, and a later 2000-byte
    // payload keeps the same data pointer.
    ASSERT_TRUE(b.reserve(2000));
    EXPECT_EQ(b.storageView().length, inUse);
    const uint8_t* data = b.storageView().data;
    ASSERT_TRUE(b.setPayloadSize(2000)); // no reallocation after the reserve
    EXPECT_EQ(b.storageView().data, data);

    b.clearPayload();
    // After clearing, the view stays empty until the next payload is set and finished.
    EXPECT_EQ(b.view().length, 0u);
    EXPECT_EQ(b.payloadLength(), 0u);
    ASSERT_TRUE(b.setPayloadText("again"));
    b.finish();
    EXPECT_EQ(Receive(b.view()).payloadText(), "again");
}

TEST(SendBuffer, MoveAssignmentExchangesStorages) {
    SendBuffer a(30, 1);
    ASSERT_TRUE(a.setPayloadText("first"));
    a.finish();
    SendBuffer b(31, 1);
    ASSERT_TRUE(b.setPayloadText("second one"));
    b.finish();
    // The move carries the command, the payload and its length over.
    b = std::move(a);
    EXPECT_EQ(b.command(), 30);
    EXPECT_EQ(Receive(b.view()).payloadText(), "first");
    EXPECT_EQ(b.payloadLength(), 5u);
    SendBuffer c(std::move(b));
    EXPECT_EQ(Receive(c.view()).payloadText(), "first");
}

} // namespace
