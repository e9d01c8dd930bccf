// labels: root
// The screenshot script runs its own X server on a display that no other
// server holds. Here every display it could once have picked at random is held
// (a lock file naming a live process, as a running server leaves it) inside a
// private /tmp, and the script's program is a stand-in that only asks the
// display it was given for its size: the size comes from the script's own
// server, never from a display that belongs to someone else.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ShotsDisplay, TheScriptDrawsOnlyOnADisplayOfItsOwn) {
    const char* source = std::getenv("QV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb and xdotool are not installed (scripts/setup.sh installs them)";
    // Outside /tmp, which the run replaces by a private one.
    char pattern[] = "/var/tmp/qv-shots-display.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    fs::create_directories(folder / "build" / "bin");
    const fs::path program = folder / "build" / "bin" / "target_dialog_shots";
    // The stand-in for the shots program: its first argument is the output folder.
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo \"$DISPLAY\" >\"$1/display\"\n"
                              "xdotool getdisplaygeometry >\"$1/geometry\" 2>\"$1/error\"\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(folder / "out");
    // The script runs from a copy beside them: the private /tmp would hide a
    // clone that lies under /tmp.
    fs::create_directories(folder / "docs");
    fs::copy_file(fs::path(source) / "docs" / "target-dialog-shots.sh",
                  folder / "docs" / "target-dialog-shots.sh");
    // /tmp is private to the run, so the held displays touch no other server.
    const std::string line = "unshare --mount --propagation private sh -c '"
                             "mount -t tmpfs none /tmp && mkdir -m 1777 /tmp/.X11-unix && "
                             "for n in $(seq 90 189); do printf \"%10d\\n\" 1 >/tmp/.X$n-lock; done && "
                             "timeout 120 bash \"$0\" \"$1\" \"$2\"' '" +
                             (folder / "docs" / "target-dialog-shots.sh").string() + "' '" +
                             (folder / "build").string() + "' '" + (folder / "out").string() + "'";
    const int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string display = readText(folder / "out" / "display");
    EXPECT_EQ(readText(folder / "out" / "geometry"), "1024 768\n")
        << "display " << display << ": " << readText(folder / "out" / "error");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace
