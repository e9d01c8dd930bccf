// labels: net root
// The test host program against the built driver: it registers the module as
// an installer does, finds the driver in the list of installed drivers,
// creates it through the class factory and drives it until init, which finds
// no target in an empty namespace; and with an emulated target that goes
// silent mid-stream, the reset the driver then asks for ends the host's
// stream (stop, dispose, release) instead of its waiting on.

#include "driver/AsioRegistration.h"
#include "support/DriverFolders.h"
#include "support/LoopbackResponder.h"
#include "support/RegistrySandbox.h"
#include "support/TargetEmulator.h"
#include "support/TestHost.h"

#include "quorvel/target/Target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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
    EXPECT_NE(output.find("init: 0"), std::string::npos) << output;
    EXPECT_NE(output.find("release: 0"), std::string::npos) << output;
    // The module found its own folder and the per-user file: the newer factory
    // values replaced the user's.
    EXPECT_NE(qvtest::DriverFolders::read(folders.userPath()).find("SyncBufferCount=4"), std::string::npos);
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

} // namespace
