#pragma once
// One row of the Update dialog's target list: a discovered target, the bases
// of its firmware lists and what its list requests carry.

#include "vorpa/IPAddress.h"

#include <cstdint>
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
    // Its place in the discovery's order: the list keeps that order whatever
    // order the rows' reads end in.
    int order = 0;
    // The version its last read got (empty: none): what a firmware update
    // must change.
    std::string version;
    // The size of its slot 0, when its last read got it.
    bool slotRead = false;
    uint64_t slot = 0;
};
