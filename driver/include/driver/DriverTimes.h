#pragma once
// The times of the protocol's exchanges a driver object makes: the answer
// times of its discovery, its stream session and its loopback request pair,
// and its stream session's long waits. A driver object holds them by value from its
// construction; the defaults are the shipped values, and the object a host
// creates through its class factory always has them. A test gives shorter
// or longer ones to the driver object it builds.

#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"

struct DriverTimes {
    QUORVEL::ProtocolTimes protocol;
    QUORVEL::SyncTimes sync;
};
