/*
 * Matches a packet device to an adapter by exact, case-sensitive name, and refuses a null device
 * name or an empty adapter name.
 */
#include "platform/packet.h"

namespace platform {

bool packetDeviceMatches(const char* deviceName, const std::string& adapterName) {
    return deviceName != nullptr && !adapterName.empty() && adapterName == deviceName;
}

} // namespace platform
