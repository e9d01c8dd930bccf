// Replacing a file's contents so that a reader sees either the old or the new
// file whole, never a part.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes the bytes to a temporary file in the target's folder, flushes it to
// the disk, and renames it over the target. Returns false (and leaves an
// existing target untouched, with no temporary file left behind) when any
// step fails: create, write, sync, close or rename; why, when given, then
// holds the system's text of the reason.
bool replaceFileContents(const std::string& path, const void* data, std::size_t size,
                         std::string* why = nullptr);

// The same for a file that only its owner may read: the new file has access
// for its owner only (0600), whatever mode the old one had.
bool replacePrivateFileContents(const std::string& path, const void* data, std::size_t size);

} // namespace platform
