// Loading modules (shared libraries) at run time and finding the paths of the
// running program and of a loaded module.
#pragma once

#include <string>

// Marks a function that a module exports to the programs that load it.
#ifdef _WIN32
#define QV_EXPORT __declspec(dllexport)
#else
#define QV_EXPORT __attribute__((visibility("default")))
#endif

namespace platform {

// The separator of folders in a path on this platform.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// An opaque handle of a loaded module; null when loading failed.
using ModuleHandle = void*;

// The file-name suffix of a loadable module on this platform (".so", ".dll" on Windows).
const char* moduleSuffix();

// Loads the module at path with all symbols resolved at once. A module is never
// unloaded: it stays in the process until the process ends.
ModuleHandle loadModule(const std::string& path);

// The address of an exported symbol of a loaded module, or null.
void* moduleSymbol(ModuleHandle module, const char* name);

// The text of the last loading or lookup error of this thread, for log lines.
std::string moduleError();

// Whether a loaded module is one of Wine's built-in modules: Wine's own
// stand-in for a Windows library, which may export entry points that are
// unimplemented stubs (calling one ends the process). Wine marks each such
// module with its signature right after the DOS header of the image, the mark
// its loader tells built-in from native modules by. False for a native
// module, on Windows itself, and outside the Windows build.
bool moduleIsWineBuiltin(ModuleHandle module);

// The full path of the running program's executable; empty when it is unknown.
std::string executablePath();

// The full path of the module (program or shared library) that contains the
// given address, e.g. a function of the caller; empty when it is unknown.
std::string modulePathOf(const void* address);

} // namespace platform
