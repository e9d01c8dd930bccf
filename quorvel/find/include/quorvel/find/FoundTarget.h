#pragma once
// What Find::findAll asks of every answering target, and what it gives back:
// one FoundTarget per target as its reads end, and the whole of them.

#include "quorvel/find/DiscoveryAnswer.h"
#include "quorvel/find/StatusInfo.h"
#include "quorvel/find/TargetInfo.h"

#include "vorpa/IPAddress.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace QUORVEL {

struct FindAllRequest {
    // Port query, sink text and a registration per existing port.
    bool sinks = true;
    // The registration flags (Find::kFlag...): 9, kind 1 with the port
    // number in p0, is exactly the driver's traffic.
    uint32_t flags = 9;
    // The status count and entries.
    bool status = false;
    // Checked between two exchanges of every target (null: none): a stop ends
    // all reads there; what was read so far is still given.
    const std::atomic<bool>* stop = nullptr;
    // Targets the settings name (address and scope; the port is not
    // compared): served before every other sender, and asked even when their
    // discovery answer did not come.
    std::vector<VORPA::IPAddress> named;
};

// One answering target that the product filter accepted.
struct FoundTarget {
    // Where it answered discovery (address, port, scope).
    VORPA::IPAddress address;
    DiscoveryAnswer answer;
    // Its usable sinks, keyed by sink address (when sinks were asked).
    TargetMap sinks;
    // Its status entries, keyed by status address (when status was asked).
    StatusMap status;
    // Its own bound (time, ports or entries) or a stop ended its reads before
    // they were done: what it gave so far is listed.
    bool cut = false;
};

struct FindAllResult {
    // Every accepted answering target, and the union of their sinks and status.
    DiscoveryMap targets;
    TargetMap sinks;
    StatusMap status;
};

// Called on the thread that runs findAll, once per accepted target, as soon
// as that target's reads have ended (in the order they end).
using FoundTargetCallback = std::function<void(const FoundTarget&)>;

} // namespace QUORVEL
