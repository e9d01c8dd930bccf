// The registry stand-in: keys and values, case rules, views, enumeration,
// deletion, the file it keeps, and what a failed write leaves behind.

#include "platform/registry.h"
#include "platform/testing/faults.h"
#include "support/RegistrySandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace platform;

namespace {

// Opens a root key through an empty path in the given view; the tests create their keys below it.
RegKey root(RegRoot r, RegView view = RegView::Native) {
    RegKey key;
    EXPECT_EQ(regOpenKey(r, "", key, view), reg::Ok);
    return key;
}

// Lists the direct subkeys by index, from 0 until regEnumKey reports anything other than Ok.
std::vector<std::string> subkeys(const RegKey& key) {
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; regEnumKey(key, i, name) == reg::Ok; ++i)
        names.push_back(name);
    return names;
}

TEST(Registry, KeysAndValuesIgnoreCaseButKeepItAsWritten) {
    qvtest::RegistrySandbox sandbox;
    RegKey created;
    ASSERT_EQ(regCreateKey(root(RegRoot::LocalMachine), "Software\\Maker\\Product", created), reg::Ok);
    ASSERT_EQ(regSetString(created, "", "default text"), reg::Ok);
    ASSERT_EQ(regSetString(created, "Path", "/a/B"), reg::Ok);
    // This name differs from "Path" only in case, so it overwrites that value. The query below
    // gets "/c/D", and the listing still shows "Path".
    ASSERT_EQ(regSetString(created, "PATH", "/c/D"), reg::Ok); // the same value, renamed by nothing

    RegKey opened;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "SOFTWARE\\maker\\PRODUCT", opened), reg::Ok);
    std::string value;
    EXPECT_EQ(regQueryString(opened, "path", value), reg::Ok);
    EXPECT_EQ(value, "/c/D");
    EXPECT_EQ(regQueryString(opened, "", value), reg::Ok);
    EXPECT_EQ(value, "default text");
    EXPECT_EQ(regQueryString(opened, "Missing", value), reg::NotFound);
    std::vector<std::string> names;
    EXPECT_EQ(regEnumValues(opened, names), reg::Ok);
    // The default value is listed under its empty name.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Path"}));

    // Intermediate keys exist and keep the case of their first creation.
    RegKey software;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "software", software), reg::Ok);
    RegKey again;
    // Creating "MAKER" opens the existing key, and the listing keeps the first spelling, "Maker".
    ASSERT_EQ(regCreateKey(software, "MAKER", again), reg::Ok);
    EXPECT_EQ(subkeys(software), (std::vector<std::string>{"Maker"}));

    // Each root has its own keys: what was made under LocalMachine is not found under ClassesRoot.
    EXPECT_EQ(regOpenKey(RegRoot::ClassesRoot, "Software", opened), reg::NotFound); // the other root
    // A leading, trailing or doubled backslash leaves an empty path part, and open and create both
    // refuse it.
    for (const char* bad : {"\\A", "A\\", "A\\\\B"}) {
        EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, bad, opened), reg::InvalidParameter) << bad;
        EXPECT_EQ(regCreateKey(root(RegRoot::LocalMachine), bad, opened), reg::InvalidParameter) << bad;
    }
}

TEST(Registry, EachBitnessHasItsOwnView) {
    qvtest::RegistrySandbox sandbox;
    RegKey key;
    ASSERT_EQ(regCreateKey(root(RegRoot::ClassesRoot, RegView::View32), "CLSID\\Only32", key), reg::Ok);
    ASSERT_EQ(regSetString(key, "", "x86"), reg::Ok);
    // A key made in the 32-bit view is not found in the 64-bit view.
    EXPECT_EQ(regOpenKey(RegRoot::ClassesRoot, "CLSID\\Only32", key, RegView::View64), reg::NotFound);
    // Native means the build's own width. On a 64-bit build `other` is View32 and the Native open
    // finds nothing; on a 32-bit build Native is View32 and finds the key.
    const RegView other = sizeof(void*) == 4 ? RegView::View64 : RegView::View32;
    EXPECT_EQ(regOpenKey(RegRoot::ClassesRoot, "CLSID\\Only32", key, RegView::Native),
              other == RegView::View32 ? reg::NotFound : reg::Ok);
    // The file records the view as 32, the root as HKCR, and the backslash in the path doubled.
    EXPECT_NE(sandbox.contents().find("key 32 HKCR \"CLSID\\\\Only32\""), std::string::npos)
        << sandbox.contents();
}

TEST(Registry, EnumerationListsDirectSubkeysOnly) {
    qvtest::RegistrySandbox sandbox;
    RegKey key;
    for (const char* path : {"List\\b", "List\\A\\deep", "List\\C", "Listing\\x"})
        ASSERT_EQ(regCreateKey(root(RegRoot::LocalMachine), path, key), reg::Ok);
    RegKey list;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "List", list), reg::Ok);
    // Only direct children are listed, so "deep" is not, and the order ignores case: A, b, C.
    EXPECT_EQ(subkeys(list), (std::vector<std::string>{"A", "b", "C"}));
    std::string name;
    EXPECT_EQ(regEnumKey(list, 3, name), reg::NoMoreItems);
    // "Listing" shares List's prefix but is a sibling under the root, not a child of List.
    EXPECT_EQ(subkeys(root(RegRoot::LocalMachine)), (std::vector<std::string>{"List", "Listing"}));
    EXPECT_TRUE(subkeys(root(RegRoot::ClassesRoot)).empty());
}

TEST(Registry, AKeyWithSubkeysIsNotDeletedAndADeletedKeysHandleSaysSo) {
    qvtest::RegistrySandbox sandbox;
    RegKey key;
    ASSERT_EQ(regCreateKey(root(RegRoot::LocalMachine), "Top\\Mid\\Leaf", key), reg::Ok);
    // Siblings whose names sort between the key and its subkeys.
    ASSERT_EQ(regCreateKey(root(RegRoot::LocalMachine), "Top\\Mid-2", key), reg::Ok);
    ASSERT_EQ(regCreateKey(root(RegRoot::LocalMachine), "Top\\Mid 3", key), reg::Ok);
    RegKey top, mid;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "Top", top), reg::Ok);
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "Top\\Mid", mid), reg::Ok);

    // A key that still has a subkey is refused with AccessDenied. The siblings "Mid-2" and "Mid 3"
    // must neither count as its subkeys nor hide Leaf from the check.
    EXPECT_EQ(regDeleteKey(top, "Mid"), reg::AccessDenied);
    // A path of several parts deletes only its last key, matched without regard to case.
    EXPECT_EQ(regDeleteKey(top, "mid\\LEAF"), reg::Ok);
    EXPECT_EQ(regDeleteKey(top, "Mid"), reg::Ok);
    // A second delete of the same key reports NotFound.
    EXPECT_EQ(regDeleteKey(top, "Mid"), reg::NotFound);
    EXPECT_EQ(regDeleteKey(top, "Mid-2"), reg::Ok);
    // Deleting "Mid-2" left "Mid 3" in place.
    EXPECT_EQ(subkeys(top), (std::vector<std::string>{"Mid 3"}));

    std::string value;
    // A handle opened before its key was deleted refuses every use with KeyDeleted.
    EXPECT_EQ(regSetString(mid, "v", "x"), reg::KeyDeleted);
    EXPECT_EQ(regQueryString(mid, "v", value), reg::KeyDeleted);
    EXPECT_EQ(regCreateKey(mid, "Child", key), reg::KeyDeleted);
    regCloseKey(top);
    // A closed handle is refused with InvalidParameter.
    EXPECT_EQ(regCreateKey(top, "Child", key), reg::InvalidParameter);
}

TEST(Registry, TextsOfAnyBytesSurviveTheFile) {
    qvtest::RegistrySandbox sandbox;
    // Each text also becomes part of its value's name, so names must carry the same bytes as
    // values.
    const std::string texts[] = {
        "plain",
        "with \"quotes\" and \\backslashes\\",
        "line\nbreak\r\ttab",
        std::string("nul\0byte", 8),
        "\x7f\x01",
        "UTF-8 \xc3\xa4\xe2\x82\xac",
        "",
        "trailing space ",
    };
    RegKey key;
    ASSERT_EQ(regCreateKey(root(RegRoot::ClassesRoot), "Key \"odd\"\\name", key), reg::Ok);
    int i = 0;
    for (const std::string& text : texts)
        ASSERT_EQ(regSetString(key, "v" + std::to_string(i++) + text, text), reg::Ok);

    RegKey reopened;
    // The key name, with its quotes and a backslash separator, is reopened in a different case.
    ASSERT_EQ(regOpenKey(RegRoot::ClassesRoot, "key \"ODD\"\\NAME", reopened), reg::Ok);
    i = 0;
    for (const std::string& text : texts) {
        std::string value;
        EXPECT_EQ(regQueryString(reopened, "v" + std::to_string(i++) + text, value), reg::Ok);
        EXPECT_EQ(value, text);
    }
    const std::string file = sandbox.contents();
    // Inside a name in the file, quotes and backslashes are escaped with a backslash.
    EXPECT_NE(file.find(" HKCR \"Key \\\"odd\\\"\\\\name\"\n"), std::string::npos) << file;
    // Line break, carriage return and tab are written as \x escapes with two upper-case hex
    // digits, in names and values alike.
    EXPECT_NE(file.find("value \"v2line\\x0Abreak\\x0D\\x09tab\" \"line\\x0Abreak\\x0D\\x09tab\"\n"),
              std::string::npos)
        << file;
}

TEST(Registry, AFailedWriteLeavesTheFileAsItWas) {
    qvtest::RegistrySandbox sandbox;
    RegKey key;
    ASSERT_EQ(regCreateKey(root(RegRoot::LocalMachine), "Keep", key), reg::Ok);
    ASSERT_EQ(regSetString(key, "a", "1"), reg::Ok);
    const std::string before = sandbox.contents();

    platform::testing::injectRegistryWriteFailure(1); // one more write, then failures
    EXPECT_EQ(regSetString(key, "b", "2"), reg::Ok);
    const std::string afterOne = sandbox.contents();
    EXPECT_NE(afterOne, before);
    // From the second write on, writes fail with WriteFault.
    EXPECT_EQ(regSetString(key, "c", "3"), reg::WriteFault);
    EXPECT_EQ(regCreateKey(key, "Sub", key), reg::WriteFault);
    // Failed writes leave the file exactly as the last good write made it.
    EXPECT_EQ(sandbox.contents(), afterOne);
    RegKey kept;
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "Keep", kept), reg::Ok);
    std::string value;
    // The refused value is not in the store either.
    EXPECT_EQ(regQueryString(kept, "c", value), reg::NotFound);
    // A change that changes nothing writes nothing, and so does not fail.
    EXPECT_EQ(regSetString(kept, "a", "1"), reg::Ok);

    // A value of -1 turns the injection off, and the next write goes through.
    platform::testing::injectRegistryWriteFailure(-1);
    EXPECT_EQ(regSetString(kept, "c", "3"), reg::Ok);
    // Only the store's file and its lock file remain in the folder; the failed writes left no
    // other file.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.folder()))
        EXPECT_TRUE(entry.path().filename() == "registry.txt" ||
                    entry.path().filename() == "registry.txt.lock")
            << "left behind: " << entry.path();
}

TEST(Registry, AStoreThatCannotBeWrittenReportsIt) {
    qvtest::RegistrySandbox sandbox;
    // The store's folder would have to be made inside a regular file.
    const std::string blocker = sandbox.folder() + "/plain-file";
    std::ofstream(blocker) << "x";
    // Points the store at a path whose folder cannot be made, because a regular file sits where a
    // folder is needed.
    setenv("QV_REGISTRY_FILE", (blocker + "/sub/registry.txt").c_str(), 1);
    RegKey key;
    // Create must report WriteFault. Open only reads and finds nothing there, so it reports
    // NotFound.
    EXPECT_EQ(regCreateKey(root(RegRoot::LocalMachine), "Any", key), reg::WriteFault);
    EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, "Any", key), reg::NotFound);
}

TEST(Registry, AFileThatIsNotAStoreIsNeitherReadNorOverwritten) {
    qvtest::RegistrySandbox sandbox;
    // Each junk text breaks one rule: an unparseable line, a value before any key, an unterminated
    // quote, a view of 16, two keys or two values whose names differ only in case, or an unknown
    // escape.
    for (const char* junk :
         {"garbage\n", "value \"a\" \"b\"\n", "key 64 HKCR \"unterminated\n", "key 16 HKCR \"A\"\n",
          "key 64 HKCR \"A\"\nkey 64 HKCR \"a\"\n",
          "key 64 HKCR \"A\"\nvalue \"x\" \"1\"\nvalue \"X\" \"2\"\n", "key 64 HKCR \"bad\\q\"\n"}) {
        std::ofstream(sandbox.file(), std::ios::binary | std::ios::trunc) << junk;
        RegKey key;
        EXPECT_EQ(regOpenKey(RegRoot::ClassesRoot, "A", key), reg::BadDatabase) << junk;
        EXPECT_EQ(regCreateKey(root(RegRoot::LocalMachine), "New", key), reg::BadDatabase) << junk;
        // Both open and create give BadDatabase, and the file keeps the junk byte for byte.
        EXPECT_EQ(sandbox.contents(), junk);
    }
    // Comments, blank lines and parents listed after their children are fine.
    std::ofstream(sandbox.file(), std::ios::binary | std::ios::trunc)
        << "# note\n\nkey 64 HKLM \"A\\\\B\"\nvalue \"\" \"x\"\nkey 64 HKLM \"A\"\n";
    RegKey key;
    EXPECT_EQ(regOpenKey(RegRoot::LocalMachine, "A", key, RegView::View64), reg::Ok);
    std::string value;
    // The child "A\\B" is found through lower case and keeps its default value.
    ASSERT_EQ(regOpenKey(RegRoot::LocalMachine, "a\\b", key, RegView::View64), reg::Ok);
    EXPECT_EQ(regQueryString(key, "", value), reg::Ok);
    EXPECT_EQ(value, "x");
}

TEST(Registry, TheFileLivesWhereTheEnvironmentSays) {
    qvtest::RegistrySandbox sandbox; // puts the variables back afterwards
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    // The strings are copied because setenv may overwrite the storage that getenv's pointers point
    // into.
    const std::string data = savedData ? savedData : "";
    const std::string home = savedHome ? savedHome : "";

    // While the sandbox is in place, QV_REGISTRY_FILE decides the path.
    EXPECT_EQ(registryFilePath(), sandbox.file());
    unsetenv("QV_REGISTRY_FILE");
    setenv("XDG_DATA_HOME", "/data/home", 1);
    setenv("HOME", "/home/someone", 1);
    // Without that variable, an absolute XDG_DATA_HOME is used.
    EXPECT_EQ(registryFilePath(), "/data/home/quorvel/registry.txt");
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME's .local/share.
    EXPECT_EQ(registryFilePath(), "/home/someone/.local/share/quorvel/registry.txt");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(registryFilePath(), "/home/someone/.local/share/quorvel/registry.txt");
    unsetenv("HOME");
    // With neither variable set, the path is empty.
    EXPECT_EQ(registryFilePath(), "");

    // Restores only the variables that were set before the test.
    if (savedData) setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (savedHome) setenv("HOME", home.c_str(), 1);
}

} // namespace
