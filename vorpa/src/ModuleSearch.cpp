/*
 * Lists the module files under a folder, optionally through its subfolders, and finds the first
 * one that exports a named symbol. walk gathers one folder's matching files and subfolders, sorts
 * them by name and recurses in that order, so a file inside folder a is listed before a file named
 * b. findModuleExport loads each listed path in that order and stops at the first hit.
 */
#include "vorpa/ModuleSearch.h"

#include "platform/module.h"
#include "vorpa/PathUtil.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// One folder's entries in name order, files and folders alike; a folder is
// walked where its name falls.
void walk(const std::string& prefix, const fs::path& listed, bool recursive, std::vector<std::string>& out) {
    struct Item {
        std::string name;
        bool folder;
    };
    std::vector<Item> items;
    std::error_code error;
    fs::directory_iterator it(listed, error);
    if (error) return; // an unreadable folder is skipped
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        // An error while iterating ends this folder but keeps the entries already gathered.
        if (error) break;
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        // symlink_status is used so a link to a folder is not walked as a folder.
        const fs::file_status own = entry.symlink_status(statusError);
        if (statusError) continue;
        const std::string name = entry.path().filename().string();
        if (fs::is_directory(own)) {
            if (recursive) items.push_back({name, true});
        } else if (entry.path().extension().string() == platform::moduleSuffix()) {
            items.push_back({name, false});
        }
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    for (const Item& item : items) {
        if (item.folder)
            walk(prefix + item.name + pathSeparator(), listed / item.name, recursive, out);
        else
            out.push_back(prefix + item.name);
    }
}

} // namespace

std::vector<std::string> listModuleFiles(const std::string& folder, bool recursive) {
    std::vector<std::string> out;
    // A name with a separator keeps the loader from searching the library path.
    const std::string prefix =
        folder.empty() ? std::string(".") + pathSeparator() : withTrailingBackslash(folder);
    walk(prefix, fs::path(prefix), recursive, out);
    return out;
}

ModuleExport findModuleExport(const std::string& folder, const char* name, bool recursive) {
    for (const std::string& path : listModuleFiles(folder, recursive)) {
        platform::ModuleHandle module = platform::loadModule(path);
        // A file that fails to load is skipped and the search goes on.
        if (module == nullptr) continue;
        void* symbol = platform::moduleSymbol(module, name);
        if (symbol != nullptr) return {symbol, path};
    }
    // An empty ModuleExport means no listed module had the symbol.
    return {};
}
