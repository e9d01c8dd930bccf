#include "quorvel/message/Crc16.h"

#include <array>

namespace QUORVEL {

namespace {

// Entry i = i shifted right eight times, XORing 0xA001 after every shift that drops a 1 bit.
constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
        table[i] = static_cast<uint16_t>(v);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

} // namespace

void Crc16::update(const uint8_t* bytes, size_t n) {
    unsigned r = reg_;
    for (size_t i = 0; i < n; ++i)
        r = (r >> 8) ^ kTable[(bytes[i] ^ r) & 0xFF];
    reg_ = static_cast<uint16_t>(r);
}

void crc16Update(Crc16& crc, VORPA::BufferCS_const view) {
    if (view.length != 0) crc.update(view.data, view.length);
}

} // namespace QUORVEL
