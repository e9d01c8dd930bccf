/*
 * Registers the driver in the registry as an in-process class and as an entry of the ASIO driver
 * list, and removes both again. registerModuleAt and unregisterModuleAt first check, via
 * findModule, that the module holding a given address carries the driver's file name.
 * registerServer keeps an existing class entry that already names this module and otherwise
 * deletes and rewrites it, while the driver-list entry is always deleted and written anew. Whole
 * keys are removed through collectTree, which orders every key after its subkeys, and each failing
 * registry step is logged and returned as an HRESULT.
 */
#include "driver/AsioRegistration.h"

#include "driver/AsioQuorvelFactory.h"
#include "driver/asio_quorvel_find.h"
#include "platform/module.h"
#include "vorpa/LogLine.h"

#include <vector>

namespace QUORVEL {
namespace {

using platform::RegKey;
using platform::RegRoot;
namespace reg = platform::reg;

constexpr char kClassesKey[] = "CLSID";
constexpr char kServerKey[] = "InprocServer32";
constexpr char kDriverListKey[] = "SOFTWARE\\ASIO";

std::string joinKey(const std::string& a, const std::string& b) {
    return a + "\\" + b;
}

std::string lowerCased(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Collects key and every key below it, each after all of its subkeys.
int32_t collectTree(RegRoot root, const std::string& key, std::vector<std::string>& order) {
    RegKey handle;
    int32_t result = platform::regOpenKey(root, key, handle);
    if (result != reg::Ok) return result;
    std::string name;
    for (uint32_t index = 0;; ++index) {
        result = platform::regEnumKey(handle, index, name);
        if (result == reg::NoMoreItems) break;
        if (result != reg::Ok) return result;
        result = collectTree(root, joinKey(key, name), order);
        if (result != reg::Ok) return result;
    }
    platform::regCloseKey(handle);
    order.push_back(key);
    return reg::Ok;
}

// Logs the failed step with the key and the registry code, then returns that code wrapped as an
// HRESULT for the self-registration callers.
HRESULT failed(const char* step, const std::string& key, int32_t code) {
    LogLine(3) << "registry " << step << " failed: " << key << " error " << code;
    return HRESULT_FROM_WIN32(code);
}

} // namespace

// The file name depends on pointer size, so the 32-bit and 64-bit builds each register their own
// module; findModule compares it with the tail of the loaded module's path.
std::string AsioRegistration::moduleFileName() {
    return std::string(sizeof(void*) == 4 ? "asio_plavenor_w32" : "asio_plavenor_x64") +
           platform::moduleSuffix();
}

bool AsioRegistration::regKeyExists(RegRoot root, const std::string& key) {
    RegKey handle;
    return platform::regOpenKey(root, key, handle) == reg::Ok;
}

// An existing key counts as success. When the parent is missing, the parent path is created from
// the root before the child is created under it.
int32_t AsioRegistration::regCreateKey(RegRoot root, const std::string& parent, const std::string& name) {
    RegKey handle;
    if (platform::regOpenKey(root, joinKey(parent, name), handle) == reg::Ok) return reg::Ok;
    RegKey parentKey;
    int32_t result = platform::regOpenKey(root, parent, parentKey);
    if (result == reg::NotFound) {
        // The store starts empty, without the system's standing keys (CLSID,
        // SOFTWARE): make the parent first.
        RegKey rootKey;
        result = platform::regOpenKey(root, "", rootKey);
        if (result == reg::Ok) result = platform::regCreateKey(rootKey, parent, parentKey);
    }
    if (result != reg::Ok) return result;
    return platform::regCreateKey(parentKey, name, handle);
}

int32_t AsioRegistration::regSetString(RegRoot root, const std::string& key, const std::string& valueName,
                                       const std::string& value) {
    RegKey handle;
    int32_t result = platform::regOpenKey(root, key, handle);
    if (result != reg::Ok) return result;
    return platform::regSetString(handle, valueName, value);
}

// The value is cleared first, so any failed open or read leaves it empty; only the unnamed default
// value of a ClassesRoot key is read.
int32_t AsioRegistration::regReadDefault(const std::string& key, std::string& value) {
    value.clear();
    RegKey handle;
    int32_t result = platform::regOpenKey(RegRoot::ClassesRoot, key, handle);
    if (result != reg::Ok) return result;
    return platform::regQueryString(handle, "", value);
}

// Keys are deleted in collectTree's order, children before parents. When a path has no backslash,
// sep is npos and sep + 1 wraps to 0, so the parent is the root and the whole path is the name.
int32_t AsioRegistration::regDeleteTree(RegRoot root, const std::string& key) {
    std::vector<std::string> order;
    int32_t result = collectTree(root, key, order);
    if (result != reg::Ok) return result;
    for (const std::string& path : order) {
        size_t sep = path.rfind('\\');
        RegKey parent;
        result = platform::regOpenKey(root, sep == std::string::npos ? std::string() : path.substr(0, sep),
                                      parent);
        if (result == reg::Ok) result = platform::regDeleteKey(parent, path.substr(sep + 1));
        if (result != reg::Ok) return result;
    }
    return reg::Ok;
}

// An empty path fails with SELFREG_E_CLASS before anything is written.
HRESULT AsioRegistration::registerServer(const std::string& modulePath, bool foldCase) {
    if (modulePath.empty()) return SELFREG_E_CLASS;
    const std::string classId = platform::guidToString(CLSID_AsioQuorvel);
    const std::string path = foldCase ? lowerCased(modulePath) : modulePath;
    const std::string driverName = BuildIdentity::displayName;
    const std::string classKey = joinKey(kClassesKey, classId);
    const std::string serverKey = joinKey(classKey, kServerKey);
    int32_t result;

    // The class entry: kept when it already names this module.
    bool writeClass = true;
    // With foldCase both the stored path and the new path are lower-cased, so paths differing only
    // in letter case count as the same module and the class entry is left untouched.
    if (regKeyExists(RegRoot::ClassesRoot, classKey)) {
        std::string stored;
        if (regReadDefault(serverKey, stored) == reg::Ok &&
            (foldCase ? lowerCased(stored) : stored) == path) {
            writeClass = false;
        } else if ((result = regDeleteTree(RegRoot::ClassesRoot, classKey)) != reg::Ok) {
            return failed("delete", classKey, result);
        }
    }
    if (writeClass) {
        if ((result = regCreateKey(RegRoot::ClassesRoot, kClassesKey, classId)) != reg::Ok)
            return failed("create", classKey, result);
        if ((result = regSetString(RegRoot::ClassesRoot, classKey, "", driverName)) != reg::Ok)
            return failed("set", classKey, result);
        if ((result = regCreateKey(RegRoot::ClassesRoot, classKey, kServerKey)) != reg::Ok)
            return failed("create", serverKey, result);
        if ((result = regSetString(RegRoot::ClassesRoot, serverKey, "", path)) != reg::Ok)
            return failed("set", serverKey, result);
        if ((result = regSetString(RegRoot::ClassesRoot, serverKey, "ThreadingModel", "Apartment")) !=
            reg::Ok)
            return failed("set", serverKey, result);
    }

    // The driver entry: always written anew.
    const std::string driverKey = joinKey(kDriverListKey, driverName);
    // A present driver key is deleted whole, so no stale value from an earlier registration
    // survives; a missing list key is created as SOFTWARE\ASIO first.
    if (regKeyExists(RegRoot::LocalMachine, kDriverListKey)) {
        if (regKeyExists(RegRoot::LocalMachine, driverKey) &&
            (result = regDeleteTree(RegRoot::LocalMachine, driverKey)) != reg::Ok)
            return failed("delete", driverKey, result);
    } else if ((result = regCreateKey(RegRoot::LocalMachine, "SOFTWARE", "ASIO")) != reg::Ok) {
        return failed("create", kDriverListKey, result);
    }
    if ((result = regCreateKey(RegRoot::LocalMachine, kDriverListKey, driverName)) != reg::Ok)
        return failed("create", driverKey, result);
    if ((result = regSetString(RegRoot::LocalMachine, driverKey, "CLSID", classId)) != reg::Ok)
        return failed("set", driverKey, result);
    if ((result = regSetString(RegRoot::LocalMachine, driverKey, "Description", driverName)) != reg::Ok)
        return failed("set", driverKey, result);
    return S_OK;
}

// Keys that do not exist are skipped, so unregistering twice still returns S_OK.
HRESULT AsioRegistration::unregisterServer() {
    const std::string classKey = joinKey(kClassesKey, platform::guidToString(CLSID_AsioQuorvel));
    const std::string driverKey = joinKey(kDriverListKey, BuildIdentity::displayName);
    int32_t result;
    if (regKeyExists(RegRoot::ClassesRoot, classKey) &&
        (result = regDeleteTree(RegRoot::ClassesRoot, classKey)) != reg::Ok)
        return failed("delete", classKey, result);
    if (regKeyExists(RegRoot::LocalMachine, driverKey) &&
        (result = regDeleteTree(RegRoot::LocalMachine, driverKey)) != reg::Ok)
        return failed("delete", driverKey, result);
    return S_OK;
}

namespace {

// The module's own path, when it carries the driver's file name.
bool findModule(const void* address, std::string& path) {
    // The path must end in a separator followed by the exact file name, so a file whose name
    // merely ends with it is rejected; the size test keeps the separator index inside the string.
    path = platform::modulePathOf(address);
    const std::string name = AsioRegistration::moduleFileName();
    if (path.size() <= name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0 ||
        path[path.size() - name.size() - 1] != platform::kPathSeparator) {
        LogLine(3) << "registration: module " << name << " not found (" << path << ")";
        return false;
    }
    return true;
}

} // namespace

HRESULT AsioRegistration::registerModuleAt(const void* addressInModule) {
    std::string path;
    if (!findModule(addressInModule, path)) return SELFREG_E_CLASS;
    // Case folding is used exactly when the platform reports the path as not case sensitive.
    return registerServer(path, !platform::pathIsCaseSensitive(path));
}

HRESULT AsioRegistration::unregisterModuleAt(const void* addressInModule) {
    std::string path;
    // The path only confirms the module; the keys removed come from the class id and display name,
    // not from the path.
    if (!findModule(addressInModule, path)) return SELFREG_E_CLASS;
    return unregisterServer();
}

} // namespace QUORVEL
