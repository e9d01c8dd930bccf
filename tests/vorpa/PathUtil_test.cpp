/*
 * Checks the path helpers against POSIX paths, where a text ending in '/' names a folder and one
 * without names a file. The pure string helpers are tested on literals, while the existence checks
 * and the upward search use real files made under a TempFolder, which is removed when it goes out
 * of scope. The last test ties the module-path queries to the running test program itself.
 */
#include "vorpa/PathUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
  public:
    TempFolder() {
        std::random_device seed;
        // Two random_device draws joined after "pathutil_" make a name that a parallel or earlier
        // run is unlikely to have left behind.
        path_ = fs::temp_directory_path() / ("pathutil_" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing if the removal fails; a
        // leftover folder is then simply ignored.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // The trailing '/' lets the tests append names directly, and it makes the text count as a
    // folder for helpers that look at the last character.
    std::string str() const { return path_.string() + "/"; }

  private:
    fs::path path_;
};

void touch(const std::string& path) {
    // The temporary stream writes one byte and closes at the end of the full expression, so the
    // file exists with content before the next check runs.
    std::ofstream(path) << "x";
}

} // namespace

TEST(PathUtil, SeparatorIsThePlatformsOwn) {
    EXPECT_EQ(pathSeparator(), '/');
}

TEST(PathUtil, DirectoryOf) {
    // A result keeps its trailing separator: "/x" gives the root "/", and an input already ending
    // in '/' comes back unchanged. Backslashes are not separators here, so "a\\b\\c" has no folder
    // part.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b.txt", "/a/"}, {"/a/", "/a/"}, {"b.txt", ""}, {"/x", "/"}, {"", ""}, {"a\\b\\c", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(directoryOf(c.in), c.out) << c.in;
}

TEST(PathUtil, ToParentDirectory) {
    std::string path = "/dir/setting.inf";
    EXPECT_TRUE(toParentDirectory(path));
    EXPECT_EQ(path, "/dir/");
    EXPECT_FALSE(toParentDirectory(path)); // already a folder
    EXPECT_EQ(path, "/dir/");
    // A bare name has no folder to step up to, so false is returned and the string is left
    // untouched.
    std::string bare = "setting.inf";
    EXPECT_FALSE(toParentDirectory(bare));
    EXPECT_EQ(bare, "setting.inf");
    std::string empty;
    EXPECT_FALSE(toParentDirectory(empty));
}

TEST(PathUtil, ParentOfDirectory) {
    std::string path = "/a/b/";
    EXPECT_TRUE(parentOfDirectory(path));
    EXPECT_EQ(path, "/a/");
    EXPECT_TRUE(parentOfDirectory(path));
    EXPECT_EQ(path, "/");
    EXPECT_FALSE(parentOfDirectory(path)); // the root has no parent
    EXPECT_EQ(path, "/");
    // A relative path with a single folder has no parent to move to, and a path without a trailing
    // separator is refused as a file. Both are left unchanged.
    std::string first = "a/";
    EXPECT_FALSE(parentOfDirectory(first));
    EXPECT_EQ(first, "a/");
    std::string file = "/a/b";
    EXPECT_FALSE(parentOfDirectory(file));
    EXPECT_EQ(file, "/a/b");
}

TEST(PathUtil, TrailingSeparator) {
    // The check counts an empty path as ending in a separator, yet withTrailingBackslash turns the
    // empty path into "./" rather than "/".
    EXPECT_TRUE(endsWithBackslash(""));
    EXPECT_TRUE(endsWithBackslash("/x/"));
    EXPECT_FALSE(endsWithBackslash("/x"));
    EXPECT_EQ(withTrailingBackslash("/x"), "/x/");
    EXPECT_EQ(withTrailingBackslash("/x/"), "/x/");
    EXPECT_EQ(withTrailingBackslash(""), "./");
}

TEST(PathUtil, ExistenceChecks) {
    TempFolder temp;
    std::string file = temp.str() + "f.txt";
    touch(file);
    // The second argument selects the kind expected: true for a folder, false for a file. Any
    // mismatch in kind gives false, just as a missing path does.
    EXPECT_TRUE(existsAs(file, false));
    EXPECT_FALSE(existsAs(file, true));
    EXPECT_TRUE(existsAs(temp.str(), true));
    EXPECT_FALSE(existsAs(temp.str(), false));
    EXPECT_FALSE(existsAs("", false));
    EXPECT_FALSE(existsAs(temp.str() + "missing", false));
    EXPECT_TRUE(pathExists(file));
    EXPECT_TRUE(pathExists(temp.str()));
    EXPECT_FALSE(pathExists(""));
    EXPECT_FALSE(pathExists(temp.str() + "missing/"));
}

TEST(PathUtil, FindUpwardLooksInEachFolderAbove) {
    TempFolder temp;
    fs::create_directories(temp.str() + "a/b/c");
    fs::create_directories(temp.str() + "a/tools");
    touch(temp.str() + "a/marker.inf");

    // The search climbs c, then b, then a, and stops at the first folder holding the name. On a
    // hit, the argument is replaced by the full path of the match.
    std::string folder = temp.str() + "a/b/c/";
    EXPECT_TRUE(findUpward(folder, "marker.inf"));
    EXPECT_EQ(folder, temp.str() + "a/marker.inf");

    folder = temp.str() + "a/b/c/";
    // A name ending in '/' is looked for as a folder, so this search finds the tools folder beside
    // b.
    EXPECT_TRUE(findUpward(folder, "tools/"));
    EXPECT_EQ(folder, temp.str() + "a/tools/");

    // The kind must match: a folder named like the file is no hit.
    folder = temp.str() + "a/b/c/";
    EXPECT_FALSE(findUpward(folder, "tools"));

    folder = temp.str() + "a/b/c";
    EXPECT_FALSE(findUpward(folder, "marker.inf")); // not a folder path
    EXPECT_EQ(folder, temp.str() + "a/b/c");
}

TEST(PathUtil, ModulePathIsThisProgram) {
    std::string exe = modulePathUtf8();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    EXPECT_TRUE(existsAs(exe, false));
    // The vorpa library's unit tests are one program.
    EXPECT_NE(exe.find("vorpa_unit_tests"), std::string::npos) << exe;
    std::string copy;
    exePath(copy);
    EXPECT_EQ(copy, exe);
    // An address inside this program maps back to the program's own file.
    EXPECT_EQ(modulePathOfAddress(reinterpret_cast<const void*>(&modulePathUtf8)), exe);
}
