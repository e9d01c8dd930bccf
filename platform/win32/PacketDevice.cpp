#include "platform/packet.h"

#include <cstring>

namespace platform {

// The packet library names a device after the adapter's identifier, behind
// its own prefix ("\Device\NPF_{...}"): the whole name must be that.
bool packetDeviceMatches(const char* deviceName, const std::string& adapterName) {
    static const char kPrefix[] = "\\Device\\NPF_";
    if (deviceName == nullptr || adapterName.empty()) return false;
    const size_t prefix = sizeof kPrefix - 1;
    return std::strncmp(deviceName, kPrefix, prefix) == 0 && adapterName == deviceName + prefix;
}

} // namespace platform
