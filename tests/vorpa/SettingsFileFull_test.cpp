// labels: root
// Saving onto a full file system: the save reports false and the old file stays
// whole. The file system is a tiny tmpfs mounted in a private mount namespace;
// the test program runs itself again inside it to do the saves.

#include "platform/shell.h"
#include "vorpa/PathUtil.h"
#include "vorpa/SettingsFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr char kInnerTest[] = "SettingsFileFull.InnerSavesOnFullDisk";

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes zeros until the file system refuses more.
void fillUp(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string chunk(4096, '\0');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size() && std::fflush(file) == 0) {
    }
    std::fclose(file);
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isRoot() {
    // Only root may mount; the runner runs the suite as root.
    return platform::runAndWait("/bin/sh", {"-c", "test \"$(id -u)\" = 0"}).exitCode == 0;
}

} // namespace

TEST(SettingsFileFull, SaveOntoAFullFileSystemKeepsTheOldFile) {
    if (!isRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
    std::random_device seed;
    fs::path folder = fs::temp_directory_path() / ("settings_full_" + std::to_string(seed()));
    fs::create_directories(folder);
    const std::string script = "mount -t tmpfs -o size=64k,mode=0755 qvfull \"$1\" && "
                               "exec env QV_FULL_FS_DIR=\"$1\" \"$2\" --gtest_filter=\"$3\"";
    platform::RunResult result = platform::runAndWait(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                             folder.string(), modulePathUtf8(), kInnerTest});
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
}

// Runs only inside the namespace that the test above sets up.
TEST(SettingsFileFull, InnerSavesOnFullDisk) {
    const char* dir = std::getenv("QV_FULL_FS_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by SaveOntoAFullFileSystemKeepsTheOldFile";
    const std::string folder = std::string(dir) + "/";
    const std::string path = folder + "setting.inf";

    SettingsFile old;
    ASSERT_TRUE(old.set("Version", "1"));
    ASSERT_TRUE(old.set("Keep", "the old value"));
    ASSERT_TRUE(old.save(path));
    const std::string oldBytes = readBytes(path);

    fillUp(folder + "fill");

    // Nothing fits at all.
    SettingsFile small;
    ASSERT_TRUE(small.set("Version", "2"));
    EXPECT_FALSE(small.save(path));
    EXPECT_EQ(readBytes(path), oldBytes);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"fill", "setting.inf"}));

    // A part fits: a few pages free, a file larger than them.
    fs::resize_file(folder + "fill", fs::file_size(folder + "fill") - 8192);
    SettingsFile large;
    ASSERT_TRUE(large.set("Big", std::string(40000, 'b')));
    EXPECT_FALSE(large.save(path));
    EXPECT_EQ(readBytes(path), oldBytes);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"fill", "setting.inf"}));

    // With room again the save goes through.
    fs::remove(folder + "fill");
    EXPECT_TRUE(large.save(path));
    EXPECT_EQ(readBytes(path), large.serialise());
}
