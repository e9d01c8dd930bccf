/*
 * Checks the table-driven CRC in Crc16 against a bitwise reference, a known check value, the reset
 * state and data fed in pieces. Both crc16Update over a buffer view and Crc16::update over a
 * pointer and a count are used, and value() is read as the complement of registerValue().
 */
#include "quorvel/message/Crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Plain bit-by-bit CRC-16/USB: the reference the table-driven form must match.
uint16_t bitwiseCrc16Usb(const uint8_t* bytes, size_t n) {
    // Each byte is XORed into the low end and every one of the eight shifts goes right, so 0xA001
    // is the reflected polynomial; starting at 0xFFFF and complementing at the end makes an
    // untouched state read 0.
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        reg ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : reg >> 1;
    }
    return static_cast<uint16_t>(~reg);
}

TEST(Crc16, CheckValuesOfTheNineDigits) {
    const char digits[] = "123456789";
    QUORVEL::Crc16 crc;
    QUORVEL::crc16Update(crc, VORPA::BufferCS_const(digits, 9));
    // The two checks agree with each other: 0xFFFF - 0x4B37 = 0xB4C8.
    EXPECT_EQ(crc.value(), 0xB4C8);
    EXPECT_EQ(crc.registerValue(), 0x4B37); // CRC-16/MODBUS before the final complement
}

TEST(Crc16, ResetValueAndEmptyInput) {
    QUORVEL::Crc16 crc;
    // A fresh state reads 0, and an empty view with a null pointer must leave it there.
    EXPECT_EQ(crc.value(), 0);
    QUORVEL::crc16Update(crc, VORPA::BufferCS_const(nullptr, 0));
    EXPECT_EQ(crc.value(), 0);
    const uint8_t byte = 0x55;
    crc.update(&byte, 1);
    EXPECT_NE(crc.value(), 0);
    crc.reset();
    EXPECT_EQ(crc.value(), 0);
}

TEST(Crc16, RandomDataMatchesBitwiseReferenceAlsoWhenFedInPieces) {
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> byteDist(0, 255);
    for (size_t len : {1u, 2u, 7u, 64u, 1000u, 4099u}) {
        std::vector<uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<uint8_t>(byteDist(gen));
        QUORVEL::Crc16 whole;
        QUORVEL::crc16Update(whole, VORPA::BufferCS_const(data.data(), data.size()));
        EXPECT_EQ(whole.value(), bitwiseCrc16Usb(data.data(), data.size())) << "length " << len;

        QUORVEL::Crc16 pieces;
        size_t at = 0;
        // Steps of zero can be drawn, so empty updates between pieces must not change the state;
        // min keeps the last piece inside the data.
        std::uniform_int_distribution<size_t> step(0, 37);
        while (at < len) {
            const size_t n = std::min(step(gen), len - at);
            QUORVEL::crc16Update(pieces, VORPA::BufferCS_const(data.data() + at, n));
            at += n;
        }
        EXPECT_EQ(pieces.value(), whole.value()) << "length " << len;
    }
}

} // namespace
