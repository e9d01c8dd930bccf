// The local adapters' addresses with the facts the system needs about each
// adapter, keyed by address and interface index.
#pragma once

#include "vorpa/IPAddress.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace VORPA {

struct AdapterInfo {
    std::string friendlyName;
    std::string description;
    // The system's identifier of the adapter; finds the packet-library device.
    std::string adapterName;
    uint32_t mtu = 0;
    std::array<uint8_t, 6> hardwareAddress{};
};

// Key: the address, port 0, scope = the adapter's interface index.
using LocalAddressMap = std::map<IPAddress, AdapterInfo>;

// The link-local IPv6 addresses (first group fe80) of all adapters, plus ::1
// when includeLoopback is set. False (map empty) when the adapters cannot be read.
bool getMyLocalAddresV6(LocalAddressMap& map, bool includeLoopback);

// Every IPv6 unicast address of every adapter.
bool getLocalAdaptersV6(LocalAddressMap& map);

// Every IPv4 unicast address as ::ffff:a.b.c.d; only the two names are filled.
bool getLocalAddressesV4(LocalAddressMap& map);

// The scope of the first link-local address in map order; 0 when there is none.
uint32_t linkLocalScope();

// Names longer than this are stored as empty text.
inline constexpr size_t kAdapterNameMax = 2048;

} // namespace VORPA
