// scripts/win-tests.sh checks its arguments before anything else: --help
// prints the usage and exits 0, and anything it does not take ends it with
// one line naming it, the usage and exit code 2, all before any setup or
// build (recording stand-ins for the commands those would run show that none
// ran).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One run of the script: its exit code, or -1 when the shell did not exit normally, and everything
// it wrote to stdout and stderr.
struct ScriptRun {
    int status = -1;
    std::string out, err;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WinTestsArguments : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* source = std::getenv("QV_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        script_ = fs::path(source) / "scripts" / "win-tests.sh";
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/qv-win-tests-args.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The commands a setup or a build starts with, each recording its call
        // (none may change this machine, whatever the script does).
        fs::create_directory(folder_ / "bin");
        for (const char* name :
             {"apt-get", "apt-cache", "dpkg", "dpkg-query", "sudo", "cmake", "ninja", "wine", "unshare"}) {
            const fs::path fake = folder_ / "bin" / name;
            std::ofstream(fake) << "#!/bin/sh\necho \"" << name << " $*\" >>'" << (folder_ / "calls").string()
                                << "'\nexit 1\n";
            fs::permissions(fake, fs::perms::owner_all);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    ScriptRun winTests(const std::string& arguments) {
        const std::string line = "PATH='" + (folder_ / "bin").string() + "':\"$PATH\" timeout 60 bash '" +
                                 script_.string() + "' " + arguments + " >'" + (folder_ / "out").string() +
                                 "' 2>'" + (folder_ / "err").string() + "'";
        const int status = std::system(line.c_str());
        ScriptRun run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readText(folder_ / "out");
        run.err = readText(folder_ / "err");
        return run;
    }
    // The calls file is appended to and never cleared within a test, so it covers every run so
    // far.
    std::string calls() const { return readText(folder_ / "calls"); }

    fs::path script_, folder_;
};

// Matched as a substring, so it must equal the script's usage line character for character.
const std::string kUsage = "scripts/win-tests.sh [win64|win32] [--no-build] [--help]";

TEST_F(WinTestsArguments, HelpPrintsTheUsageAndRunsNothing) {
    // --help wins wherever it stands, also after a preset or --no-build.
    for (const char* help : {"--help", "-h", "win32 --help", "--no-build --help"}) {
        const ScriptRun run = winTests(help);
        EXPECT_EQ(run.status, 0) << help << "\n" << run.err;
        EXPECT_NE(run.out.find(kUsage), std::string::npos) << help << "\n" << run.out;
        EXPECT_NE(run.out.find("--no-build"), std::string::npos) << help;
        EXPECT_EQ(run.err, "") << help;
        EXPECT_EQ(calls(), "") << help;
    }
}

TEST_F(WinTestsArguments, AnythingElseIsRefusedWithOneLineAndTheUsage) {
    // Each case pairs the arguments with the exact first line expected on stderr.
    const struct {
        const char* arguments;
        const char* line;
    } cases[] = {
        {"--bogus", "win-tests: unknown option: --bogus"},
        {"win64 --bogus", "win-tests: unknown option: --bogus"},
        {"--no-build --preset=win64", "win-tests: unknown option: --preset=win64"},
        {"win65", "win-tests: win65: not a preset (win64 or win32)"},
        {"default", "win-tests: default: not a preset (win64 or win32)"},
        {"win64 win32", "win-tests: win32: one preset only (already win64)"},
    };
    for (const auto& c : cases) {
        const ScriptRun run = winTests(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.out << run.err;
        // Only up to the first newline is compared, because the usage follows on later lines.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line) << c.arguments;
        EXPECT_NE(run.err.find(kUsage), std::string::npos) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.arguments;
        // Because calls accumulates, an empty result after each case shows that no case so far ran
        // any setup or build command.
        EXPECT_EQ(calls(), "") << c.arguments;
    }
}

} // namespace
