#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace platform {

const char* moduleSuffix() {
    return ".so";
}

ModuleHandle loadModule(const std::string& path) {
    // RTLD_LOCAL keeps the module's own symbols out of the global scope, so two
    // modules that export the same entry point do not see each other's.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* moduleSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    return dlsym(module, name);
}

bool moduleIsWineBuiltin(ModuleHandle) {
    return false;
}

std::string moduleError() {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string();
}

std::string executablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= 65536) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

std::string modulePathOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return std::string();
    // The main program's own entry carries no name (or the name it was started by).
    if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return executablePath();
    if (info.dli_fname[0] == '/') return std::string(info.dli_fname);
    // A name relative to the start folder (the main program started by a
    // relative path): make it absolute.
    char* resolved = realpath(info.dli_fname, nullptr);
    if (resolved == nullptr) return std::string();
    std::string result(resolved);
    free(resolved);
    return result;
}

} // namespace platform
