#pragma once
// One row of the main dialog's target list: the sink's address, its sink
// number (stored as TargetPO), the display name and whether the name shows the
// address. All zero means "AUTO" (any target).

#include "vorpa/IPAddress.h"

#include <QString>

#include <cstdint>

struct TargetEntry {
    VORPA::IPAddress address;
    uint16_t sinkNumber = 0;
    QString name;
    bool addressShown = false;
};
