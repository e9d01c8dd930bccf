/*
 * Writes the registry store's text to its file by passing it to replaceFileContents.
 */
#include "RegistryFile.h"

#include "platform/savefile.h"

namespace platform {

bool saveRegistryFile(const std::string& path, const std::string& text) {
    return replaceFileContents(path, text.data(), text.size());
}

} // namespace platform
