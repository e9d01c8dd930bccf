// labels: windows
// The Windows backend's own facts, beside the contract's tests that both
// backends pass: what the system's registry, threads, folders, processes and
// packet-device names look like through the layer. Built only for Windows.
#include "platform/module.h"
#include "platform/packet.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/testing/faults.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

namespace reg = platform::reg;
using platform::RegKey;
using platform::RegRoot;

TEST(WindowsLayer, PacketDevicesAreNamedAfterTheAdapterIdentifier) {
    struct Case {
        const char* device;
        const char* adapter;
        bool matches;
    };
    const Case cases[] = {
        {"\\Device\\NPF_{4E6A}", "{4E6A}", true},
        {"\\Device\\NPF_{4E6A}0", "{4E6A}", false}, // a longer name is another device
        {"\\Device\\NPF_{4E6A}", "{4E6}", false},
        {"{4E6A}", "{4E6A}", false}, // the library's prefix is part of the name
        {"\\Device\\NPF_", "", false},
        {nullptr, "{4E6A}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::packetDeviceMatches(c.device, c.adapter), c.matches)
            << (c.device != nullptr ? c.device : "(null)") << " / " << c.adapter;
    EXPECT_EQ(platform::packetLibraryName(), "wpcap.dll");
}

// The registry calls keep the contract's result codes on the system's registry.
TEST(WindowsLayer, RegistryKeepsTheContractsResults) {
    const std::string base = "SOFTWARE\\QuorvelLayerTest" + std::to_string(platform::currentThreadId());
    RegKey root;
    ASSERT_EQ(platform::regOpenKey(RegRoot::LocalMachine, "", root), reg::Ok);
    RegKey key;
    EXPECT_EQ(platform::regOpenKey(RegRoot::LocalMachine, base, key), reg::NotFound);
    ASSERT_EQ(platform::regCreateKey(root, base + "\\Child", key), reg::Ok);
    EXPECT_EQ(platform::regSetString(key, "", "default"), reg::Ok);
    EXPECT_EQ(platform::regSetString(key, "Name", "J\xc3\xbcrgen"), reg::Ok);
    std::string value;
    EXPECT_EQ(platform::regQueryString(key, "name", value), reg::Ok); // names fold case
    EXPECT_EQ(value, "J\xc3\xbcrgen");
    EXPECT_EQ(platform::regQueryString(key, "", value), reg::Ok);
    EXPECT_EQ(value, "default");
    EXPECT_EQ(platform::regQueryString(key, "Missing", value), reg::NotFound);
    EXPECT_EQ(platform::regDeleteValue(key, "Name"), reg::Ok);
    EXPECT_EQ(platform::regQueryString(key, "Name", value), reg::NotFound);

    RegKey parent;
    ASSERT_EQ(platform::regOpenKey(RegRoot::LocalMachine, base, parent), reg::Ok);
    std::string name;
    EXPECT_EQ(platform::regEnumKey(parent, 0, name), reg::Ok);
    EXPECT_EQ(name, "Child");
    EXPECT_EQ(platform::regEnumKey(parent, 1, name), reg::NoMoreItems);
    // A key with subkeys is not deleted.
    EXPECT_EQ(platform::regDeleteKey(root, base), reg::AccessDenied);
    // A failed write is reported and changes nothing.
    platform::testing::injectRegistryWriteFailure(0);
    EXPECT_EQ(platform::regSetString(key, "Late", "x"), reg::WriteFault);
    platform::testing::injectRegistryWriteFailure(-1);
    EXPECT_EQ(platform::regQueryString(key, "Late", value), reg::NotFound);
    EXPECT_EQ(platform::regDeleteKey(parent, "Child"), reg::Ok);
    EXPECT_EQ(platform::regDeleteKey(root, base), reg::Ok);
    EXPECT_EQ(platform::regOpenKey(RegRoot::LocalMachine, base, key), reg::NotFound);
    platform::regCloseKey(key);
    EXPECT_EQ(platform::regSetString(key, "Name", "x"), reg::InvalidParameter); // a closed handle
}

TEST(WindowsLayer, ThreadLevelsAreSetAsAskedAndReadBack) {
    std::thread worker([] {
        const platform::ThreadId self = platform::currentThreadId();
        const platform::PriorityLevel levels[] = {
            platform::PriorityLevel::TimeCritical, platform::PriorityLevel::Highest,
            platform::PriorityLevel::Idle, platform::PriorityLevel::Normal};
        for (platform::PriorityLevel level : levels) {
            EXPECT_EQ(platform::setThreadPriority(self, level), platform::PriorityResult::Set);
            platform::PriorityLevel read = platform::PriorityLevel::Normal;
            ASSERT_TRUE(platform::threadPriority(self, read));
            EXPECT_EQ(read, level);
        }
        // Reading the affinity leaves it as it was.
        uint64_t mask = 0, again = 0;
        ASSERT_TRUE(platform::threadAffinityMask(self, mask));
        EXPECT_NE(mask, 0u);
        ASSERT_TRUE(platform::setThreadAffinityMask(self, mask & (~mask + 1))); // the lowest processor alone
        ASSERT_TRUE(platform::threadAffinityMask(self, again));
        EXPECT_EQ(again, mask & (~mask + 1));
    });
    worker.join();
    EXPECT_EQ(platform::setThreadPriority(0, platform::PriorityLevel::Normal),
              platform::PriorityResult::Failed);
}

TEST(WindowsLayer, PathsAreTheSystemsOwn) {
    const std::string exe = platform::executablePath();
    ASSERT_GT(exe.size(), 7u);
    EXPECT_EQ(exe.substr(1, 2), ":\\");
    EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
    EXPECT_EQ(platform::modulePathOf(reinterpret_cast<const void*>(&platform::executablePath)), exe);
    const std::string appData = platform::appDataFolder();
    ASSERT_GT(appData.size(), 3u);
    EXPECT_EQ(appData.substr(1, 2), ":\\");
    EXPECT_NE(appData.back(), '\\');
}

TEST(WindowsLayer, AProgramIsStartedAndItsExitCodeKept) {
    // cmd.exe gets the arguments as one command line, built by the quoting
    // rules; its own exit code comes back.
    const platform::RunResult run = platform::runAndWait("C:\\windows\\system32\\cmd.exe", {"/c", "exit 7"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_FALSE(platform::runAndWait("C:\\no\\such\\program.exe", {}).started);
}

} // namespace
