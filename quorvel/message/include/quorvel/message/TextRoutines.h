#pragma once
// Bytes as hexadecimal text and as text for log lines.

#include "vorpa/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace QUORVEL {

// Each byte as two lower-case hexadecimal digits, separated by one blank, no blank at the end.
std::string bytesToHex(VORPA::BufferCS_const view);
// The same for the first min(n, length) bytes.
std::string bytesToHex(VORPA::BufferCS_const view, size_t n);
// An empty range gives an empty text; a range whose last byte is not 0 gives all
// its bytes; a range ending in 0 gives the bytes up to the first 0 byte.
std::string textFromBytes(const uint8_t* first, const uint8_t* last);

} // namespace QUORVEL
