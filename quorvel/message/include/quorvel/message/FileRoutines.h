#pragma once
// Whole-file reading, writing and removal for UTF-8 paths, and a debug dump of
// bytes to a file. Failures are reported only through the bool result.

#include "vorpa/ByteBuffer.h"

#include <cstddef>
#include <string>

namespace QUORVEL {

// The longest path, in UTF-16 units, that the file routines accept (a buffer of
// 260 wide characters with its terminating zero); longer paths fail to open.
inline constexpr size_t kMaxPathUnits = 259;

// Reads the whole file into the buffer (set to exactly the file's size). False,
// with the buffer untouched, when the file cannot be opened or sized; false when
// fewer bytes than the size could be read. An empty file gives an empty buffer.
bool readFile(VORPA::ByteBuffer& buffer, const std::string& path);
// Creates or truncates the file and writes the bytes in use. True only when the
// file opened, every byte was written and the file closed without error.
bool writeFile(const VORPA::ByteBuffer& buffer, const std::string& path);
// Deletes the file; true when the deletion succeeded.
bool removeFile(const std::string& path);
// Writes the bytes to the file (truncating), or to "dump" in the current folder
// when the path is empty. Nothing is reported.
void dumpToFile(VORPA::BufferCS_const view, const std::string& path);

} // namespace QUORVEL
