// The settings-file parser on arbitrary bytes: splitting, parsing, the written
// form, and that the written form reads back to the same keys and values.

#include "vorpa/SettingsFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Sections and keys with non-empty values: what the written form keeps.
std::map<std::string, std::map<std::string, std::string>> contents(const SettingsFile& settings) {
    std::map<std::string, std::map<std::string, std::string>> result;
    for (const auto& [section, keys] : settings.sections())
        for (const auto& [key, entry] : keys)
            if (!entry.value.empty()) result[section][key] = entry.value;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool allowTab = (data[0] & 1) != 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> lines;
    SettingsFile::parseLines(bytes, lines, allowTab);
    for (const std::string& line : lines)
        if (line.empty() || line.find_first_of("\r\n") != std::string::npos) std::abort();

    SettingsFile settings;
    settings.parse(lines);
    settings.setSection(lines.empty() ? std::string("A.B") : lines.front());
    (void)settings.get("key");
    (void)settings.getNumber("key");

    const std::string written = settings.serialise();
    std::vector<std::string> again;
    SettingsFile::parseLines(written, again, allowTab);
    SettingsFile reread;
    reread.parse(again);
    if (contents(reread) != contents(settings)) std::abort();
    if (reread.serialise() != SettingsFile(reread).serialise()) std::abort();
    return 0;
}
