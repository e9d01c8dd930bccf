/*
 * Each registry change the layer makes is the system's plain call, with nothing added; a test
 * program links doubles of these in their place.
 */
#include "RegistryWrites.h"

namespace platform::win32 {

LSTATUS createRegistryKey(HKEY root, const std::wstring& path, REGSAM access, HKEY* handle) {
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, handle,
                           nullptr);
}

LSTATUS setRegistryString(HKEY key, const std::wstring& name, const std::wstring& text) {
    // The size counts the terminating NUL that REG_SZ data stores: "abc" gives (3 + 1) * 2 = 8
    // bytes.
    return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS deleteRegistryValue(HKEY key, const std::wstring& name) {
    return RegDeleteValueW(key, name.c_str());
}

LSTATUS deleteRegistryKey(HKEY parent, const std::wstring& name, REGSAM view) {
    return RegDeleteKeyExW(parent, name.c_str(), view, 0);
}

} // namespace platform::win32
