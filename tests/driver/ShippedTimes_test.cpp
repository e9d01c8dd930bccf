// The protocol's times in a shipped build: the driver and the configuration
// program take them from the code alone. A user's environment changes none of
// them, and the shipped files hold no test variable's name; a test gives
// shorter times to the objects it builds. Nor do the shipped files hold a
// way to make a send or a registry write fail: the tests' failure injection
// is linked into the test programs alone.
#include "driver/AsioRegistration.h"
#include "driver/DriverTimes.h"
#include "quorvel/find/TransferTimes.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using QUORVEL::ProtocolTimes;
using QUORVEL::SyncTimes;
using QUORVEL::TransferTimes;

namespace {

// The variables a test seam has read, or would read, in the product.
const char* const kTestVariables[] = {"QV_TIME_STRETCH", "QV_TEST_TIME_SCALE"};

struct TimeCase {
    const char* name;
    PicoTime value;
    PicoTime shipped;
};

std::vector<TimeCase> everyWindow() {
    const ProtocolTimes p;
    const TransferTimes t;
    const SyncTimes s;
    const QUORVEL::TargetTimes r;
    const DriverTimes d;
    return {
        {"answer", p.answer, PicoTime::fromMilliseconds(30)},
        {"streamOpen", p.streamOpen, PicoTime::fromSeconds(10)},
        {"discoveryWindow", p.discoveryWindow, PicoTime::fromMilliseconds(30)},
        {"mtuProbe", p.mtuProbe, PicoTime::fromMilliseconds(10)},
        {"requestPairLimit", p.requestPairLimit, PicoTime::fromSeconds(10)},
        {"requestPairWait", p.requestPairWait, PicoTime::fromMilliseconds(300)},
        {"iconFetch", p.iconFetch, PicoTime::fromSeconds(10)},
        {"controlPass", p.controlPass, PicoTime::fromMilliseconds(250)},
        {"findWhole", p.findWhole, PicoTime::fromMilliseconds(300)},
        {"findTarget", p.findTarget, PicoTime::fromSeconds(2)},
        {"findAllWhole", p.findAllWhole, PicoTime::fromSeconds(3)},
        {"targetRead", p.targetRead, PicoTime::fromMilliseconds(200)},
        {"settingsFetch", p.settingsFetch, PicoTime::fromSeconds(10)},
        {"acknowledgement", t.acknowledgement, PicoTime::fromSeconds(1)},
        {"drain", t.drain, PicoTime::fromMilliseconds(100)},
        {"connectWait", s.connectWait, PicoTime::fromSeconds(50)},
        {"disconnectLimit", s.disconnectLimit, PicoTime::fromSeconds(2)},
        {"minReceiveTimeout", s.minReceiveTimeout, PicoTime::fromSeconds(1)},
        {"wait", r.wait, PicoTime::fromSeconds(1)},
        {"registration", r.registration, PicoTime::fromSeconds(10)},
        {"syncPortQuiet", r.syncPortQuiet, PicoTime::fromSeconds(30)},
        {"joinPassReadable", r.joinPassReadable, PicoTime::fromSeconds(10)},
        {"joinPassTimeout", r.joinPassTimeout, PicoTime::fromSeconds(5)},
        {"accessUnit", r.accessUnit, PicoTime::fromSeconds(1)},
        // What a driver object made by the class factory runs with.
        {"driver's answer", d.protocol.answer, PicoTime::fromMilliseconds(30)},
        {"driver's connectWait", d.sync.connectWait, PicoTime::fromSeconds(50)},
    };
}

// The names of the failure switches that the platform layer once carried, and
// of the test doubles that took their place (their namespace, mangled).
const char* const kFaultNames[] = {"InjectSendErrors",    "injectedSend",     "InjectWriteFailure",
                                   "writesBeforeFailure", "injectSendErrors", "injectRegistryWriteFailure",
                                   "8platform7testing"};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The driver module, the configuration program (where this tree builds it) and lodevane.
std::vector<std::string> shippedFiles() {
    const char* bin = std::getenv("QV_BIN_DIR");
    if (bin == nullptr) return {};
    std::vector<std::string> files{std::string(bin) + "/" + QUORVEL::AsioRegistration::moduleFileName()};
#if defined(QV_CONFIGURATOR_PROGRAM)
    files.push_back(std::string(bin) + "/" + QV_CONFIGURATOR_PROGRAM);
#endif
#if defined(QV_LODEVANE_PROGRAM)
    files.push_back(std::string(bin) + "/" + QV_LODEVANE_PROGRAM);
#endif
    return files;
}

} // namespace

// Every time a shipped object starts with is the protocol's own value,
// whatever the environment holds: no time is read from it.
TEST(ShippedTimes, EveryDefaultIsTheProtocolsValue) {
    for (const char* name : kTestVariables)
        setenv(name, "50", 1);
    for (const TimeCase& c : everyWindow())
        EXPECT_EQ(c.value.value(), c.shipped.value()) << c.name;
    for (const char* name : kTestVariables)
        unsetenv(name);
}

TEST(ShippedTimes, ShippedFilesNameNoTestVariable) {
    ASSERT_NE(std::getenv("QV_BIN_DIR"), nullptr);
    for (const std::string& file : shippedFiles()) {
        const std::string text = fileText(file);
        ASSERT_FALSE(text.empty()) << file << " is missing";
        for (const char* name : kTestVariables)
            EXPECT_EQ(text.find(name), std::string::npos) << file << ": " << name;
    }
}

TEST(ShippedFiles, HoldNoFailureInjection) {
    ASSERT_NE(std::getenv("QV_BIN_DIR"), nullptr);
    const std::vector<std::string> files = shippedFiles();
    ASSERT_GE(files.size(), 2u);
    for (const std::string& file : files) {
        const std::string text = fileText(file);
        ASSERT_FALSE(text.empty()) << file << " is missing";
        // The control: the file's symbol table names the platform layer's
        // functions, so a name that is absent is absent from the code.
        EXPECT_NE(text.find("_ZN8platform"), std::string::npos) << file << " names no platform function";
        for (const char* name : kFaultNames)
            EXPECT_EQ(text.find(name), std::string::npos) << file << ": " << name;
    }
}
