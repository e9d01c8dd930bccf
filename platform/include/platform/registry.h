// A small file-backed stand-in for the system registry: the keys and string
// values that COM and ASIO registration write and that hosts read to find a
// driver. Two roots (classes root, local machine), key paths separated by "\",
// key and value names compared without regard to ASCII case (kept as written),
// and one view per bitness: a 32-bit process sees its own tree, as the 32-bit
// view on a 64-bit system does.
//
// Every operation reads the file afresh and every change writes it back at once
// (temporary file, sync, rename), under a lock file, so several processes see
// one consistent store. The file is the path in $QV_REGISTRY_FILE, else
// $XDG_DATA_HOME/quorvel/registry.txt, else $HOME/.local/share/quorvel/registry.txt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class RegRoot : uint8_t { ClassesRoot, LocalMachine };

// Native is the view of this process's bitness.
enum class RegView : uint8_t { Native, View32, View64 };

// Result codes: the system's error numbers for the same conditions.
namespace reg {
constexpr int32_t Ok = 0;
constexpr int32_t NotFound = 2;          // key or value missing
constexpr int32_t AccessDenied = 5;      // deleting a key that still has subkeys
constexpr int32_t WriteFault = 29;       // the store could not be written
constexpr int32_t InvalidParameter = 87; // empty name component, closed handle
constexpr int32_t NoMoreItems = 259;     // enumeration past the last subkey
constexpr int32_t BadDatabase = 1009;    // the file is not a store; it is never overwritten
constexpr int32_t KeyDeleted = 1018;     // the handle's key was deleted meanwhile
} // namespace reg

// An open key: its root, view and path. Closing only marks the handle closed.
struct RegKey {
    RegRoot root = RegRoot::ClassesRoot;
    RegView view = RegView::Native;
    std::string path; // empty for the root itself
    bool open = false;
};

// The path of the store's file, as chosen above; empty when none can be formed.
std::string registryFilePath();

// Opens root\path (path empty: the root). NotFound when the key does not exist.
int32_t regOpenKey(RegRoot root, const std::string& path, RegKey& key, RegView view = RegView::Native);
// Opens parent\name.
int32_t regOpenKey(const RegKey& parent, const std::string& name, RegKey& key);
// Opens parent\name, creating it and any missing keys on the way.
int32_t regCreateKey(const RegKey& parent, const std::string& name, RegKey& key);
void regCloseKey(RegKey& key);

// String values; the empty name is the key's default value.
int32_t regSetString(const RegKey& key, const std::string& name, const std::string& value);
int32_t regQueryString(const RegKey& key, const std::string& name, std::string& value);
int32_t regDeleteValue(const RegKey& key, const std::string& name);

// The name of the subkey at index (in the store's order, stable between changes);
// NoMoreItems past the last one.
int32_t regEnumKey(const RegKey& key, uint32_t index, std::string& name);
// The value names of a key, in the order they were first set.
int32_t regEnumValues(const RegKey& key, std::vector<std::string>& names);

// Deletes parent\name. The key must have no subkeys (AccessDenied otherwise).
int32_t regDeleteKey(const RegKey& parent, const std::string& name);

} // namespace platform
