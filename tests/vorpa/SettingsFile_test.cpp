/*
 * Checks SettingsFile, a store of key=value pairs grouped under bracketed section headers, by
 * loading files, serialising them to CRLF text and saving them back. Serialised text lists
 * sections in byte order and sorts the keys inside each one. Most tests pass bytes through
 * loadBytes, which writes them to a throwaway TempFolder so that load reads a real path, and
 * dataFile finds the golden files. Lookups go through the section picked with setSection, and a
 * dotted name falls back to its base section. The choice is fixed when setSection is called, so a
 * key set later is only seen after the section is picked again.
 */
#include "vorpa/PathUtil.h"
#include "vorpa/SettingsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A folder with a random name under the system temp directory, removed with everything in it when
// the object goes out of scope.
class TempFolder {
  public:
    TempFolder() {
        std::random_device seed;
        // Two random numbers are joined so that folders made in the same run are unlikely to share
        // a name; create_directories throws if the folder cannot be made.
        path_ = fs::temp_directory_path() / ("settings_" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Only builds the path; nothing is created on disk.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Reads in binary so that CR bytes survive; a file that cannot be opened gives an empty string.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, before the caller
    // reads or loads the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string dataFile(const std::string& name) {
    const std::string relative = "tests/vorpa/data/" + name;
    // QV_SOURCE_DIR, when set, takes priority over searching.
    if (const char* source = std::getenv("QV_SOURCE_DIR")) return std::string(source) + "/" + relative;
    // Without the variable: look upward from the test program's folder.
    std::string folder = directoryOf(modulePathUtf8());
    // On success, folder is returned as findUpward left it; otherwise the relative path is tried
    // from the working directory.
    return findUpward(folder, relative) ? folder : relative;
}

// Loads bytes through a real file, as the programs do.
bool loadBytes(SettingsFile& settings, const std::string& bytes) {
    // The folder is removed when this returns, so the loaded object's path() then names a file
    // that no longer exists.
    TempFolder temp;
    writeBytes(temp.file("in.inf"), bytes);
    return settings.load(temp.file("in.inf"));
}

} // namespace

TEST(SettingsFile, GoldenLoadAndSave) {
    SettingsFile settings;
    ASSERT_TRUE(settings.load(dataFile("settings_mixed.inf")));
    const std::string expected = readBytes(dataFile("settings_mixed.expected.inf"));
    // Guards against a missing golden file, which readBytes would turn into an empty expectation.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(settings.serialise(), expected);

    TempFolder temp;
    ASSERT_TRUE(settings.save(temp.file("out.inf")));
    EXPECT_EQ(readBytes(temp.file("out.inf")), expected);

    // The written form reads back to itself.
    SettingsFile again;
    // Loading the written form and serialising it again must give the same bytes, so the output is
    // a fixed point.
    ASSERT_TRUE(again.load(temp.file("out.inf")));
    EXPECT_EQ(again.serialise(), expected);
    EXPECT_EQ(again.path(), temp.file("out.inf"));
}

TEST(SettingsFile, GoldenValuesAndOrdinals) {
    SettingsFile settings;
    ASSERT_TRUE(settings.load(dataFile("settings_mixed.inf")));
    EXPECT_EQ(settings.get("top"), "1");
    EXPECT_EQ(settings.get("Version"), "3");
    EXPECT_EQ(settings.get("back"), "global"); // "[]" means global
    settings.setSection("LOW");
    EXPECT_EQ(settings.get("key"), "a=b");
    EXPECT_EQ(settings.get("more"), "\xc3\xbc\xe2\x82\xac"); // UTF-8 carried through
    EXPECT_EQ(settings.sections().count("Empty"), 0u);       // a header without keys
    const auto& sections = settings.sections();
    // Ordinals count keys across the whole file in load order from 1, whatever their section; the
    // last key read, more in LOW, gets 11, the same as keyCount.
    EXPECT_EQ(sections.at("global").at("top").ordinal, 1u);
    EXPECT_EQ(sections.at("LOW").at("key").ordinal, 2u);
    EXPECT_EQ(sections.at("global").at("Version").ordinal, 4u);
    EXPECT_EQ(sections.at("A.B").at("alsoAB").ordinal, 9u);
    EXPECT_EQ(sections.at("LOW").at("more").ordinal, 11u);
    EXPECT_EQ(settings.keyCount(), 11u);
}

TEST(SettingsFile, LineEndsAndByteOrderMark) {
    // CRLF, LF, lone CR, blank lines and a leading byte-order mark must all load to the same
    // content.
    const char* forms[] = {
        "[S]\r\na=1\r\nb=2\r\n",
        "[S]\na=1\nb=2\n",
        "[S]\ra=1\rb=2",
        "\r\n\r\n[S]\n\r\na=1\r\r\rb=2\n\n",
        "\xEF\xBB\xBF[S]\r\na=1\nb=2",
    };
    for (const char* form : forms) {
        SettingsFile settings;
        ASSERT_TRUE(loadBytes(settings, form)) << form;
        // The canonical form ends each line with CRLF and follows each section with one empty
        // line.
        EXPECT_EQ(settings.serialise(), "[S]\r\na=1\r\nb=2\r\n\r\n") << form;
    }
    // A byte-order mark elsewhere is just text; a short file without one is fine.
    SettingsFile two;
    ASSERT_TRUE(loadBytes(two, "a"));
    // A line without '=' adds no key, and no section comes into being for it.
    EXPECT_TRUE(two.sections().empty());
}

TEST(SettingsFile, ControlBytesMakeTheFileUnreadable) {
    const char* bad[] = {"a=1\tx\r\n", "; tab\tin a comment\r\na=1\r\n", "a=\x1b[0m\r\n", "a=1\x7f\x01\r\n"};
    SettingsFile settings;
    // Known content is loaded first, so each failing load below can be shown to leave it
    // untouched.
    ASSERT_TRUE(loadBytes(settings, "[S]\r\nkeep=yes\r\n"));
    const std::string before = settings.serialise();
    for (const char* text : bad) {
        EXPECT_FALSE(loadBytes(settings, text)) << text;
        EXPECT_EQ(settings.serialise(), before);
    }
    // The length is given so that the NUL stays inside the string instead of ending it.
    EXPECT_FALSE(loadBytes(settings, std::string("a=1\0b", 5)));
    EXPECT_EQ(settings.serialise(), before);
    // Still one key: a failed load leaves the running key count alone as well.
    EXPECT_EQ(settings.keyCount(), 1u);

    // The line splitter alone: the tab may be allowed, the bad byte is dropped.
    std::vector<std::string> lines;
    // With the third argument true a tab is kept; a last line without a line end is still
    // returned.
    EXPECT_TRUE(SettingsFile::parseLines("a\tb\r\nc", lines, true));
    EXPECT_EQ(lines, (std::vector<std::string>{"a\tb", "c"}));
    lines.clear();
    EXPECT_FALSE(SettingsFile::parseLines("a\tb\r\nc", lines, false));
    // When the tab is not allowed the call returns false but still splits the text, with the tab
    // dropped from its line.
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "c"}));
}

TEST(SettingsFile, LineForms) {
    SettingsFile settings;
    // Cases, in order: blanks are trimmed and the key ends at the first '=', a line with an empty
    // key is dropped, a line without '=' is dropped, the header name is trimmed, and "[open" (no
    // ']') and "[X] y" (text after ']') are not headers, so their keys stay in LOW.
    ASSERT_TRUE(loadBytes(settings, "  key  =  a=b  \r\n= x\r\nnothing here\r\n"
                                    "[ LOW ]\r\nin=low\r\n[open\r\nstill=low\r\n[X] y\r\nalso=low\r\n"));
    EXPECT_EQ(settings.get("key"), "a=b");
    // Only key survives in global, so neither "= x" nor "nothing here" left a key behind.
    EXPECT_EQ(settings.sections().at("global").size(), 1u);
    settings.setSection("LOW");
    EXPECT_EQ(settings.get("in"), "low");
    EXPECT_EQ(settings.get("still"), "low");
    EXPECT_EQ(settings.get("also"), "low");
    // Neither "open" nor "X" became a section.
    EXPECT_EQ(settings.sections().size(), 2u);
    // LOW sorts before global (upper case first).
    EXPECT_EQ(settings.serialise(),
              "[LOW]\r\nalso=low\r\nin=low\r\nstill=low\r\n\r\n[global]\r\nkey=a=b\r\n\r\n");
}

TEST(SettingsFile, MissingFileAndEmptyFile) {
    TempFolder temp;
    SettingsFile settings;
    EXPECT_FALSE(settings.load(temp.file("missing.inf")));
    // A folder at the path is refused like a missing file.
    EXPECT_FALSE(settings.load(temp.path().string())); // a folder
    EXPECT_TRUE(loadBytes(settings, ""));
    EXPECT_TRUE(settings.sections().empty());
    EXPECT_EQ(settings.serialise(), "");
    EXPECT_EQ(settings.get("x"), "");
    // A missing key reads as an empty string and as the number 0.
    EXPECT_EQ(settings.getNumber("x"), 0);
}

TEST(SettingsFile, DottedSectionFallsBackOnlyWhenMissing) {
    SettingsFile settings;
    ASSERT_TRUE(loadBytes(settings, "[A]\r\nonlyA=1\r\nboth=a\r\n[A.B]\r\nboth=ab\r\n"));
    settings.setSection("A.B");
    // The fallback is decided per section, not per key: once [A.B] exists, keys only in [A] are
    // hidden.
    EXPECT_EQ(settings.get("both"), "ab");
    EXPECT_EQ(settings.get("onlyA"), ""); // [A.B] exists, so [A] is not consulted
    settings.setSection("A.C");
    // [A.C] does not exist, so every lookup goes to [A], the part before the first dot.
    EXPECT_EQ(settings.get("both"), "a");
    EXPECT_EQ(settings.get("onlyA"), "1");
    settings.setSection("Z.B");
    // Neither [Z.B] nor [Z] exists, so nothing is found.
    EXPECT_EQ(settings.get("both"), "");
    settings.setSection("A.B.C"); // the first dot counts: base A
    EXPECT_EQ(settings.get("onlyA"), "1");

    // Writes land in the dotted section itself.
    settings.setSection("A.C");
    ASSERT_TRUE(settings.set("new", "v"));
    EXPECT_EQ(settings.get("new"), ""); // [A.C] came into being after the selection
    settings.setSection("A.C");
    EXPECT_EQ(settings.get("new"), "v");
    // The set created [A.C] itself and left the base section [A] as it was.
    EXPECT_EQ(settings.sections().at("A.C").at("new").value, "v");
    EXPECT_EQ(settings.sections().at("A").count("new"), 0u);
}

TEST(SettingsFile, SetOnFreshObjectIsSeenAfterSetSection) {
    SettingsFile settings;
    // A fresh object names global, yet its lookup does not see a section made by a later set.
    EXPECT_EQ(settings.section(), "global");
    ASSERT_TRUE(settings.set("k", "v"));
    EXPECT_EQ(settings.get("k"), "");
    // An empty name selects global.
    settings.setSection("");
    EXPECT_EQ(settings.section(), "global");
    EXPECT_EQ(settings.get("k"), "v");
    // A key made by set gets ordinal 0, unlike the keys read by load, which count from 1.
    EXPECT_EQ(settings.sections().at("global").at("k").ordinal, 0u);
}

TEST(SettingsFile, MergeKeepsOrdinalsRunning) {
    SettingsFile settings;
    // The first load numbers a=1, b=2, c=3.
    ASSERT_TRUE(loadBytes(settings, "a=1\r\nb=2\r\n[P]\r\nc=3\r\n"));
    ASSERT_TRUE(settings.set("b", "set")); // set leaves the ordinal alone
    // A second load merges into the existing sections instead of replacing them, and its ordinals
    // carry on from 4: d=4, and the repeated a=5.
    ASSERT_TRUE(loadBytes(settings, "[P]\r\nd=4\r\n[global]\r\na=again\r\n"));
    const auto& s = settings.sections();
    EXPECT_EQ(s.at("global").at("a").value, "again");
    EXPECT_EQ(s.at("global").at("a").ordinal, 5u); // a key given again takes the later ordinal
    EXPECT_EQ(s.at("global").at("b").value, "set");
    EXPECT_EQ(s.at("global").at("b").ordinal, 2u);
    EXPECT_EQ(s.at("P").at("c").ordinal, 3u);
    EXPECT_EQ(s.at("P").at("d").ordinal, 4u);
    // Five, although only four distinct keys exist: keyCount follows the running count of keys
    // read, so the repeated a counts twice.
    EXPECT_EQ(settings.keyCount(), 5u);

    // The copy keeps the sections, the ordinals and the count, but not the source's path.
    SettingsFile copy = SettingsFile::copy(settings);
    EXPECT_EQ(copy.keyCount(), 5u);
    EXPECT_EQ(copy.serialise(), settings.serialise());
    EXPECT_EQ(copy.sections().at("P").at("d").ordinal, 4u);
    EXPECT_EQ(copy.path(), "");
}

TEST(SettingsFile, AssignmentSelectsTheSourcesSection) {
    SettingsFile source;
    ASSERT_TRUE(loadBytes(source, "[S]\r\nk=s\r\n"));
    source.setSection("S");
    SettingsFile target;
    ASSERT_TRUE(loadBytes(target, "[T]\r\nk=t\r\n"));
    const std::string ownPath = target.path();
    // Assignment replaces the target's sections (T is gone) and takes the source's section choice,
    // but keeps the target's own path.
    target = source;
    EXPECT_EQ(target.section(), "S");
    EXPECT_EQ(target.get("k"), "s");
    EXPECT_EQ(target.sections().count("T"), 0u);
    EXPECT_EQ(target.path(), ownPath);
    // The copy's selection points at its own sections, not at the source's.
    source.setSection("S");
    ASSERT_TRUE(source.set("k", "changed"));
    EXPECT_EQ(target.get("k"), "s");
}

TEST(SettingsFile, EmptyValuesAreNotWrittenButTheirSectionIs) {
    SettingsFile settings;
    settings.setSection("E");
    // A key with an empty value is left out of the output, but the section that holds it is still
    // written.
    ASSERT_TRUE(settings.set("gone", ""));
    settings.setSection("global");
    ASSERT_TRUE(settings.set("kept", "1"));
    EXPECT_EQ(settings.serialise(), "[E]\r\n\r\n[global]\r\nkept=1\r\n\r\n");
}

TEST(SettingsFile, Numbers) {
    SettingsFile settings;
    // Leading blanks are skipped, trailing junk is ignored, either sign is read, text without
    // digits gives 0, and the signed 64-bit maximum is read in full.
    ASSERT_TRUE(loadBytes(settings, "a=  42x\r\nb=-17\r\nc=+5\r\nd=abc\r\ne=9223372036854775807\r\n"));
    EXPECT_EQ(settings.getNumber("a"), 42);
    EXPECT_EQ(settings.getNumber("b"), -17);
    EXPECT_EQ(settings.getNumber("c"), 5);
    EXPECT_EQ(settings.getNumber("d"), 0);
    EXPECT_EQ(settings.getNumber("e"), INT64_MAX);
    // An unsigned value beyond the signed range is written in full decimal.
    ASSERT_TRUE(settings.setNumber("big", 18446744073709551615ull));
    EXPECT_EQ(settings.get("big"), "18446744073709551615");
}

TEST(SettingsFile, SetRefusesControlBytes) {
    SettingsFile settings;
    // Values, keys and section names holding CR, LF, tab or NUL are refused, which stops one value
    // from writing extra lines or headers into the file.
    EXPECT_FALSE(settings.set("k", "line\r\n[Injected]\r\nx=1"));
    EXPECT_FALSE(settings.set("k", "tab\there"));
    EXPECT_FALSE(settings.set("bad\nkey", "v"));
    EXPECT_FALSE(settings.set("k", std::string("nul\0", 4)));
    settings.setSection("Sec\r\n[tion");
    EXPECT_FALSE(settings.set("k", "v"));
    // The refused sets, including the one under the bad section name, stored nothing.
    EXPECT_TRUE(settings.sections().empty());
    settings.setSection("S");
    // Characters that have meaning in the file format ('=', ';', '[') are allowed in a value and
    // must survive the round trip.
    EXPECT_TRUE(settings.set("k", "\xc3\xbc ok = fine ; [x]"));

    // Whatever was accepted reads back as it was written.
    TempFolder temp;
    ASSERT_TRUE(settings.save(temp.file("s.inf")));
    SettingsFile back;
    ASSERT_TRUE(back.load(temp.file("s.inf")));
    back.setSection("S");
    EXPECT_EQ(back.get("k"), "\xc3\xbc ok = fine ; [x]");
}

TEST(SettingsFile, TrimLeft) {
    EXPECT_EQ(SettingsFile::trimLeft("   a b  "), "a b  ");
    // Only spaces are trimmed; a tab stays in place.
    EXPECT_EQ(SettingsFile::trimLeft("\ta"), "\ta"); // only blanks
    EXPECT_EQ(SettingsFile::trimLeft("   "), "");
}

TEST(SettingsFile, SaveReplacesTheFileWholeAndKeepsItsMode) {
    TempFolder temp;
    const std::string path = temp.file("setting.inf");
    // The old file is longer than the new content, so any leftover tail of old bytes would show up
    // in the read-back below.
    writeBytes(path, std::string(5000, 'x'));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    SettingsFile settings;
    ASSERT_TRUE(settings.set("a", "1"));
    ASSERT_TRUE(settings.save(path));
    EXPECT_EQ(readBytes(path), "[global]\r\na=1\r\n\r\n");
    // The file's existing mode (owner read and write, group read) is kept across the save.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// A link at the path is replaced by the file itself: what it points to keeps
// its bytes, and its mode (here open to everyone) is not taken.
TEST(SettingsFile, SaveReplacesALinkAndLeavesWhatItPointsTo) {
    // A symlink at the target path points into a separate folder whose file is writable by
    // everyone.
    TempFolder temp;
    fs::create_directory(temp.file("shared"));
    const std::string target = temp.file("shared/victim");
    writeBytes(target, "theirs");
    fs::permissions(target, fs::perms::all);
    const std::string path = temp.file("setting.inf");
    fs::create_symlink(target, path);
    SettingsFile settings;
    ASSERT_TRUE(settings.set("a", "1"));
    ASSERT_TRUE(settings.save(path));
    // The link itself is replaced by a regular file, and the file it pointed to keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(readBytes(path), "[global]\r\na=1\r\n\r\n");
    EXPECT_EQ(readBytes(target), "theirs");
    // The new file does not take the link target's group or other write bits.
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
}

// A file above the largest size is not read (nothing of it is taken); one at
// the largest size is.
TEST(SettingsFile, FileAboveTheLargestSizeIsNotRead) {
    TempFolder temp;
    const std::string line = "key=value\r\n";
    std::string bytes;
    // Whole lines are added up to the limit, and the rest is padded with spaces so the file is
    // exactly kMostFileBytes long.
    while (bytes.size() + line.size() <= SettingsFile::kMostFileBytes)
        bytes += line;
    bytes.resize(SettingsFile::kMostFileBytes, ' ');
    writeBytes(temp.file("most.inf"), bytes);
    SettingsFile settings;
    EXPECT_TRUE(settings.load(temp.file("most.inf")));
    EXPECT_FALSE(settings.tooLarge());
    EXPECT_EQ(settings.get("key"), "value");

    // Nine bytes over the limit: even the leading other=1 must not be loaded, which shows that
    // nothing of the file is taken.
    writeBytes(temp.file("big.inf"), "other=1\r\n" + bytes);
    SettingsFile big;
    EXPECT_FALSE(big.load(temp.file("big.inf")));
    EXPECT_TRUE(big.tooLarge());
    EXPECT_TRUE(big.sections().empty());
    // A refused file is not recorded as the object's path.
    EXPECT_EQ(big.path(), "");
}

TEST(SettingsFile, SaveFailsIntoAMissingFolderOrOntoAFolder) {
    TempFolder temp;
    SettingsFile settings;
    ASSERT_TRUE(settings.set("a", "1"));
    EXPECT_FALSE(settings.save(temp.file("no/such/folder.inf")));
    fs::create_directory(temp.file("dir"));
    // A save onto a folder fails and leaves the folder in place.
    EXPECT_FALSE(settings.save(temp.file("dir")));
    EXPECT_TRUE(fs::is_directory(temp.file("dir")));
    // Only dir remains, so neither failed save left a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}
