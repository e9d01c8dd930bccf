#pragma once
// The registry layer's changes of the system registry, each the system's own
// call. They live in an object file of their own (RegistryWrites.cpp) so that
// a test program can link doubles of them in their place (platform/testing)
// and the layer itself carries no switch.

#include <windows.h>

#include <string>

namespace platform::win32 {

// Creates (or opens) root\path in the view that access names; *handle is to be closed.
LSTATUS createRegistryKey(HKEY root, const std::wstring& path, REGSAM access, HKEY* handle);
// Sets the string value name of an open key.
LSTATUS setRegistryString(HKEY key, const std::wstring& name, const std::wstring& text);
LSTATUS deleteRegistryValue(HKEY key, const std::wstring& name);
// Deletes the subkey name of an open key in the given view.
LSTATUS deleteRegistryKey(HKEY parent, const std::wstring& name, REGSAM view);

} // namespace platform::win32
