// The settings-path tool as a real program over its command-line table.

#include "LodevaneRun.h"

#include <chrono>

using namespace lodevane_test;

namespace {

// SetUp points XDG_CONFIG_HOME here, so kDriverPath is the settings path the driver module is
// expected to report when the tool asks it. The cases "/Install alone asks the driver" and "no
// argument asks the driver" expect exactly that path.
constexpr char kConfigHome[] = "/nonexistent/cfg";
const std::string kDriverPath = std::string(kConfigHome) + "/PLAVENOR Quorvel/setting.inf";

// The exact bytes of a freshly written record: a [global] section holding only the Lodevane key,
// CRLF line ends and one blank line at the end. For example, "/p/s.inf" gives
// "[global]\r\nLodevane=/p/s.inf\r\n\r\n".
std::string pathFileWith(const std::string& value) {
    return "[global]\r\nLodevane=" + value + "\r\n\r\n";
}

// A shared library that loads but does not export the driver-information function.
std::string plainLibrary() {
    // Returns the first zlib that exists among the listed paths, or an empty string if none does.
    // On an empty result the loop skips the PlainFirst and PlainOnly cases instead of failing
    // them.
    for (const char* candidate : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                                  "/lib/i386-linux-gnu/libz.so.1", "/usr/lib/i386-linux-gnu/libz.so.1"})
        if (fs::exists(candidate)) return candidate;
    return std::string();
}

class Lodevane : public ::testing::Test {
  protected:
    // Runs before every test in this fixture. It skips on the 32-bit build, and it overwrites any
    // XDG_CONFIG_HOME the environment already holds (the third argument is 1), so the expected
    // paths do not depend on who runs the tests.
    void SetUp() override {
        SKIP_IF_NO_NATIVE_TOOL();
        setenv("XDG_CONFIG_HOME", kConfigHome, 1);
    }
};

} // namespace

TEST_F(Lodevane, CommandLineTable) {
    // Says what the folder holds beside the tool. None holds nothing. Beside holds the module
    // under its own name. UpperCase holds the module under an upper-case name. PlainFirst holds
    // the module plus a library without the export, whose name "aaa_plain.so" sorts before the
    // module's. PlainOnly holds only that library.
    enum Driver { None, Beside, UpperCase, PlainFirst, PlainOnly };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Driver driver;
        // With nullopt no lodevane.inf is written before the run.
        std::optional<std::string> before; // lodevane.inf before the run
        // The expected exit status, where -1 stands for 255 (see the comparison in the loop).
        int exit;
        // With nullopt lodevane.inf must not exist after the run, whether it was never made or was
        // deleted.
        std::optional<std::string> after; // lodevane.inf after the run (nullopt: none)
    } cases[] = {
        {"path argument",
         {"/home/u/.config/X/setting.inf"},
         None,
         {},
         0,
         pathFileWith("/home/u/.config/X/setting.inf")},
        // A path that drivers in other folders would read as another file,
        // or no path at all, cannot be meant: refused, the record kept.
        {"a relative path is refused",
         {"rel/setting.inf"},
         None,
         pathFileWith("/p/s.inf"),
         2,
         pathFileWith("/p/s.inf")},
        {"a bare file name is refused", {"setting.inf"}, None, {}, 2, {}},
        {"an empty path is refused", {""}, None, pathFileWith("/p/s.inf"), 2, pathFileWith("/p/s.inf")},
        {"an empty path is refused without a record as well", {""}, Beside, {}, 2, {}},
        {"further arguments are ignored",
         {"/p/s.inf", "/Uninstall", "more"},
         None,
         {},
         0,
         pathFileWith("/p/s.inf")},
        {"other keys survive a rewrite",
         {"/new/s.inf"},
         None,
         "; old comment\r\n[Other]\r\nx=1\r\n[global]\r\nkeep=2\r\nLodevane=/old/s.inf\r\n",
         0,
         "[Other]\r\nx=1\r\n\r\n[global]\r\nLodevane=/new/s.inf\r\nkeep=2\r\n\r\n"},
        {"an unreadable path file is replaced",
         {"/p/s.inf"},
         None,
         "[global]\r\nkeep=\t2\r\n",
         0,
         pathFileWith("/p/s.inf")},
        {"/Install with a name",
         {"/Install", "My Driver"},
         None,
         {},
         0,
         pathFileWith(std::string(kConfigHome) + "/My Driver/setting.inf")},
        {"/Install with a name and more arguments",
         {"/Install", "My Driver", "more"},
         None,
         {},
         0,
         pathFileWith(std::string(kConfigHome) + "/My Driver/setting.inf")},
        {"/Install with an empty name is refused", {"/Install", ""}, Beside, {}, 2, {}},
        {"/Install with a name that is a path is refused", {"/Install", "../x"}, Beside, {}, 2, {}},
        {"/Install with the name of the folder above is refused", {"/Install", ".."}, Beside, {}, 2, {}},
        {"/Install alone asks the driver", {"/Install"}, Beside, {}, 0, pathFileWith(kDriverPath)},
        {"/Install alone without a driver", {"/Install"}, None, {}, -1, {}},
        {"no argument asks the driver", {}, Beside, {}, 0, pathFileWith(kDriverPath)},
        {"no argument without a driver", {}, None, {}, -1, {}},
        {"an unknown switch is refused", {"/Foo"}, Beside, {}, 2, {}},
        // A file at the root is an absolute path of one part: recorded, not
        // taken for a switch.
        {"a file at the root is a path", {"/setting.inf"}, Beside, {}, 0, pathFileWith("/setting.inf")},
        {"a file at the root replaces a record",
         {"/s.inf"},
         None,
         pathFileWith("/p/s.inf"),
         0,
         pathFileWith("/s.inf")},
        {"an unknown dash option is refused",
         {"--bogus"},
         Beside,
         pathFileWith("/p/s.inf"),
         2,
         pathFileWith("/p/s.inf")},
        {"--help is not a path", {"--help"}, Beside, {}, 0, {}},
        {"a module suffix in other case is not a module", {}, UpperCase, {}, -1, {}},
        {"a library without the export is skipped", {}, PlainFirst, {}, 0, pathFileWith(kDriverPath)},
        {"only a library without the export", {}, PlainOnly, {}, -1, {}},
        {"/Uninstall removes the path file", {"/Uninstall"}, None, pathFileWith("/p/s.inf"), 0, {}},
        {"/Uninstall without a path file", {"/Uninstall"}, None, {}, -1, {}},
        {"/uninstall is case-sensitive: an unknown switch",
         {"/uninstall"},
         None,
         pathFileWith("/p/s.inf"),
         2,
         pathFileWith("/p/s.inf")},
        {"a line end in the path is refused",
         {"/p/s.inf\r\n[global]\r\nEvil=1"},
         None,
         pathFileWith("/p/s.inf"),
         -1,
         pathFileWith("/p/s.inf")},
        {"a tab in the path is refused", {"/p/a\tb.inf"}, None, {}, -1, {}},
    };
    const std::string plain = plainLibrary();
    // Each case gets a new ToolFolder, which is removed at the end of the iteration, so no record
    // or module carries over into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.driver == PlainFirst || c.driver == PlainOnly) && plain.empty()) continue;
        ToolFolder folder;
        if (c.driver == Beside || c.driver == PlainFirst) folder.addDriver(driverModuleName());
        if (c.driver == UpperCase) folder.addDriver("ASIO_PLAVENOR_X64.SO");
        if (c.driver == PlainFirst || c.driver == PlainOnly) folder.addFile(plain, "aaa_plain.so");
        if (c.before) writeBytes(folder.pathFile(), *c.before);
        // The tool's -1 failures arrive as exit status 255, so the expectation maps -1 to 255
        // before comparing.
        EXPECT_EQ(folder.run(c.args), c.exit == -1 ? 255 : c.exit);
        if (c.after) {
            EXPECT_EQ(readBytes(folder.pathFile()), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(folder.pathFile()));
        }
    }
}

TEST_F(Lodevane, FirstWriteIsExactlyThreeLines) {
    ToolFolder folder;
    ASSERT_EQ(folder.run({"/home/u/setting.inf"}), 0);
    EXPECT_EQ(readBytes(folder.pathFile()), "[global]\r\nLodevane=/home/u/setting.inf\r\n\r\n");
}

TEST_F(Lodevane, SameValueLeavesTheFileUntouched) {
    ToolFolder folder;
    // Not the written form: a rewrite would show.
    const std::string original = "\xEF\xBB\xBF; note\nLodevane = /home/u/setting.inf\n[Z]\nz=1\n";
    writeBytes(folder.pathFile(), original);
    // The file's time is set a day back, so that a rewrite with identical bytes would still be
    // caught by the time check below.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(folder.pathFile(), old);
    EXPECT_EQ(folder.run({"/home/u/setting.inf"}), 0);
    EXPECT_EQ(readBytes(folder.pathFile()), original);
    EXPECT_EQ(fs::last_write_time(folder.pathFile()), old);

    // The same with the driver's path, asked twice.
    ToolFolder withDriver;
    withDriver.addDriver(driverModuleName());
    // The first run with the driver writes the record. The second run asks the driver again, finds
    // the same path and must leave the file's time as it was.
    ASSERT_EQ(withDriver.run({}), 0);
    fs::last_write_time(withDriver.pathFile(), old);
    EXPECT_EQ(withDriver.run({}), 0);
    EXPECT_EQ(fs::last_write_time(withDriver.pathFile()), old);
}

TEST_F(Lodevane, NonAsciiPathIsStoredAsItsBytes) {
    ToolFolder folder;
    // The two high bytes in the name must come back unchanged in the record, with no conversion
    // applied.
    ASSERT_EQ(folder.run({"/home/J\xc3\xbcrgen/.config/X/setting.inf"}), 0);
    EXPECT_EQ(readBytes(folder.pathFile()), pathFileWith("/home/J\xc3\xbcrgen/.config/X/setting.inf"));
}

// What the tool says: the usage for --help and for an argument it does not
// take, and the reason beside a failure.
TEST_F(Lodevane, SaysWhyItFails) {
    struct Case {
        const char* what;
        std::string args;
        int exit;
        const char* says;
    } cases[] = {
        {"--help", "--help", 0, "usage: lodevane"},
        {"an unknown switch", "/Bogus", 2, "unknown argument /Bogus"},
        {"an unknown option", "-x", 2, "usage: lodevane"},
        {"a second /Uninstall", "/Uninstall", 255, "nothing to uninstall: there is no "},
        {"a relative path", "rel.inf", 2, "not an absolute path: rel.inf\nusage: lodevane"},
        {"an empty path", "''", 2, "an empty settings path\nusage: lodevane"},
        {"an empty name", "/Install ''", 2, "/Install takes the driver's name"},
        {"no driver to ask", "", 255, "no driver module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolFolder folder;
        const std::string output = folder.file("output.txt");
        // The args string is pasted into a sh -c line, so "''" passes one empty argument and ""
        // passes none. "exit $?" hands the tool's own status back to the caller.
        const std::string command =
            "'" + folder.file("lodevane") + "' " + c.args + " >'" + output + "' 2>&1; exit $?";
        platform::RunResult result = platform::runAndWait("/bin/sh", {"-c", command});
        ASSERT_TRUE(result.started);
        // In a fresh folder there is no path file, so "/Uninstall" has nothing to delete and fails
        // with 255.
        EXPECT_EQ(result.exitCode, c.exit);
        EXPECT_NE(readBytes(output).find(c.says), std::string::npos) << readBytes(output);
        // No case here may leave a record behind, whether it fails or only prints usage.
        EXPECT_FALSE(fs::exists(folder.pathFile()));
    }
}

// What the tool says when it succeeds, and the system's reason beside a
// write that fails (here lodevane.inf is a folder, which no file can replace).
TEST_F(Lodevane, SaysWhatItDidAndWhyAWriteFailed) {
    ToolFolder folder;
    const std::string output = folder.file("output.txt");
    // Each call overwrites output.txt, so the returned text is only what the last run printed.
    auto run = [&](const std::string& args, int exit) {
        const std::string command =
            "'" + folder.file("lodevane") + "' " + args + " >'" + output + "' 2>&1; exit $?";
        platform::RunResult result = platform::runAndWait("/bin/sh", {"-c", command});
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, exit) << args;
        return readBytes(output);
    };
    const std::string path = "/home/u/setting.inf";
    // The three messages come in order: the first run records the path, the second finds it
    // already recorded, and "/Uninstall" then deletes the file.
    EXPECT_EQ(run(path, 0), "lodevane: recorded " + path + " in " + folder.pathFile() + "\n");
    EXPECT_EQ(run(path, 0), "lodevane: " + folder.pathFile() + " already records " + path + "\n");
    EXPECT_EQ(run("/Uninstall", 0), "lodevane: deleted " + folder.pathFile() + "\n");

    // lodevane.inf is now a non-empty folder, so writing the record must fail. The tool then exits
    // with 255 and prints "cannot write" followed by the system's reason, and it does not claim to
    // have recorded anything.
    fs::create_directories(fs::path(folder.pathFile()) / "inside");
    const std::string said = run(path, 255);
    EXPECT_NE(said.find("lodevane: cannot write " + folder.pathFile() + ": "), std::string::npos) << said;
    EXPECT_EQ(said.find("recorded"), std::string::npos) << said;
}
