// The adapter list from IP Helper's GetAdaptersAddresses: one record per
// unicast address, with the adapter's friendly name, description, identifier,
// interface index of the family, MTU and hardware address.

#include "platform/adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include "Wide.h"

#include <cstring>
#include <vector>

namespace platform {

bool listAdapterAddresses(AddressFamily family, std::vector<AdapterAddress>& out) {
    out.clear();
    const ULONG wanted = family == AddressFamily::V6 ? AF_INET6 : AF_INET;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The size the call asks for can grow between two calls: try a few times.
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        result = GetAdaptersAddresses(wanted, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
    }
    if (result == ERROR_NO_DATA) return true;
    if (result != NO_ERROR) return false;

    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (IP_ADAPTER_UNICAST_ADDRESS* a = adapter->FirstUnicastAddress; a != nullptr; a = a->Next) {
            const sockaddr* address = a->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != static_cast<int>(wanted)) continue;
            AdapterAddress record;
            if (wanted == AF_INET6) {
                std::memcpy(record.bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
                // Since Vista the two indices are the interface's one index; Wine
                // leaves the IPv6 one 0, so the interface's own stands in then.
                record.interfaceIndex = adapter->Ipv6IfIndex != 0 ? adapter->Ipv6IfIndex : adapter->IfIndex;
            } else {
                std::memcpy(record.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
                record.interfaceIndex = adapter->IfIndex;
            }
            record.friendlyName = win32::utf8(adapter->FriendlyName);
            record.description = win32::utf8(adapter->Description);
            record.adapterName = adapter->AdapterName != nullptr ? adapter->AdapterName : "";
            record.mtu = adapter->Mtu;
            const size_t n = adapter->PhysicalAddressLength < 6 ? adapter->PhysicalAddressLength : 6;
            std::memcpy(record.hardwareAddress, adapter->PhysicalAddress, n);
            out.push_back(std::move(record));
        }
    }
    return true;
}

} // namespace platform
