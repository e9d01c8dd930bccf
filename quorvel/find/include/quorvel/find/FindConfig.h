#pragma once
// The configuration a discovery client is made from. The client keeps its own
// copy; the caller's record stays the caller's.

#include "quorvel/find/TransferTimes.h"
#include "quorvel/message/ProtocolTimes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

// Which deliverable the discovery client is built into. The driver's build
// logs release 148; the configuration program's logs 149, writes no discovery
// debug lines and no status lines, and always enumerates the adapters afresh.
enum class FindBuild : uint8_t { Driver = 0, Configuration = 1 };

struct FindConfig {
    // Product id of this host program; 0 switches the product filter off.
    uint64_t ownProductId = ~uint64_t{0};
    // Highest protocol version spoken; its low 16 bits are compared with the
    // version a target reports. 0 disables the check.
    uint64_t protocolVersion = 1;
    // Sent to every target by SYNCNAME_SET.
    std::string clientName;
    // Non-zero: every registration and status exchange starts with NOP_BREAK.
    uint8_t nopBreak = 0;
    // Non-zero: ::1 takes part in opening and in the discovery query.
    uint8_t loopback = 0;
    // Further product ids the filter accepts.
    std::vector<uint64_t> allowedProductIds;
    // The 64-bit parameter of SYNCNAME_SET (the product tag).
    uint64_t nameId = ~uint64_t{0};
    FindBuild build = FindBuild::Driver;
    // The answer times of every exchange (the protocol's own unless a test sets others).
    ProtocolTimes times;
    // The times of the slotted transfer (the protocol's own unless a test sets others).
    TransferTimes transfer;
};

} // namespace QUORVEL
