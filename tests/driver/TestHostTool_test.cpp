// labels: net root
// The test host program against the built driver: it registers the module as
// an installer does, finds the driver in the list of installed drivers,
// creates it through the class factory and drives it until init, which finds
// no target in an empty namespace; with an emulated target that goes silent
// mid-stream, the reset the driver then asks for ends the host's stream (stop,
// dispose, release) instead of its waiting on; and the recipe in docs/driver.md that
// streams from it to the demo's target.

#include "driver/AsioRegistration.h"
#include "support/DriverFolders.h"
#include "support/LoopbackResponder.h"
#include "support/RegistrySandbox.h"
#include "support/TargetEmulator.h"
#include "support/TestHost.h"

#include "quorvel/target/Target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string binFolder() {
    const char* bin = std::getenv("QV_BIN_DIR");
    return bin != nullptr ? std::string(bin) + "/" : std::string();
}

// The tool and a copy of the built module in a driver folder of its own, a
// registry of its own and a fresh namespace to run in.
class TestHostTool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        host = qvtest::TestHost::create(&why);
        if (!host) GTEST_SKIP() << why;
        const std::string module = binFolder() + QUORVEL::AsioRegistration::moduleFileName();
        ASSERT_TRUE(fs::exists(tool)) << tool;
        ASSERT_TRUE(fs::exists(module)) << module;
        fs::copy_file(module, installed);
    }

    std::unique_ptr<qvtest::TestHost> host;
    const std::string tool = binFolder() + "test_host";
    qvtest::RegistrySandbox registry;
    qvtest::DriverFolders folders;
    const std::string installed = folders.driverFolder() + QUORVEL::AsioRegistration::moduleFileName();
};

TEST_F(TestHostTool, CreatesTheRegisteredDriverAndDrivesItToInit) {
    qvtest::DriverFolders::write(folders.factoryPath(), "Version=2\r\nSyncBufferCount=4\r\n");
    qvtest::DriverFolders::write(folders.userPath(), "Version=1\r\n");

    std::string output;
    const int status = host->runProcess({tool, "--register", installed}, &output);
    EXPECT_EQ(status, 3) << output; // init failed: no target here
    EXPECT_NE(output.find("register: 0x00000000"), std::string::npos) << output;
    EXPECT_NE(output.find("driver: PLAVENOR Quorvel {7C41E2B0-5D93-4A6F-B8E1-0F2C9A6D3B57}"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("create PLAVENOR Quorvel: 0x00000000"), std::string::npos) << output;
    EXPECT_NE(output.find("getDriverVersion: 1"), std::string::npos) << output;
    // The name comes from init, which found no target: no empty name is shown.
    EXPECT_EQ(output.find("getDriverName:"), std::string::npos) << output;
    EXPECT_NE(output.find("init: 0"), std::string::npos) << output;
    // It says which settings file the driver read and where it looked.
    EXPECT_NE(output.find("init: settings from " + folders.userPath() + " (the per-user settings file)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("init: target address: none in TargetAddress, so discovery on the link-local "
                          "interfaces only"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("release: 0"), std::string::npos) << output;
    // The module found its own folder and the per-user file: the newer factory
    // values replaced the user's.
    EXPECT_NE(qvtest::DriverFolders::read(folders.userPath()).find("SyncBufferCount=4"), std::string::npos);
}

// The control panel of a driver whose folder holds no configuration program:
// the host says once that it failed and why, with no bare error code first.
TEST_F(TestHostTool, ControlPanelWithoutTheProgramSaysWhyOnce) {
    qvtest::DriverFolders::write(folders.factoryPath(), "Version=2\r\n");
    qvtest::DriverFolders::write(folders.userPath(), "Version=1\r\n");
    std::string output;
    const int status = host->runProcess({tool, "--register", installed, "--control-panel"}, &output);
    EXPECT_EQ(status, 3) << output;
    const size_t failed = output.find("controlPanel failed: ");
    ASSERT_NE(failed, std::string::npos) << output;
    EXPECT_EQ(output.find("controlPanel failed: (no reason given)"), std::string::npos) << output;
    EXPECT_EQ(output.find("controlPanel: "), std::string::npos) << output;
    // The buffer sizes before and after it.
    EXPECT_LT(output.find("getBufferSize: "), failed) << output;
    EXPECT_NE(output.find("getBufferSize: ", failed), std::string::npos) << output;
    EXPECT_NE(output.find("release: 0"), std::string::npos) << output;
}

// The recipe for a stream from test_host in docs/driver.md, run as written (the build
// folder and the copy's folder put in), from the states a user can be in: the
// per-user settings file the configuration program made (the factory file's
// Version, no target in it), none at all, a settings folder of their own in
// $XDG_CONFIG_HOME, and the copy left by an earlier run whose lodevane.inf
// names the user's file. The driver reads the settings the recipe wrote and
// plays; the user's files stay as they were.
class TestHostRecipe : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "the recipe needs a user namespace (unshare -rn), which this system refuses";
        const char* source = std::getenv("QV_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        std::ifstream readme(std::string(source) + "/docs/driver.md");
        std::string line;
        bool in = false;
        while (std::getline(readme, line)) {
            if (!in && line.rfind("      cp -rT build/default/bin /tmp/quorvel-host", 0) != 0) continue;
            if (line.empty()) break;
            in = true;
            recipe_ += line.substr(std::min<size_t>(6, line.size())) + "\n";
        }
        ASSERT_FALSE(recipe_.empty()) << "no test_host recipe in docs/driver.md";
        char pattern[] = "/tmp/qv-recipe.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        bin_ = binFolder();
        if (!bin_.empty() && bin_.back() == '/') bin_.pop_back();
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    // The recipe with this build and this test's folders; extra goes before
    // test_host's own arguments.
    std::string recipe(const std::string& extra) const {
        std::string text = recipe_;
        const auto put = [&text](const std::string& from, const std::string& to) {
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        put("build/default/bin", bin_);
        put("/tmp/quorvel-host", folder_ + "/copy");
        if (!extra.empty()) put("/test_host --register", "/test_host " + extra + " --register");
        return text;
    }
    // Runs it as a user whose home is home (XDG_CONFIG_HOME as given, empty:
    // unset), in the copy's parent folder; its exit status and output.
    int run(const std::string& home, const std::string& config, const std::string& extra,
            std::string* output) {
        const std::string script = folder_ + "/recipe.sh", out = folder_ + "/output.txt";
        qvtest::DriverFolders::write(script, recipe(extra));
        const std::string line = "cd '" + folder_ + "' && env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME='" +
                                 home + "' " + (config.empty() ? "" : "XDG_CONFIG_HOME='" + config + "' ") +
                                 "QV_REGISTRY_FILE='" + folder_ + "/registry.txt' timeout 120 sh '" + script +
                                 "' >'" + out + "' 2>&1";
        const int status = std::system(line.c_str());
        *output = qvtest::DriverFolders::read(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string recipe_, folder_, bin_;
};

TEST_F(TestHostRecipe, PlaysFromEveryStateOfTheUsersSettings) {
    const std::string factory = qvtest::DriverFolders::read(binFolder() + "setting_org.inf");
    ASSERT_FALSE(factory.empty());
    const struct Case {
        const char* state;
        bool userFile;     // ~/.config/PLAVENOR Quorvel/setting.inf, as the configuration program makes it
        bool ownConfig;    // XDG_CONFIG_HOME set to a folder of the user's with a settings file
        bool earlierCopy;  // an earlier run's copy, its lodevane.inf naming the user's file
        const char* extra; // more arguments for test_host
        int exit;
        const char* says;
    } cases[] = {
        {"a per-user settings file", true, false, false, "", 0, "start: 0"},
        {"no settings file", false, false, false, "", 0, "start: 0"},
        {"a settings folder in XDG_CONFIG_HOME", false, true, false, "", 0, "start: 0"},
        {"an earlier copy naming the user's file", true, false, true, "", 0, "start: 0"},
        {"a rate the driver cannot stream", true, false, false, "--rate 12345", 4,
         "test_host: the driver cannot stream 12345 Hz to its target: nothing played"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const std::string home = folder_ + "/home";
        std::error_code ignored;
        fs::remove_all(home, ignored);
        fs::remove_all(folder_ + "/copy", ignored);
        fs::create_directories(home);
        const std::string userFile = home + "/.config/PLAVENOR Quorvel/setting.inf";
        const std::string ownFile = home + "/cfg/PLAVENOR Quorvel/setting.inf";
        if (c.userFile) qvtest::DriverFolders::write(userFile, factory);
        if (c.ownConfig) qvtest::DriverFolders::write(ownFile, factory);
        if (c.earlierCopy)
            qvtest::DriverFolders::write(folder_ + "/copy/lodevane.inf",
                                         "[global]\r\nLodevane=" + userFile + "\r\n");
        std::string output;
        const int status = run(home, c.ownConfig ? home + "/cfg" : "", c.extra, &output);
        EXPECT_EQ(status, c.exit) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_NE(output.find("release: 0"), std::string::npos) << output;
        if (c.exit == 0) {
            EXPECT_EQ(output.find("init failed"), std::string::npos) << output;
            // After init the driver has its name, and the host shows it.
            const size_t name = output.find("getDriverName: ");
            ASSERT_NE(name, std::string::npos) << output;
            EXPECT_GT(name, output.find("init: 1")) << output;
            EXPECT_NE(output[name + 15], '\n') << output;
        }
        // The user's own settings are neither changed nor made.
        if (c.userFile) {
            EXPECT_EQ(qvtest::DriverFolders::read(userFile), factory);
        }
        if (c.ownConfig) {
            EXPECT_EQ(qvtest::DriverFolders::read(ownFile), factory);
        }
        if (!c.userFile) {
            EXPECT_FALSE(fs::exists(userFile));
        }
        // The recipe ends its target with itself, so it runs again at once
        // (a target still running would keep its program file busy for cp).
        EXPECT_NE(std::system(("pgrep -f '" + folder_ + "/copy/[d]emo_target' >/dev/null").c_str()), 0)
            << "the recipe's target outlived it";
    }
}

TEST_F(TestHostTool, SilentTargetEndsTheStreamWithAResetRequest) {
    qvtest::DriverFolders::write(folders.factoryPath(),
                                 "Version=2\r\nTargetAddress=::1,19642\r\nTargetPO=1\r\n"
                                 "InterLoopback=enable\r\n");
    qvtest::DriverFolders::write(folders.userPath(), "Version=1\r\n");

    // The target and its responder live in the host's namespace.
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x800 | (0x6ull << 32) | (0xFull << 35);
    std::unique_ptr<qvtest::TargetEmulator> target;
    std::unique_ptr<QUORVEL::Target> responder;
    host->runInThread([&] {
        target = std::make_unique<qvtest::TargetEmulator>(config);
        if (target->start()) responder = qvtest::startLoopbackResponder(*target);
    });
    ASSERT_NE(responder, nullptr);

    // A stream of 60 s that the target leaves after its first packets.
    std::string output;
    int status = -1;
    std::thread run([&] {
        status = host->runProcess({tool, "--register", installed, "--seconds", "60"}, &output);
    });
    const bool streamed = target->waitAudioPackets(200, 30000);
    target->setSilent(true);
    const auto silentAt = std::chrono::steady_clock::now();
    run.join();
    const auto took = std::chrono::steady_clock::now() - silentAt;
    std::printf("test_host ended %lld ms after the target went silent\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    responder->close();
    ASSERT_TRUE(streamed) << output;
    EXPECT_EQ(status, 5) << output;
    EXPECT_NE(output.find("reset request: the driver's stream ended without a stop"), std::string::npos)
        << output;
    EXPECT_NE(output.find("stop: 0"), std::string::npos) << output;
    EXPECT_NE(output.find("disposeBuffers: 0"), std::string::npos) << output;
    EXPECT_NE(output.find("release: 0"), std::string::npos) << output;
    // Well before the 60 s the host would otherwise have waited.
    EXPECT_LT(took, std::chrono::seconds(30)) << output;
}

// The configuration program's recipe in docs/program.md, run as written with
// a stand-in for the program that ends after a second: the recipe's target
// ends with it instead of running on for its 600 s, and the saves go to the
// copy's own settings folder.
TEST(ProgramRecipe, EndsItsTargetWithTheProgram) {
    if (std::system("unshare -rn --pid --fork true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the recipe needs user, network and process namespaces, which this system refuses";
    const char* source = std::getenv("QV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream doc(std::string(source) + "/docs/program.md");
    std::string line, recipe;
    bool in = false;
    while (std::getline(doc, line)) {
        if (!in && line.rfind("    cp -rT build/default/bin /tmp/quorvel", 0) != 0) continue;
        if (line.empty()) break;
        in = true;
        recipe += line.substr(std::min<size_t>(4, line.size())) + "\n";
    }
    ASSERT_FALSE(recipe.empty()) << "no program recipe in docs/program.md";
    char pattern[] = "/tmp/qv-program-recipe.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::string bin = binFolder();
    if (!bin.empty() && bin.back() == '/') bin.pop_back();
    const auto put = [&recipe](const std::string& from, const std::string& to) {
        for (size_t at = recipe.find(from); at != std::string::npos; at = recipe.find(from, at + to.size()))
            recipe.replace(at, from.size(), to);
    };
    put("build/default/bin", bin);
    put("/tmp/quorvel", folder + "/copy");
    // The stand-in takes the program's place in the copy, which keeps it.
    put("./quorvel_asio_configura", "./stand-in");
    qvtest::DriverFolders::write(folder + "/copy/stand-in", "#!/bin/sh\nsleep 1\necho stand-in ran\n");
    fs::permissions(folder + "/copy/stand-in", fs::perms::owner_all);
    qvtest::DriverFolders::write(folder + "/recipe.sh", recipe);
    const std::string out = folder + "/output.txt";
    const int status =
        std::system(("cd '" + folder + "' && timeout 120 sh recipe.sh >'" + out + "' 2>&1").c_str());
    const std::string output = qvtest::DriverFolders::read(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("stand-in ran"), std::string::npos) << output;
    EXPECT_NE(
        qvtest::DriverFolders::read(folder + "/copy/target.log").find("demo_target: sink on port 19700"),
        std::string::npos);
    EXPECT_NE(std::system("pgrep -f '[d]emo_target --loopback --sink-port 19700' >/dev/null"), 0)
        << "the recipe's target outlived the program";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace
