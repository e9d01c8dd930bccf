#pragma once
// The registry store's one write of its file. It lives in an object file of
// its own (RegistryFile.cpp) so that a test program can link a double of it
// in its place (platform/testing) and the store itself carries no switch.

#include <string>

namespace platform {

// Replaces the store's file with text at once (temporary file, sync, rename);
// false when it could not, and the file is then as it was.
bool saveRegistryFile(const std::string& path, const std::string& text);

} // namespace platform
