#pragma once
// One row of the main dialog's target list: a discovered sink, or "AUTO" when
// every field is zero.

#include "common/TargetMatch.h"

#include "vorpa/IPAddress.h"

#include <cstdint>
#include <string>

struct TargetEntry {
    // The sink's address, port and scope.
    VORPA::IPAddress address;
    // The sink number, stored as TargetPO.
    uint16_t sinkNumber = 0;
    std::string name;
    // The row shows the address beside the name (another row has the same name).
    bool addressShown = false;

    // No target: address, port and scope all zero.
    bool isZero() const { return address.isNull() && address.scope() == 0; }
    // The same address on the same interface (TargetMatch) and the same sink
    // number; the port is not compared (a target may answer on another one).
    bool sameTarget(const TargetEntry& other) const {
        return TargetMatch::sameTarget(address, other.address) && sinkNumber == other.sinkNumber;
    }
};
