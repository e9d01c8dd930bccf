#pragma once
// Finding the module (shared library) in a folder that exports a given entry
// point, the way the programs that bind the driver at run time do: every file
// with this platform's module suffix (exact case) is loaded in name order until
// one has the export. Modules are never unloaded, also those without it.

#include <string>
#include <vector>

struct ModuleExport {
    // The exported entry point; null when no module had it.
    void* symbol = nullptr;
    // The path of the module it came from.
    std::string path;
};

// The module files of folder (a path ending in the separator, or empty for the
// working folder) in name order. With recursive set the folders below it are
// listed too, each at its place in the name order; folders that cannot be read
// are skipped and links to folders are not followed.
std::vector<std::string> listModuleFiles(const std::string& folder, bool recursive);

// Loads the listed modules one by one until one exports name.
ModuleExport findModuleExport(const std::string& folder, const char* name, bool recursive);
