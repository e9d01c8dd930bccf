#pragma once
// A target's status entries (which sink or control endpoint is connected to
// which peer) and the chain of endpoints behind one sink built from them.

#include "vorpa/IPAddress.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QUORVEL {

struct StatusInfo {
    // The target's product id from discovery.
    uint64_t productId = 0;
    // 1 to the target's status count.
    uint16_t statusNumber = 0;
    uint16_t targetVersion = 0;
    // The DISCOVER payload.
    std::string targetName;
    // 1 = a sink, 0 = a control endpoint, other values as the target sends them.
    uint16_t kind = 0;
    // The endpoint this entry is connected to (scope 0).
    VORPA::IPAddress peer;
    // The status answer's payload after the 18-byte record.
    std::string statusText;
};

// Keyed by the entry's status address (the target's address with the entry's status port).
using StatusMap = std::map<VORPA::IPAddress, StatusInfo>;

struct StatusLink : StatusInfo {
    VORPA::IPAddress statusAddress;
    // 1 when created; 0 once an element was inserted after it.
    uint8_t lastInChain = 1;

    // Same status address, peer and status number.
    bool operator==(const StatusLink& other) const {
        return statusAddress == other.statusAddress && peer == other.peer &&
               statusNumber == other.statusNumber;
    }
};

using StatusLinkList = std::vector<StatusLink>;

} // namespace QUORVEL
