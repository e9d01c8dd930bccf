// Without the packet library, or with one that lacks an entry point, the raw
// transport is unavailable: the open fails and nothing is logged. The library
// is loaded once per process, so each case runs in a child of its own.
#include "vorpa/LogLine.h"
#include "vorpa/LogTarget.h"
#include "vorpa/PcapPort.h"

#include "platform/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Lines : LogTarget {
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char*, size_t) override { ++count; }
    int count = 0;
};

// The folder of the test programs: beside bin/ when the runner says where that is
// (under qemu-user /proc/self/exe names the emulator, not the test).
std::string testsDir() {
    if (const char* bin = std::getenv("QV_BIN_DIR"); bin != nullptr && *bin != 0)
        return std::string(bin) + "/../tests";
    std::string exe = platform::executablePath();
    return exe.substr(0, exe.rfind('/'));
}

// Binds the library at path in a child: 0 = unavailable without a log line.
int bindInChild(const std::string& path) {
    pid_t child = fork();
    if (child == 0) {
        platform::setPacketLibraryPath(path);
        Lines log;
        setCurrentLogTarget(&log);
        setLogLevel(7);
        VORPA::PcapPort port;
        VORPA::pcapBind(port);
        if (VORPA::pcapBound(port)) _exit(1);
        if (VORPA::pcapOpenAdapter(port, 1)) _exit(2);
        if (log.count != 0) _exit(3);
        _exit(port.pcap_findalldevs != nullptr ? 10 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(PcapPortMissing, NoLibrary) {
    EXPECT_EQ(bindInChild(testsDir() + "/no-such-dir/wpcap.so"), 0);
}

TEST(PcapPortMissing, EntryPointMissing) {
    // The stand-in offers eight of the nine: the others are bound, the port is not usable.
    EXPECT_EQ(bindInChild(testsDir() + "/wpcap_partial.so"), 10);
}

} // namespace
