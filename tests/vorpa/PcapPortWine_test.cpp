// labels: windows
// Wine's built-in packet library exports every entry point the port binds,
// but its send queue is a stub that ends the process when called: the port
// must refuse that library before calling anything of it, say why, and stay
// unbound, so the stream session stays on UDP. Under Wine only (on Windows
// itself there is no such library).
#include "vorpa/LogLine.h"
#include "vorpa/LogTarget.h"
#include "vorpa/PcapPort.h"

#include "platform/module.h"
#include "platform/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Lines : LogTarget {
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override { lines.emplace_back(text, length); }
    std::vector<std::string> lines;
};

bool underWine() {
    return platform::moduleSymbol(platform::loadModule("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(PcapPortWine, BuiltInModulesAreToldFromNativeOnes) {
    if (!underWine()) GTEST_SKIP() << "not under Wine";
    // The system's modules are Wine's own; this test program was built here.
    EXPECT_TRUE(platform::moduleIsWineBuiltin(platform::loadModule("kernel32.dll")));
    EXPECT_FALSE(platform::moduleIsWineBuiltin(platform::loadModule(platform::executablePath())));
    EXPECT_FALSE(platform::moduleIsWineBuiltin(nullptr));
}

TEST(PcapPortWine, BuiltInPacketLibraryIsRefusedWithItsReason) {
    if (!underWine()) GTEST_SKIP() << "not under Wine";
    platform::ModuleHandle library = platform::loadModule(platform::packetLibraryName());
    if (library == nullptr) GTEST_SKIP() << "this Wine has no packet library";
    // The stub is there to be found: binding by name alone would take it.
    ASSERT_NE(platform::moduleSymbol(library, "pcap_sendqueue_alloc"), nullptr);

    Lines log;
    setCurrentLogTarget(&log);
    setLogLevel(7);
    VORPA::PcapPort port;
    VORPA::pcapBind(port);
    const bool bound = VORPA::pcapBound(port);
    const bool anyEntry = port.pcap_findalldevs != nullptr || port.pcap_sendqueue_alloc != nullptr ||
                          port.pcap_sendpacket != nullptr || port.pcap_geterr != nullptr;
    // Nothing of the library is called, the open fails as without a library.
    const bool opened = !bound && VORPA::pcapOpenAdapter(port, 1);
    VORPA::pcapBind(port);
    setLogLevel(-1);
    setCurrentLogTarget(nullptr);

    EXPECT_FALSE(bound);
    EXPECT_FALSE(anyEntry);
    EXPECT_FALSE(opened);
    // One line, when the library is found; the second bind says nothing more.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(
        log.lines[0].find("wpcap.dll is Wine's built-in packet library, which has no send queue: no raw "
                          "Ethernet, the stream stays on UDP"),
        std::string::npos)
        << log.lines[0];
}

} // namespace
