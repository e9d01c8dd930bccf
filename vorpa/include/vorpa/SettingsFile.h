#pragma once
// INI-style settings files: named sections of key/value texts, read from and
// written to the files that the driver, the configuration program and the
// settings-path tool share.
//
// File format (bytes, UTF-8 passed through unchanged):
//  - lines end at CR or LF in any mix; empty lines are skipped; a leading UTF-8
//    byte-order mark is skipped;
//  - any other byte below 0x20 (the tab included) makes the whole file unreadable;
//  - after leading blanks, ";", "#" and "//" start a comment;
//  - "[name]" starts a section (blanks around the name removed); an empty name
//    and keys before any header mean the section "global";
//  - key=value, split at the first "="; blanks trimmed around the key's end and
//    the value; lines without "=" or with an empty key are ignored.
// The written form lists every section in name order with its non-empty keys in
// key order, each line ended by CR LF and each section by one empty line.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class SettingsFile {
  public:
    // A value and the running number of the key line that set it (0 when it
    // was set by a call rather than read from a file).
    struct Entry {
        std::string value;
        uint32_t ordinal = 0;
    };
    using KeyMap = std::map<std::string, Entry>;
    using SectionMap = std::map<std::string, KeyMap>;

    SettingsFile();
    SettingsFile(const SettingsFile& source);
    SettingsFile& operator=(const SettingsFile& source);
    ~SettingsFile();

    // A default object that then takes the source's contents (operator=).
    static SettingsFile copy(const SettingsFile& source) { return SettingsFile(source); }

    // The largest file load reads: far above any real settings file (they
    // hold a few kilobytes), so that a file of any size is never read whole.
    static constexpr size_t kMostFileBytes = size_t{16} << 20;

    // Reads and parses the file, adding to what is already there (equal keys
    // take the file's values). False, with the object unchanged, when the file
    // is missing, cannot be read, holds a forbidden control byte or is larger
    // than kMostFileBytes (nothing of it is read; a log line names it).
    bool load(const std::string& path);
    // The last load refused its file for its size.
    bool tooLarge() const { return tooLarge_; }

    // The read of load for other files of the same kind: the whole file in
    // byte mode when it is a regular file of at most kMostFileBytes. False
    // when it is missing, no regular file or cannot be read, and when it is
    // larger (tooLarge set, nothing of it read, and a log line names it).
    static bool readFile(const std::string& path, std::string& data, bool& tooLarge);

    // Adds the lines' sections and keys, then selects the current section again.
    void parse(const std::vector<std::string>& lines);

    // Splits bytes into the non-empty lines between CR and LF bytes. Any other
    // byte below 0x20 (except the tab when allowTab is set) is dropped and makes
    // the result false; the scan still goes on to the end.
    static bool parseLines(std::string_view bytes, std::vector<std::string>& lines, bool allowTab);

    // Selects the section for reads and writes; empty means "global". For a
    // dotted name A.B, reads use [A.B] when it exists, else [A].
    void setSection(const std::string& name);
    const std::string& section() const { return sectionName_; }

    // The value of key in the selected section, or an empty text.
    std::string get(const std::string& key) const;
    // The value as a signed decimal number (leading white space, optional sign,
    // digits); 0 when there are no digits.
    int64_t getNumber(const std::string& key) const;

    // Stores the value under key in the section named by the selection itself
    // (also for a dotted name whose reads fall back). Refuses, with false, a key,
    // value or section name holding a byte below 0x20: such text could not be
    // read back and would add lines of its own to the file.
    bool set(const std::string& key, const std::string& value);
    bool setNumber(const std::string& key, uint64_t number);

    // The written form of the whole object.
    std::string serialise() const;

    // Writes the written form to path, replacing an existing file only once the
    // new contents are safely on the disk. False, with the old file left whole,
    // when any step fails; why, when given, then holds the system's reason.
    bool save(const std::string& path, std::string* why = nullptr) const;

    // save for a file of one user's own: the file's folder is made when it is
    // missing and closed to others (0700) when it is the user's, and the file
    // is written readable and writable by its owner only (0600).
    bool savePrivate(const std::string& path) const;

    // The text without its leading blanks.
    static std::string trimLeft(std::string_view text);

    const SectionMap& sections() const { return sections_; }
    uint32_t keyCount() const { return keyCount_; }
    // The file last loaded successfully; informational.
    const std::string& path() const { return path_; }

  private:
    SectionMap sections_;
    std::string sectionName_;
    const KeyMap* baseSection_ = nullptr;
    const KeyMap* dottedSection_ = nullptr;
    uint32_t keyCount_ = 0;
    std::string path_;
    bool tooLarge_ = false;
};
