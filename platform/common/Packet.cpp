/*
 * Loads the packet capture library. A path stored by setPacketLibraryPath takes priority;
 * otherwise the library name is tried in this module's own folder first, then by bare name, so the
 * system's search applies. A mutex guards the stored path, since one thread may set it while
 * another loads.
 */
#include "platform/packet.h"

#include <mutex>

namespace platform {

namespace {

std::mutex& pathLock() {
    static std::mutex lock;
    return lock;
}

std::string& overridePath() {
    static std::string path;
    return path;
}

// A function of this module, so that its folder can be found.
void anchor() {}

} // namespace

std::string packetLibraryName() {
    return std::string("wpcap") + moduleSuffix();
}

void setPacketLibraryPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(pathLock());
    overridePath() = path;
}

ModuleHandle loadPacketLibrary() {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(pathLock());
        path = overridePath();
    }
    if (!path.empty()) return loadModule(path);
    const std::string name = packetLibraryName();
    std::string self = modulePathOf(reinterpret_cast<const void*>(&anchor));
    // With no separator in the module path, the folder attempt is skipped.
    size_t slash = self.rfind(kPathSeparator);
    if (slash != std::string::npos) {
        if (ModuleHandle module = loadModule(self.substr(0, slash + 1) + name)) return module;
    }
    return loadModule(name);
}

} // namespace platform
