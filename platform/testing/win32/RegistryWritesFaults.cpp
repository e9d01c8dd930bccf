// The doubles of the Windows registry layer's changes (win32/RegistryWrites.h).
// A test program links this object, so the linker takes these functions and
// never the library's: each change fails as the test asked, or is the system's
// own call as in the library.

#include "platform/registry.h"
#include "platform/testing/faults.h"
#include "win32/RegistryWrites.h"

#include <atomic>

namespace {

std::atomic<int32_t> g_writesBeforeFailure{-1};

// True when this write may go ahead; false once the test's count ran out.
bool writeAllowed() {
    int32_t left = g_writesBeforeFailure.load();
    while (left > 0 && !g_writesBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
}

} // namespace

namespace platform {

LSTATUS win32::createRegistryKey(HKEY root, const std::wstring& path, REGSAM access, HKEY* handle) {
    if (!writeAllowed()) return reg::WriteFault;
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, handle,
                           nullptr);
}

LSTATUS win32::setRegistryString(HKEY key, const std::wstring& name, const std::wstring& text) {
    if (!writeAllowed()) return reg::WriteFault;
    return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS win32::deleteRegistryValue(HKEY key, const std::wstring& name) {
    if (!writeAllowed()) return reg::WriteFault;
    return RegDeleteValueW(key, name.c_str());
}

LSTATUS win32::deleteRegistryKey(HKEY parent, const std::wstring& name, REGSAM view) {
    if (!writeAllowed()) return reg::WriteFault;
    return RegDeleteKeyExW(parent, name.c_str(), view, 0);
}

void testing::injectRegistryWriteFailure(int32_t writesBefore) {
    g_writesBeforeFailure.store(writesBefore < 0 ? -1 : writesBefore);
}

} // namespace platform
