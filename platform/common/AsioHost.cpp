/*
 * Lists the ASIO drivers registered under the local-machine registry key and creates a driver
 * object from one entry. asioDriverList walks the subkeys in index order and keeps each one whose
 * CLSID value can be read. asioCreateDriver reads one named subkey the same way, parses its CLSID
 * text and asks the object model to create it, passing that class id as the interface id too.
 */
#include "platform/asio.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr char kDriverListKey[] = "SOFTWARE\\ASIO";

bool readDriverEntry(const RegKey& list, const std::string& name, AsioDriverEntry& entry) {
    RegKey key;
    if (regOpenKey(list, name, key) != reg::Ok) return false;
    entry = AsioDriverEntry();
    entry.name = name;
    // Only the CLSID decides success; a missing Description leaves that field as the reset above
    // left it.
    bool ok = regQueryString(key, "CLSID", entry.classIdText) == reg::Ok;
    regQueryString(key, "Description", entry.description);
    regCloseKey(key);
    return ok;
}

} // namespace

std::vector<AsioDriverEntry> asioDriverList() {
    std::vector<AsioDriverEntry> drivers;
    RegKey list;
    if (regOpenKey(RegRoot::LocalMachine, kDriverListKey, list) != reg::Ok) return drivers;
    std::string name;
    // Enumeration ends at the first index regEnumKey fails on; a subkey with no readable CLSID is
    // skipped without ending the list.
    for (uint32_t index = 0; regEnumKey(list, index, name) == reg::Ok; ++index) {
        AsioDriverEntry entry;
        if (readDriverEntry(list, name, entry)) drivers.push_back(entry);
    }
    regCloseKey(list);
    return drivers;
}

HRESULT asioCreateDriver(const std::string& driverName, IASIO** driver) {
    if (driver == nullptr) return E_POINTER;
    *driver = nullptr;
    RegKey list;
    if (driverName.empty() || regOpenKey(RegRoot::LocalMachine, kDriverListKey, list) != reg::Ok)
        return REGDB_E_CLASSNOTREG;
    AsioDriverEntry entry;
    bool found = readDriverEntry(list, driverName, entry);
    regCloseKey(list);
    CLSID clsid{};
    if (!found || !guidFromString(entry.classIdText, clsid)) return REGDB_E_CLASSNOTREG;
    return comCreateInstance(clsid, nullptr, clsid, reinterpret_cast<void**>(driver));
}

} // namespace platform
