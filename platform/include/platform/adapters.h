// The local network adapters and their unicast addresses, in place of the
// system's adapter listing: one record per address with the facts of its
// adapter (names, interface index, MTU, hardware address).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class AddressFamily { V4, V6 };

struct AdapterAddress {
    // IPv6: the 16 address bytes. IPv4: the 4 address bytes in bytes[0..3].
    uint8_t bytes[16] = {};
    uint32_t interfaceIndex = 0;
    // Here the friendly name, the description and the identifier of an
    // adapter are all its interface name.
    std::string friendlyName;
    std::string description;
    std::string adapterName;
    uint32_t mtu = 0;
    uint8_t hardwareAddress[6] = {};
};

// Every unicast address of the family on every adapter, in the system's
// order. False when the list cannot be read (out is then empty).
bool listAdapterAddresses(AddressFamily family, std::vector<AdapterAddress>& out);

} // namespace platform
