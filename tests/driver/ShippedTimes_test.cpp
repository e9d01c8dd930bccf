// The protocol's times in a shipped build: the driver and the configuration
// program take them from the code alone. A user's environment changes none of
// them, and the shipped files hold no test variable's name; a test shortens a
// time through the setters in its own process.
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
        {"acknowledgement", [] { return TransferTimes{}.acknowledgement; }, PicoTime::fromSeconds(1)},
        {"drain", [] { return TransferTimes{}.drain; }, PicoTime::fromMilliseconds(100)},
        {"connectWait", [] { return SyncTimes{}.connectWait; }, PicoTime::fromSeconds(50)},
        {"disconnectLimit", [] { return SyncTimes{}.disconnectLimit; }, PicoTime::fromSeconds(2)},
        {"minReceiveTimeout", [] { return SyncTimes{}.minReceiveTimeout; }, PicoTime::fromSeconds(1)},
    };
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
    EXPECT_EQ(ProtocolTimes::answer().toMilliseconds(), 7u);
    ProtocolTimes::restoreDefaults();
    EXPECT_EQ(ProtocolTimes::answer().value(), ProtocolTimes::kAnswerDefault.value());
    for (const char* name : kTestVariables)
        unsetenv(name);
#endif
}

TEST(ShippedTimes, ShippedFilesNameNoTestVariable) {
#if defined(QV_TEST_TIME_SEAM)
    GTEST_SKIP() << "a tree built for testing alone reads its time factor from the environment";
#else
    const char* bin = std::getenv("QV_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string driver = std::string(bin) + "/" + QUORVEL::AsioRegistration::moduleFileName();
    std::vector<std::string> files{driver};
#if defined(QV_CONFIGURATOR_PROGRAM)
    files.push_back(std::string(bin) + "/" + QV_CONFIGURATOR_PROGRAM);
#endif
    for (const std::string& file : files) {
        const std::string text = fileText(file);
        ASSERT_FALSE(text.empty()) << file << " is missing";
        for (const char* name : kTestVariables)
            EXPECT_EQ(text.find(name), std::string::npos) << file << ": " << name;
    }
#endif
}
