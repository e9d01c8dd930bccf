// labels: root
// The settings-path tool in a folder it cannot write: a read-only bind mount in a
// private mount namespace (as root, file permissions alone would not stop it).

#include "LodevaneRun.h"

using namespace lodevane_test;

namespace {

// Runs the tool of the folder with its folder mounted read-only.
int runReadOnly(const ToolFolder& folder, const std::vector<std::string>& args) {
    std::vector<std::string> command = {
        "--mount",
        "--propagation",
        "private",
        "--",
        "/bin/sh",
        "-c",
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
        "sh",
        folder.dir(),
        folder.file("lodevane")};
    command.insert(command.end(), args.begin(), args.end());
    platform::RunResult result = platform::runAndWait("/usr/bin/unshare", command);
    EXPECT_TRUE(result.started);
    return result.exitCode;
}

} // namespace

TEST(LodevaneReadOnly, CannotWriteOrDeleteThePathFile) {
    SKIP_IF_NO_NATIVE_TOOL();
    if (platform::runAndWait("/bin/sh", {"-c", "test \"$(id -u)\" = 0"}).exitCode != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";

    ToolFolder folder;
    // No file yet: creating one fails.
    EXPECT_EQ(runReadOnly(folder, {"/home/u/setting.inf"}), 255);
    EXPECT_FALSE(fs::exists(folder.pathFile()));

    // A file with another value: replacing it fails and the old one stays.
    const std::string old = "[global]\r\nLodevane=/old/setting.inf\r\n\r\n";
    writeBytes(folder.pathFile(), old);
    EXPECT_EQ(runReadOnly(folder, {"/home/u/setting.inf"}), 255);
    EXPECT_EQ(readBytes(folder.pathFile()), old);

    // The same value needs no write and succeeds.
    EXPECT_EQ(runReadOnly(folder, {"/old/setting.inf"}), 0);

    // Deleting fails as well.
    EXPECT_EQ(runReadOnly(folder, {"/Uninstall"}), 255);
    EXPECT_EQ(readBytes(folder.pathFile()), old);

    // Outside the namespace the folder is writable as before.
    EXPECT_EQ(folder.run({"/home/u/setting.inf"}), 0);
    EXPECT_EQ(readBytes(folder.pathFile()), "[global]\r\nLodevane=/home/u/setting.inf\r\n\r\n");
}
