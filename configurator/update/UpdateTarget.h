#pragma once
// One row of the Update dialog's target list: a discovered target, the bases
// of its firmware lists and what its list requests carry.

#include "vorpa/IPAddress.h"

#include <string>

struct UpdateTarget {
    VORPA::IPAddress address;
    std::string name;
    // Another row has the same name / the same 16 address bytes.
    bool nameShared = false;
    bool addressShared = false;
    // Channel bases, each empty or ending in "/".
    std::string base;
    std::string previewBase;
    std::string stagingBase;
    // The model its information text names (may be empty).
    std::string model;
    // Information string of selector 1: what finds the target again after a restart.
    std::string serial;
    // The query of its firmware requests (already percent-encoded).
    std::string query;
    // Its information text named a folder on the configured update server.
    bool onConfiguredServer = false;
};
