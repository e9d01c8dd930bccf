/*
 * Builds an outgoing message header from a command, flags, and either four 16-bit words or one
 * 64-bit value.
 */
#include "quorvel/message/Send.h"

#include "quorvel/message/TextRoutines.h"

namespace QUORVEL {

Send::Send(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3) {
    header_.set(command, flags, p0, p1, p2, p3);
}

Send::Send(uint16_t command, uint16_t flags, uint64_t value) {
    header_.set64(command, flags, value);
}

Send::Send(uint16_t command, uint16_t flags) {
    header_.set(command, flags, 0, 0, 0, 0);
}

void Send::setFlags(uint16_t mask, uint16_t bits) {
    // Clears the bits in mask, ORs in bits, then calls finish: flags 0x0031, mask 0x0030, bits
    // 0x0010 give 0x0011.
    header_.flags = static_cast<uint16_t>((header_.flags & ~mask) | bits);
    finish();
}

std::string Send::hexText() const {
    return bytesToHex(view());
}

} // namespace QUORVEL
