/*
 * Holds sections of key=value settings read from a text file, lets one section be chosen for
 * reads, and writes everything back. load reads the whole file under a size cap, splits it into
 * lines, and parse fills sections_, numbering each key from keyCount_. setSection caches pointers
 * to the chosen section and, for a dotted name, to its part before the first dot; get reads only
 * through those pointers, so they must be refreshed after sections_ gains sections. serialise and
 * the save calls write the stored sections back with CRLF line ends.
 */
#include "vorpa/SettingsFile.h"

#include "platform/savefile.h"
#include "platform/shell.h"
#include "vorpa/LogLine.h"
#include "vorpa/PathUtil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>

namespace {

// Section name for keys before any header and for any empty name.
constexpr const char* kGlobal = "global";

std::string_view trimRight(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string_view trimBoth(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return trimRight(text);
}

bool holdsControlByte(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

bool isComment(std::string_view line) {
    // Needs a non-empty line, which parse checks first.
    return line.front() == ';' || line.front() == '#' || line.substr(0, 2) == "//";
}

// Reads the whole file in byte mode; false on any open, seek or read failure,
// and for a file above the largest size (tooLarge set, and a log line).
// Only regular files are read: a folder or a device has no size to go by.
bool readWholeFile(const std::string& path, std::string& data, bool& tooLarge) {
    tooLarge = false;
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(path), error)) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    // The size comes from seeking to the end; a failed seek or ftell leaves ok false and nothing
    // is read.
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok && static_cast<unsigned long>(size) > SettingsFile::kMostFileBytes) {
        LogLine(3) << "file too large, not read: " << path << " (" << static_cast<uint64_t>(size)
                   << " bytes, at most " << static_cast<uint64_t>(SettingsFile::kMostFileBytes) << ")";
        tooLarge = true;
        ok = false;
    }
    if (ok) {
        try {
            data.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        // An empty file reads nothing and succeeds with empty data.
        ok = ok && (size == 0 || std::fread(data.data(), 1, data.size(), file) == data.size());
    }
    // Once opened, the file is closed on every path.
    std::fclose(file);
    return ok;
}

} // namespace

SettingsFile::SettingsFile() : sectionName_(kGlobal) {}

bool SettingsFile::readFile(const std::string& path, std::string& data, bool& tooLarge) {
    return readWholeFile(path, data, tooLarge);
}

SettingsFile::SettingsFile(const SettingsFile& source) : SettingsFile() {
    *this = source;
}

SettingsFile& SettingsFile::operator=(const SettingsFile& source) {
    if (this != &source) {
        sections_ = source.sections_;
        keyCount_ = source.keyCount_;
        // Rebinds the section pointers to this object's own sections_; the source's pointers point
        // into the source.
        setSection(source.sectionName_);
    }
    return *this;
}

SettingsFile::~SettingsFile() = default;

bool SettingsFile::parseLines(std::string_view bytes, std::vector<std::string>& lines, bool allowTab) {
    bool good = true;
    // Lines split at each CR or LF and empty ones are dropped, so a=1, CRLF, CRLF, b=2 gives two
    // lines.
    std::string line;
    for (char c : bytes) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '\r' || byte == '\n') {
            if (!line.empty()) lines.push_back(std::move(line));
            line.clear();
        } else if (byte < 0x20 && !(allowTab && byte == '\t')) {
            // A control byte is dropped and makes the result false, but splitting goes on to the
            // end.
            good = false;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return good;
}

bool SettingsFile::load(const std::string& path) {
    std::string data;
    if (!readWholeFile(path, data, tooLarge_)) return false;
    std::string_view bytes(data);
    // Those three leading bytes are skipped when present.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    std::vector<std::string> lines;
    // With tabs not allowed, any control byte other than CR or LF fails the whole load and nothing
    // is parsed.
    if (!parseLines(bytes, lines, false)) return false;
    parse(lines);
    path_ = path;
    return true;
}

void SettingsFile::parse(const std::vector<std::string>& lines) {
    std::string current;
    for (const std::string& raw : lines) {
        std::string_view line(raw);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (line.empty() || isComment(line)) continue;
        if (line.front() == '[') {
            std::string_view header = trimRight(line);
            // A header must end in ] after right-trimming; one without it is ignored and the
            // previous section stays current, while [] maps to the global section below.
            if (header.size() >= 2 && header.back() == ']')
                current = std::string(trimBoth(header.substr(1, header.size() - 2)));
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The key is everything before the first =, so a=b=c stores b=c under a.
        std::string_view key = trimRight(line.substr(0, equals));
        if (key.empty()) continue;
        Entry& entry = sections_[current.empty() ? std::string(kGlobal) : current][std::string(key)];
        entry.value = std::string(trimBoth(line.substr(equals + 1)));
        // A repeated key overwrites the value and takes a new ordinal from the running count.
        entry.ordinal = ++keyCount_;
    }
    // Refreshes the section pointers, since sections read from this file may not have existed when
    // the section was chosen.
    setSection(sectionName_);
}

void SettingsFile::setSection(const std::string& name) {
    sectionName_ = name.empty() ? std::string(kGlobal) : name;
    baseSection_ = nullptr;
    dottedSection_ = nullptr;
    auto find = [this](const std::string& section) -> const KeyMap* {
        auto it = sections_.find(section.empty() ? std::string(kGlobal) : section);
        return it == sections_.end() ? nullptr : &it->second;
    };
    // Only the first dot splits: a.b.c uses base a and dotted section a.b.c.
    size_t dot = sectionName_.find('.');
    if (dot == std::string::npos) {
        baseSection_ = find(sectionName_);
    } else {
        baseSection_ = find(sectionName_.substr(0, dot));
        dottedSection_ = find(sectionName_);
    }
}

std::string SettingsFile::get(const std::string& key) const {
    // There is no per-key fallback: when the dotted section exists, a key missing from it reads as
    // empty even if the base section has it.
    const KeyMap* map = dottedSection_ != nullptr ? dottedSection_ : baseSection_;
    if (map == nullptr) return std::string();
    auto it = map->find(key);
    return it == map->end() ? std::string() : it->second.value;
}

int64_t SettingsFile::getNumber(const std::string& key) const {
    std::string value = get(key);
    // A missing or non-numeric value gives 0, and out-of-range text clamps to the long long
    // limits.
    long long number = std::strtoll(value.c_str(), nullptr, 10);
    return static_cast<int64_t>(number);
}

bool SettingsFile::set(const std::string& key, const std::string& value) {
    if (holdsControlByte(key) || holdsControlByte(value) || holdsControlByte(sectionName_)) return false;
    // When the selected section did not exist yet, get does not see this value until setSection
    // runs again, and no ordinal is assigned.
    sections_[sectionName_][key].value = value;
    return true;
}

bool SettingsFile::setNumber(const std::string& key, uint64_t number) {
    return set(key, std::to_string(number));
}

std::string SettingsFile::serialise() const {
    std::string out;
    // Sections and keys come out in the maps' iteration order; the ordinal is not used here.
    for (const auto& [name, keys] : sections_) {
        out += '[';
        out += name;
        out += "]\r\n";
        for (const auto& [key, entry] : keys) {
            // Keys with empty values are left out, but their section header is still written.
            if (entry.value.empty()) continue;
            out += key;
            out += '=';
            out += entry.value;
            out += "\r\n";
        }
        out += "\r\n";
    }
    return out;
}

bool SettingsFile::save(const std::string& path, std::string* why) const {
    std::string text = serialise();
    return platform::replaceFileContents(path, text.data(), text.size(), why);
}

bool SettingsFile::savePrivate(const std::string& path) const {
    const std::string folder = directoryOf(path);
    // When the path has a folder part, that folder is made private first, and nothing is written
    // if that fails.
    if (!folder.empty() && !platform::makeOwnFolderPrivate(folder)) return false;
    std::string text = serialise();
    return platform::replacePrivateFileContents(path, text.data(), text.size());
}

std::string SettingsFile::trimLeft(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    // Returns a copy; only spaces are removed, not tabs.
    return std::string(text);
}
