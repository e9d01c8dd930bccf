/*
 * Small helpers for paths written with the platform separator, where a trailing separator marks a
 * folder. directoryOf, toParentDirectory and parentOfDirectory move up one level at a time, and
 * findUpward combines them with existsAs to search a folder and each of its parents for a name.
 */
#include "vorpa/PathUtil.h"

#include "platform/module.h"

#include <filesystem>
#include <system_error>

namespace {

constexpr char kSep = platform::kPathSeparator;

} // namespace

char pathSeparator() {
    return kSep;
}

std::string directoryOf(std::string_view text) {
    size_t last = text.rfind(kSep);
    if (last == std::string_view::npos) return std::string();
    // The separator is kept: a/b/c gives a/b/, and text without one gives an empty string.
    return std::string(text.substr(0, last + 1));
}

bool toParentDirectory(std::string& path) {
    // Fails on folder paths and on an empty path, which endsWithBackslash counts as a folder.
    if (endsWithBackslash(path)) return false;
    std::string folder = directoryOf(path);
    if (folder.empty()) return false;
    path = std::move(folder);
    return true;
}

bool parentOfDirectory(std::string& path) {
    if (path.empty() || path.back() != kSep) return false;
    // Drops the trailing separator first: a/b/ gives a/, while a/ and the root alone fail.
    std::string folder = directoryOf(std::string_view(path).substr(0, path.size() - 1));
    if (folder.empty()) return false;
    path = std::move(folder);
    return true;
}

bool endsWithBackslash(std::string_view path) {
    // An empty path counts as ending in a separator.
    return path.empty() || path.back() == kSep;
}

std::string withTrailingBackslash(std::string_view path) {
    if (path.empty()) return std::string(".") + kSep;
    std::string result(path);
    if (result.back() != kSep) result += kSep;
    return result;
}

bool existsAs(std::string_view path, bool folder) {
    if (path.empty()) return false;
    if (folder && path.back() == kSep) path.remove_suffix(1);
    if (path.empty()) path = std::string_view(&kSep, 1); // the root folder itself
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), error);
    if (error || !std::filesystem::exists(status)) return false;
    // A file asked for as a folder, or a folder asked for as a file, gives false.
    return std::filesystem::is_directory(status) == folder;
}

bool pathExists(std::string_view path) {
    if (path.empty()) return false;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::path(path), error)) return true;
    // A lone separator is the root and is not retried.
    if (path.back() != kSep || path.size() == 1) return false;
    path.remove_suffix(1);
    return std::filesystem::exists(std::filesystem::path(path), error);
}

bool findUpward(std::string& folder, std::string_view name) {
    // folder must be empty or end in a separator.
    if (!folder.empty() && folder.back() != kSep) return false;
    for (;;) {
        std::string candidate = folder;
        candidate += name;
        // A name ending in a separator is looked up as a folder.
        bool asFolder = !candidate.empty() && candidate.back() == kSep;
        if (existsAs(candidate, asFolder)) {
            folder = std::move(candidate);
            return true;
        }
        // An empty folder checks name once, relative to the working folder.
        if (folder.empty() || folder.back() != kSep) return false;
        // From /a/b/ with name x.ini this tries /a/b/x.ini, /a/x.ini and /x.ini, then fails; on
        // success folder holds the full path found.
        if (!parentOfDirectory(folder)) return false;
    }
}

std::string modulePathUtf8() {
    return platform::executablePath();
}

void exePath(std::string& out) {
    out = modulePathUtf8();
}

std::string modulePathOfAddress(const void* address) {
    return platform::modulePathOf(address);
}
