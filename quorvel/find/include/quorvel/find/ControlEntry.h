#pragma once
// One control of one link of a target's output chain, as the control-table
// client reads it: a status entry (the stream format being played, and
// whether it plays) or a volume entry.

#include "vorpa/IPAddress.h"

#include <cstdint>

namespace QUORVEL {

struct ControlEntry {
    // Entry kinds; other kinds stay in the table and are ignored.
    static constexpr uint16_t kStatus = 1; // value = format word in its 48-bit form
    static constexpr uint16_t kVolume = 2; // value = hundredths of a dB, signed
    // Flags bit of a status entry that plays.
    static constexpr uint16_t kPlaying = 0x02;

    // Address, port and scope of the link that owns the control; every request
    // about the entry goes there.
    VORPA::IPAddress peer;
    // Entry number within its link, from 1.
    uint16_t id = 0;
    // The flags word of the last answer.
    uint16_t flags = 0;
    // Last value read or set (48 bits used).
    uint64_t value = 0;
    uint16_t kind = 0;
    // 1 when the link is the last of its chain (the volume is applied there).
    uint8_t chainEnd = 0;
    // 1 when the link is one of the sink's own status entries (status is read there).
    uint8_t ownSink = 0;
    // 1 once a value answer for the entry came: value and flags are the device's.
    uint8_t known = 0;
};

} // namespace QUORVEL
