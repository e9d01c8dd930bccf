// The host's side of object creation on Windows: the system's CoCreateInstance.

#include "platform/com.h"

#include "ComCreate.h"

#include <filesystem>
#include <system_error>

namespace platform {

bool pathIsCaseSensitive(const std::string& path) {
    std::string swapped(path);
    bool letters = false;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            letters = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            letters = true;
        }
    }
    if (!letters) return true;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path original(reinterpret_cast<const char8_t*>(path.c_str()));
    const fs::path other(reinterpret_cast<const char8_t*>(swapped.c_str()));
    const bool same = fs::equivalent(original, other, error);
    return error || !same;
}

HRESULT comCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return win32::createInProcessObject(&clsid, outer, &iid, object);
}

} // namespace platform
