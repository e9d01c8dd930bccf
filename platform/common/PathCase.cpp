// Whether the file system that holds a path tells names apart by case: the
// path with the case of every letter swapped names another file, or none. The
// same on every system; only the way a path's bytes become a path differs.

#include "platform/com.h"

#include <filesystem>
#include <system_error>

namespace platform {

namespace {

std::filesystem::path pathOf(const std::string& bytes) {
#if defined(_WIN32)
    // The layer's paths are UTF-8; Windows takes them as such.
    return std::filesystem::path(reinterpret_cast<const char8_t*>(bytes.c_str()));
#else
    // A POSIX path is its bytes, whatever their encoding.
    return std::filesystem::path(bytes);
#endif
}

} // namespace

bool pathIsCaseSensitive(const std::string& path) {
    std::string swapped(path);
    bool letters = false;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            letters = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            letters = true;
        }
    }
    if (!letters) return true;
    // A name that cannot be compared (missing, unreadable) is taken as case-sensitive.
    std::error_code error;
    const bool same = std::filesystem::equivalent(pathOf(path), pathOf(swapped), error);
    return error || !same;
}

} // namespace platform
