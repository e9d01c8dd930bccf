#include "quorvel/message/FileRoutines.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace QUORVEL {

namespace {

// The number of UTF-16 units the UTF-8 text converts to (a four-byte sequence
// gives a surrogate pair; a stray byte gives one replacement unit).
size_t utf16Units(const std::string& text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue; // continuation byte
        units += (c >= 0xF0 && c <= 0xF7) ? 2 : 1;
    }
    return units;
}

// A path the routines may open: not empty, no embedded zero (it would name a
// different file), and short enough for the wide-character buffer.
bool usablePath(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos && utf16Units(path) <= kMaxPathUnits;
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

} // namespace

bool readFile(VORPA::ByteBuffer& buffer, const std::string& path) {
    if (!usablePath(path)) return false;
    // A folder opens for reading here but reports a nonsense size; it is no file.
    if (isFolder(path)) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        return false;
    }
    const auto end = std::ftell(file);
    if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return false;
    }
    const size_t size = static_cast<size_t>(end);
    buffer.setSize(size);
    if (size > 0 && std::fread(buffer.data(), 1, size, file) != size) {
        std::fclose(file);
        return false;
    }
    std::fclose(file);
    return true;
}

bool writeFile(const VORPA::ByteBuffer& buffer, const std::string& path) {
    if (!usablePath(path)) return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const size_t size = buffer.size();
    bool ok = size == 0 || std::fwrite(buffer.data(), 1, size, file) == size;
    // The close flushes the last bytes: a failure there is a failed write too.
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

bool removeFile(const std::string& path) {
    // Only files are deleted, never a folder.
    if (!usablePath(path) || isFolder(path)) return false;
    return std::remove(path.c_str()) == 0;
}

void dumpToFile(VORPA::BufferCS_const view, const std::string& path) {
    const std::string name = path.empty() ? std::string("dump") : path;
    if (!usablePath(name)) return;
    std::ofstream out(name, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) return;
    if (view.length != 0)
        out.write(reinterpret_cast<const char*>(view.data), static_cast<std::streamsize>(view.length));
}

} // namespace QUORVEL
