#pragma once
// One target that answered discovery, keyed by the address (address, port,
// scope) the answer came from.

#include "vorpa/IPAddress.h"

#include <cstdint>
#include <map>
#include <string>

namespace QUORVEL {

struct DiscoveryAnswer {
    // The 64-bit parameter of the DISCOVER answer.
    uint64_t productId = 0;
    // The answer's payload: the target's name text.
    std::string payload;
};

using DiscoveryMap = std::map<VORPA::IPAddress, DiscoveryAnswer>;

} // namespace QUORVEL
