#pragma once
// CRC-16 of transfers and downloads: register from 0xFFFF, reflected polynomial
// 0xA001, value = complement of the register (CRC-16/USB). The register itself,
// read before the complement, is the CRC-16/MODBUS of the same bytes.

#include "vorpa/ByteBuffer.h"

#include <cstddef>
#include <cstdint>

namespace QUORVEL {

class Crc16 {
  public:
    Crc16() = default;

    void reset() { reg_ = 0xFFFF; }
    // Feeds n bytes in order.
    void update(const uint8_t* bytes, size_t n);
    // The checksum of everything fed since the last reset.
    uint16_t value() const { return static_cast<uint16_t>(~reg_); }
    uint16_t registerValue() const { return reg_; }

  private:
    uint16_t reg_ = 0xFFFF;
};

// Feeds the view's bytes into the checksum.
void crc16Update(Crc16& crc, VORPA::BufferCS_const view);

} // namespace QUORVEL
