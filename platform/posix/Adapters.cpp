/*
 * Lists the host's addresses of one family (IPv4 or IPv6) as adapter records with interface index,
 * name, MTU and hardware address. The getifaddrs list is walked twice: first for the link-layer
 * entries that give each interface's hardware address, then for one record per address of the
 * wanted family.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace platform {

namespace {

struct LinkFacts {
    uint32_t mtu = 0;
    uint8_t hardware[6] = {};
};

// Asks the kernel for the MTU through an ioctl on the probe socket. Returns 0 when the probe could
// not be made, the ioctl fails or the value is not positive. The zeroed request keeps the copied
// name NUL-terminated.
uint32_t interfaceMtu(int probe, const char* name) {
    if (probe < 0) return 0;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(probe, SIOCGIFMTU, &request) != 0) return 0;
    return request.ifr_mtu > 0 ? static_cast<uint32_t>(request.ifr_mtu) : 0;
}

} // namespace

bool listAdapterAddresses(AddressFamily family, std::vector<AdapterAddress>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;

    // The hardware addresses come from the link-layer entries of the list.
    std::map<std::string, LinkFacts> links;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        if (entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        LinkFacts& facts = links[entry->ifa_name];
        // At most 6 bytes are copied: a longer address is cut, and a shorter one leaves the rest
        // zero.
        size_t n = link->sll_halen < 6 ? link->sll_halen : 6;
        std::memcpy(facts.hardware, link->sll_addr, n);
    }

    // A failed probe socket does not fail the listing; every MTU then reads 0.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::map<std::string, uint32_t> mtus;
    const int wanted = family == AddressFamily::V6 ? AF_INET6 : AF_INET;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        if (entry->ifa_addr->sa_family != wanted) continue;
        AdapterAddress record;
        if (wanted == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::memcpy(record.bytes, &a->sin6_addr, 16);
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::memcpy(record.bytes, &a->sin_addr, 4);
        }
        record.interfaceIndex = if_nametoindex(entry->ifa_name);
        record.friendlyName = entry->ifa_name;
        record.description = entry->ifa_name;
        record.adapterName = entry->ifa_name;
        // One interface may carry several addresses. The cache asks once per name, so eth0 with
        // three IPv6 addresses needs one ioctl.
        auto mtu = mtus.find(entry->ifa_name);
        if (mtu == mtus.end())
            mtu = mtus.emplace(entry->ifa_name, interfaceMtu(probe, entry->ifa_name)).first;
        record.mtu = mtu->second;
        auto link = links.find(entry->ifa_name);
        // An interface with no link-layer entry keeps the record's default hardware address.
        if (link != links.end()) std::memcpy(record.hardwareAddress, link->second.hardware, 6);
        out.push_back(std::move(record));
    }
    if (probe >= 0) close(probe);
    freeifaddrs(list);
    return true;
}

} // namespace platform
