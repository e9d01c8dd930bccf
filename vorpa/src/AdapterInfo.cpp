/*
 * Turns the platform's adapter listing into maps keyed by local IP address. fillV6 keys each IPv6
 * entry by its address bytes with port 0 and the interface index as scope. getMyLocalAddresV6 then
 * keeps only entries whose first group is 0xfe80, plus ::1 when asked, and linkLocalScope reads
 * the scope of the first such entry. IPv4 entries are keyed as v4-mapped addresses scoped by
 * interface and carry only the two names.
 */
#include "vorpa/AdapterInfo.h"

#include "platform/adapters.h"

#include <cstring>
#include <vector>

namespace VORPA {

namespace {

// A name longer than kAdapterNameMax becomes empty rather than cut.
std::string fitName(const std::string& name) {
    return name.size() <= kAdapterNameMax ? name : std::string();
}

bool fillV6(LocalAddressMap& map) {
    map.clear();
    std::vector<platform::AdapterAddress> list;
    if (!platform::listAdapterAddresses(platform::AddressFamily::V6, list)) return false;
    for (const platform::AdapterAddress& a : list) {
        IPAddress key = IPAddress::fromBytes(a.bytes, 0, a.interfaceIndex);
        // An address listed twice on one interface lands on one key, and the later entry's fields
        // win.
        AdapterInfo& info = map[key];
        info.friendlyName = fitName(a.friendlyName);
        info.description = fitName(a.description);
        info.adapterName = a.adapterName;
        info.mtu = a.mtu;
        std::memcpy(info.hardwareAddress.data(), a.hardwareAddress, 6);
    }
    return true;
}

} // namespace

bool getMyLocalAddresV6(LocalAddressMap& map, bool includeLoopback) {
    if (!fillV6(map)) return false;
    for (auto it = map.begin(); it != map.end();) {
        const uint8_t* b = it->first.bytes();
        bool keep = (b[0] == 0xfe && b[1] == 0x80) || (includeLoopback && it->first.isLoopback());
        // erase returns the following element, so the walk goes on without a dangling iterator.
        it = keep ? std::next(it) : map.erase(it);
    }
    return true;
}

bool getLocalAdaptersV6(LocalAddressMap& map) {
    return fillV6(map);
}

bool getLocalAddressesV4(LocalAddressMap& map) {
    map.clear();
    std::vector<platform::AdapterAddress> list;
    if (!platform::listAdapterAddresses(platform::AddressFamily::V4, list)) return false;
    for (const platform::AdapterAddress& a : list) {
        IPAddress key = IPAddress::fromIPv4(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
        key.setScope(a.interfaceIndex);
        AdapterInfo& info = map[key];
        info.friendlyName = fitName(a.friendlyName);
        info.description = fitName(a.description);
    }
    return true;
}

uint32_t linkLocalScope() {
    LocalAddressMap map;
    // Zero when the listing fails or no address starts with fe80; loopback is asked for but its
    // first group is 0, so it never matches.
    if (!getMyLocalAddresV6(map, true)) return 0;
    for (const auto& entry : map)
        if (entry.first.group(0) == 0xfe80) return entry.first.scope();
    return 0;
}

} // namespace VORPA
