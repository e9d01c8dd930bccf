// The test host program's command line: what it refuses before it looks for a
// driver (with exit code 2, as the other tools do), and what it tells a user
// whose registry holds no driver yet.

#include "support/RegistrySandbox.h"

#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string binFolder() {
    const char* bin = std::getenv("QV_BIN_DIR");
    return bin != nullptr ? std::string(bin) + "/" : std::string();
}

struct ToolRun {
    int exit = -1;
    std::string output; // standard output and error together
};

ToolRun runTool(const std::string& folder, const std::string& args) {
    const std::string outputFile = folder + "/output.txt";
    const std::string command = "'" + binFolder() + "test_host' " + args + " >'" + outputFile + "' 2>&1";
    ToolRun run;
    const platform::RunResult result = platform::runAndWait("/bin/sh", {"-c", command});
    EXPECT_TRUE(result.started);
    run.exit = result.exitCode;
    std::ifstream in(outputFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

TEST(TestHostArguments, RefusesWhatItCannotUse) {
    if (sizeof(void*) == 4) GTEST_SKIP() << "the test host is run by the 64-bit build";
    qvtest::RegistrySandbox registry;
    const struct Case {
        const char* args;
        int exit;
        const char* says;
    } cases[] = {
        {"--seconds abc", 2, "--seconds takes whole seconds"},
        {"--seconds -1", 2, "--seconds takes whole seconds"},
        {"--seconds 2x", 2, "--seconds takes whole seconds"},
        {"--rate fast", 2, "--rate takes a rate in Hz"},
        {"--rate 0", 2, "--rate takes a rate in Hz"},
        {"--rate", 2, "--rate needs a value"},
        {"--bogus", 2, "unknown option --bogus"},
        {"a b", 2, "one DRIVER at most: \"a\" and \"b\" given"},
        {"--rate 48000 a --seconds 1 b", 2, "one DRIVER at most: \"a\" and \"b\" given"},
        {"--help", 0, "usage: test_host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = runTool(registry.folder(), c.args);
        EXPECT_EQ(run.exit, c.exit) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        // Refused before anything is looked up: no driver list.
        EXPECT_EQ(run.output.find("no driver installed"), std::string::npos) << run.output;
    }
}

TEST(TestHostArguments, AnEmptyRegistrySaysWhereItLookedAndHowToRegister) {
    if (sizeof(void*) == 4) GTEST_SKIP() << "the test host is run by the 64-bit build";
    qvtest::RegistrySandbox registry;
    const ToolRun run = runTool(registry.folder(), "--seconds 1 --rate 44100");
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find("no driver installed in the registry file " + registry.file()),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("test_host --register "), std::string::npos) << run.output;
}

// A driver asked for by name in an empty registry: the text names the empty
// registry, not "the lines above" that are not there.
TEST(TestHostArguments, ANamedDriverInAnEmptyRegistrySaysTheRegistryIsEmpty) {
    if (sizeof(void*) == 4) GTEST_SKIP() << "the test host is run by the 64-bit build";
    qvtest::RegistrySandbox registry;
    const ToolRun run = runTool(registry.folder(), "--seconds 1 SomeDriver");
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find("no driver named \"SomeDriver\" is registered: the registry file " +
                              registry.file() + " holds no driver"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("lines above"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("test_host --register "), std::string::npos) << run.output;
}

// --help says what each option does and what it is without it.
TEST(TestHostArguments, HelpExplainsEveryOptionAndItsDefault) {
    if (sizeof(void*) == 4) GTEST_SKIP() << "the test host is run by the 64-bit build";
    qvtest::RegistrySandbox registry;
    const ToolRun run = runTool(registry.folder(), "--help");
    EXPECT_EQ(run.exit, 0) << run.output;
    for (const char* says : {"--register MODULE  register", "--control-panel    open", "(default 2)",
                             "(default 48000)", "(default: the first one installed)", "exit status: 0"})
        EXPECT_NE(run.output.find(says), std::string::npos) << says << "\n" << run.output;
}

} // namespace
