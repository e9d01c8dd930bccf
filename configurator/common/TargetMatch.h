#pragma once
// Whether two addresses name one target. A link-local address names a device
// only together with its interface: two devices behind two interfaces may
// both answer at fe80::2. So a target handed from one dialog to another, or
// looked for again after a discovery, matches by its 16 address bytes and its
// scope (interface index). A scope of 0 names no interface (the settings file
// keeps the address and port only): it matches the address on any interface.

#include "vorpa/IPAddress.h"

#include <cstring>

struct TargetMatch {
    // The same 16 address bytes (port and scope not compared).
    static bool sameAddress(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
        return std::memcmp(a.bytes(), b.bytes(), 16) == 0;
    }
    // The same address on the same interface, or on any when either names none.
    static bool sameTarget(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
        return sameAddress(a, b) && (a.scope() == b.scope() || a.scope() == 0 || b.scope() == 0);
    }
};
