// The protocol's times in a shipped build: the driver and the configuration
// program take them from the code alone. A user's environment changes none of
// them, and the shipped files hold no test variable's name; a test shortens a
// time through the setters in its own process. Nor do the shipped files hold a
// way to make a send or a registry write fail: the tests' failure injection
// is linked into the test programs alone.
#include "driver/AsioRegistration.h"
#include "quorvel/find/TransferTimes.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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
    std::function<PicoTime()> read;
    PicoTime shipped;
};

std::vector<TimeCase> everyWindow() {
    return {
        {"answer", ProtocolTimes::answer, ProtocolTimes::kAnswerDefault},
        {"streamOpen", ProtocolTimes::streamOpen, ProtocolTimes::kStreamOpenDefault},
        {"discoveryWindow", ProtocolTimes::discoveryWindow, ProtocolTimes::kDiscoveryWindowDefault},
        {"mtuProbe", ProtocolTimes::mtuProbe, ProtocolTimes::kMtuProbeDefault},
        {"requestPairLimit", ProtocolTimes::requestPairLimit, ProtocolTimes::kRequestPairLimitDefault},
        {"requestPairWait", ProtocolTimes::requestPairWait, ProtocolTimes::kRequestPairWaitDefault},
        {"iconFetch", ProtocolTimes::iconFetch, ProtocolTimes::kIconFetchDefault},
        {"controlPass", ProtocolTimes::controlPass, ProtocolTimes::kControlPassDefault},
        {"findWhole", ProtocolTimes::findWhole, ProtocolTimes::kFindWholeDefault},
        {"targetRead", ProtocolTimes::targetRead, ProtocolTimes::kTargetReadDefault},
        {"settingsFetch", ProtocolTimes::settingsFetch, ProtocolTimes::kSettingsFetchDefault},
        {"acknowledgement", TransferTimes::acknowledgement, TransferTimes::kAcknowledgementDefault},
        {"drain", TransferTimes::drain, TransferTimes::kDrainDefault},
        {"connectWait", SyncTimes::connectWait, SyncTimes::kConnectWaitDefault},
        {"disconnectLimit", SyncTimes::disconnectLimit, SyncTimes::kDisconnectLimitDefault},
        {"minReceiveTimeout", SyncTimes::minReceiveTimeout, SyncTimes::kMinReceiveTimeoutDefault},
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

TEST(ShippedTimes, TheEnvironmentChangesNoTime) {
#if defined(QV_TEST_TIME_SEAM)
    GTEST_SKIP() << "a tree built for testing alone reads its time factor from the environment";
#else
    // Set before the first time is read in this process (ctest runs each case alone).
    for (const char* name : kTestVariables)
        setenv(name, "50", 1);
    EXPECT_EQ(ProtocolTimes::scale(), 1u);
    for (const TimeCase& c : everyWindow()) {
        EXPECT_EQ(c.read().value(), c.shipped.value()) << c.name;
    }
    // The tests' own seam still works, and the defaults come back.
    ProtocolTimes::setAnswer(PicoTime::fromMilliseconds(7));
    SyncTimes::setConnectWait(PicoTime::fromMilliseconds(9));
    EXPECT_EQ(ProtocolTimes::answer().toMilliseconds(), 7u);
    EXPECT_EQ(SyncTimes::connectWait().toMilliseconds(), 9u);
    ProtocolTimes::restoreDefaults();
    SyncTimes::restoreDefaults();
    EXPECT_EQ(ProtocolTimes::answer().value(), ProtocolTimes::kAnswerDefault.value());
    EXPECT_EQ(SyncTimes::connectWait().value(), SyncTimes::kConnectWaitDefault.value());
    for (const char* name : kTestVariables)
        unsetenv(name);
#endif
}

TEST(ShippedTimes, ShippedFilesNameNoTestVariable) {
#if defined(QV_TEST_TIME_SEAM)
    GTEST_SKIP() << "a tree built for testing alone reads its time factor from the environment";
#else
    ASSERT_NE(std::getenv("QV_BIN_DIR"), nullptr);
    for (const std::string& file : shippedFiles()) {
        const std::string text = fileText(file);
        ASSERT_FALSE(text.empty()) << file << " is missing";
        for (const char* name : kTestVariables)
            EXPECT_EQ(text.find(name), std::string::npos) << file << ": " << name;
    }
#endif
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
