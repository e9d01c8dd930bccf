#pragma once
// The responder's loop state: made when its loop starts, dropped when it ends.
// Private to the responder's sources.

#include "quorvel/message/SendBuffer.h"
#include "quorvel/target/Target.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace QUORVEL {

struct Target::PortRegistration {
    struct Access {
        PicoTime added;
        PicoTime lifetime;
    };
    // Time of the last registration message; 0 for static entries.
    PicoTime refreshed;
    uint8_t isStatic = 0;
    // The registering program's UDP port on ::1 (the sink's port for a host).
    uint16_t notifyPort = 0;
    uint8_t active = 0;
    std::string name;
    // Hosts allowed to see this port (address only); empty means everyone.
    std::map<VORPA::IPAddress, Access> access;
};

struct Target::StatusRegistration {
    PicoTime refreshed;
    // Passed on unread (the client takes it as the protocol version).
    uint16_t word = 0;
    // The registering program's own UDP port.
    uint16_t udpPort = 0;
    uint8_t active = 0;
    std::string name;
    // Non-zero: a sink; zero: a control program.
    uint16_t sinkFlag = 0;
    // The 18 record bytes: 16 address bytes and the port in network order.
    std::array<uint8_t, 18> record{};
};

struct Target::Loop {
    // Tables 0-5: kind 1 uses 0 and 1, kind 2 uses 2 and 3, kind 4 uses 4 and 5.
    using PortTable = std::map<uint16_t, PortRegistration>;

    VORPA::ByteBuffer receive;
    SendBuffer answer;
    // All zero: none.
    VORPA::IPAddress debugHost;
    std::array<PortTable, 6> ports;
    std::map<uint16_t, StatusRegistration> status;
    // Transfer counters.
    uint16_t expectedPacket = 0;
    int32_t currentSlot = -1; // none
    // Bytes stored by the current transfer; never more than its slot holds.
    uint64_t transferBytes = 0;
    PicoTime lastJoinPass;
    // Set by a request that ends the loop once its answer has left.
    bool endByCommand = false;
};

// First table of a kind's pair (kind 1, 2 or 4); -1 for any other kind.
inline int pairOfKind(uint32_t kind) {
    switch (kind) {
    case 1:
        return 0;
    case 2:
        return 2;
    case 4:
        return 4;
    default:
        return -1;
    }
}

// Little-endian readers over bytes known to hold the header.
inline uint16_t headerWord(const uint8_t* bytes, unsigned i) {
    return static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}
inline uint16_t param(const uint8_t* bytes, unsigned i) {
    return headerWord(bytes, 4 + i);
}

} // namespace QUORVEL
