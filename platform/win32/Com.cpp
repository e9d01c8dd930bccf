// The host's side of object creation on Windows: the system's CoCreateInstance.

#include "platform/com.h"

#include "ComCreate.h"
#include "common/ComPaths.h"

#include <filesystem>
#include <system_error>

namespace platform {

// Both strings are read as UTF-8, and equivalent asks the file system whether they name one file;
// any error, such as a missing path, answers false.
bool pathsNameOneFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path first(reinterpret_cast<const char8_t*>(a.c_str()));
    const fs::path second(reinterpret_cast<const char8_t*>(b.c_str()));
    const bool same = fs::equivalent(first, second, error);
    return !error && same;
}

HRESULT comCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return win32::createInProcessObject(&clsid, outer, &iid, object);
}

} // namespace platform
