#pragma once
// The network namespace a benchmark runs in: a fresh one of its own with only
// lo up, made at the start of main (before any thread starts, so the whole
// process moves), wherever it was started from. Nothing it sends can reach
// the machine's own interfaces.
#include "platform/sockets.h"

#include <cstdio>

namespace benchnet {

// False (with a message) when the namespace is refused (it needs root).
inline bool enterOwnNamespace(const char* program) {
    if (!platform::socketEnterNewNetworkNamespaceForTest()) {
        std::fprintf(stderr, "%s: needs root for its own network namespace (unshare); not run\n", program);
        return false;
    }
    return true;
}

} // namespace benchnet
