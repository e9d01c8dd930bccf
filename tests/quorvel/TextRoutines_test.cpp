/*
 * Checks two text helpers. bytesToHex writes lowercase hex bytes separated by spaces, up to an
 * optional byte count that is clamped to the data. textFromBytes turns a byte range into a string.
 */
#include "quorvel/message/TextRoutines.h"

#include <gtest/gtest.h>

namespace {

using VORPA::BufferCS_const;

TEST(TextRoutines, BytesToHex) {
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00};
    EXPECT_EQ(QUORVEL::bytesToHex(BufferCS_const(bytes, 3)), "0a ff 00");
    EXPECT_EQ(QUORVEL::bytesToHex(BufferCS_const(bytes, 3), 0), "");
    EXPECT_EQ(QUORVEL::bytesToHex(BufferCS_const(bytes, 3), 2), "0a ff");
    EXPECT_EQ(QUORVEL::bytesToHex(BufferCS_const(bytes, 3), 99), "0a ff 00");
    EXPECT_EQ(QUORVEL::bytesToHex(BufferCS_const(nullptr, 0)), "");
}

// A last byte of 0 ends the text before the zeros. Any other last byte keeps every byte, embedded
// zeros included.
TEST(TextRoutines, TextFromBytes) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {std::string("ab\0\0", 4), "ab"},
        {std::string("a\0b", 3), std::string("a\0b", 3)}, // last byte not 0: every byte
        {std::string("\0", 1), ""},
        {"xyz", "xyz"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const auto* first = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(QUORVEL::textFromBytes(first, first + c.bytes.size()), c.text);
    }
}

} // namespace
