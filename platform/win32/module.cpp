// Loading modules with LoadLibraryW and GetProcAddress, and the paths of the
// program and of a loaded module from GetModuleFileNameW.

#include "platform/module.h"

#include "Wide.h"

#include <cstring>

namespace platform {
namespace {

thread_local DWORD t_lastError = 0;

std::string moduleFileName(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::string();
        if (n < buffer.size()) return win32::utf8(buffer.data(), n);
        if (buffer.size() >= 32768) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

const char* moduleSuffix() {
    return ".dll";
}

ModuleHandle loadModule(const std::string& path) {
    // A module that does not load shows no error box of its own.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryW(win32::wide(path).c_str());
    if (module == nullptr) t_lastError = GetLastError();
    SetErrorMode(oldMode);
    return reinterpret_cast<ModuleHandle>(module);
}

void* moduleSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    FARPROC symbol = GetProcAddress(static_cast<HMODULE>(module), name);
    if (symbol == nullptr) t_lastError = GetLastError();
    return reinterpret_cast<void*>(symbol);
}

std::string moduleError() {
    if (t_lastError == 0) return std::string();
    const std::string text = win32::errorText(t_lastError);
    t_lastError = 0;
    return text;
}

bool moduleIsWineBuiltin(ModuleHandle module) {
    static const char kSignature[] = "Wine builtin DLL";
    if (module == nullptr) return false;
    // A module's handle is its base address: the image's headers as mapped.
    const auto* dos = static_cast<const IMAGE_DOS_HEADER*>(module);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    // The mark fills the room between the DOS header and the NT headers.
    if (dos->e_lfanew < static_cast<LONG>(sizeof(IMAGE_DOS_HEADER) + sizeof kSignature)) return false;
    return std::memcmp(dos + 1, kSignature, sizeof kSignature) == 0;
}

std::string executablePath() {
    return moduleFileName(nullptr);
}

std::string modulePathOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return std::string();
    return moduleFileName(module);
}

} // namespace platform
