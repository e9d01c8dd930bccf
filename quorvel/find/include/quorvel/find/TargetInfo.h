#pragma once
// One usable sink of a target, keyed by the sink's address (the target's
// address with the sink's UDP port).

#include "vorpa/IPAddress.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace QUORVEL {

struct TargetInfo {
    // From the DISCOVER answer (left 0 by findTarget).
    uint64_t productId = 0;
    int16_t reserved = 0;
    // The number the sink was registered under (1 to the target's port count).
    uint16_t sinkNumber = 0;
    // Protocol version the target reported in the registration answer.
    uint16_t targetVersion = 0;
    // DISCOVER answer payload.
    std::string targetName;
    // Sink-list answer payload with its first "[myaddress]" replaced.
    std::string sinkText;
    // Where the target answered discovery.
    VORPA::IPAddress targetAddress;
    // Payload of the registration answer.
    std::string registrationText;
    // 1 when the same target produced more than one entry of the map.
    uint8_t severalSinks = 0;
    // The parameter words of the target's SYNCHRO_CHANNEL_REQ answer.
    std::array<uint16_t, 4> channelWords{};
};

using TargetMap = std::map<VORPA::IPAddress, TargetInfo>;

} // namespace QUORVEL
