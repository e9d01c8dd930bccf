// Registration of the driver as an in-process COM class (classes root,
// CLSID\{class id}) and in the list of ASIO drivers that hosts read (local
// machine, SOFTWARE\ASIO\<driver name>), and its removal.
#pragma once

#include "platform/com.h"
#include "platform/registry.h"

#include <string>

namespace QUORVEL {

class AsioRegistration {
  public:
    // The module's file name on this platform: "asio_plavenor_x64.so", or
    // "asio_plavenor_w32.so" in the 32-bit build.
    static std::string moduleFileName();

    // What the module's DllRegisterServer and DllUnregisterServer do: find the
    // module that holds the address; it must carry moduleFileName(). Where its
    // file system folds case the path is registered lower-cased, elsewhere as it is.
    // SELFREG_E_CLASS when the module or its path cannot be found.
    static HRESULT registerModuleAt(const void* addressInModule);
    static HRESULT unregisterModuleAt(const void* addressInModule);

    // Writes the class entry (kept when it already names this path) and the
    // driver entry (always written anew). S_OK, or the failed registry call's
    // code as a result (HRESULT_FROM_WIN32); the first failure ends the work.
    // foldCase: compare and store the path lower-cased.
    static HRESULT registerServer(const std::string& modulePath, bool foldCase);
    // Deletes both entries where they exist. S_OK also when nothing was
    // registered; a delete that fails gives its code as a result.
    static HRESULT unregisterServer();

    // Registry helpers; each returns a platform::reg code.
    // Creates parent\name under root when missing: opens the full path, and
    // when that fails opens the parent (made first when missing) and creates
    // the name under it.
    static int32_t regCreateKey(platform::RegRoot root, const std::string& parent, const std::string& name);
    static int32_t regSetString(platform::RegRoot root, const std::string& key, const std::string& valueName,
                                const std::string& value);
    // The default value of a key under the classes root.
    static int32_t regReadDefault(const std::string& key, std::string& value);
    // Deletes the key with everything below it, subkeys before their parents.
    static int32_t regDeleteTree(platform::RegRoot root, const std::string& key);
    static bool regKeyExists(platform::RegRoot root, const std::string& key);
};

} // namespace QUORVEL
