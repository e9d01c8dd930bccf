// labels: net root
// The test host program against the built driver: it registers the module as
// an installer does, finds the driver in the list of installed drivers,
// creates it through the class factory and drives it until init, which finds
// no target in an empty namespace.

#include "driver/AsioRegistration.h"
#include "support/DriverFolders.h"
#include "support/RegistrySandbox.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string binFolder() {
    const char* bin = std::getenv("QV_BIN_DIR");
    return bin != nullptr ? std::string(bin) + "/" : std::string();
}

TEST(TestHostTool, CreatesTheRegisteredDriverAndDrivesItToInit) {
    std::string why;
    auto host = qvtest::TestHost::create(&why);
    if (!host) GTEST_SKIP() << why;
    const std::string tool = binFolder() + "test_host";
    const std::string module = binFolder() + QUORVEL::AsioRegistration::moduleFileName();
    ASSERT_TRUE(fs::exists(tool)) << tool;
    ASSERT_TRUE(fs::exists(module)) << module;

    qvtest::RegistrySandbox registry;
    qvtest::DriverFolders folders;
    const std::string installed = folders.driverFolder() + QUORVEL::AsioRegistration::moduleFileName();
    fs::copy_file(module, installed);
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

} // namespace
