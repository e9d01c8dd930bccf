#pragma once
// One target of the target configuration dialog's list: where it answered,
// its name, whether its name or its address is shared with another entry, and
// its serial (information selector 1), which finds it again when its address
// has changed.

#include "vorpa/IPAddress.h"

#include <string>

struct TargetConfigEntry {
    VORPA::IPAddress address;
    std::string name;
    bool nameShared = false;
    bool addressShared = false;
    std::string serial;
};
