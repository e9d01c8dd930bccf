// The driver's settings: which file it reads, the factory copy, debug.inf,
// the CPULOW switch, and every key's rule, boundaries and special words.

#include "driver/DriverSettings.h"
#include "driver/SettingsResolution.h"
#include "support/DriverFolders.h"

#include "platform/shell.h"
#include "vorpa/LogTarget.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using qvtest::DriverFolders;

namespace {

// Time keys are written in microseconds and kept as picoseconds, so CycleTime=250 is expected as
// 250 * 1000000 = 250000000.
constexpr uint64_t kUs = 1000000; // picoseconds per microsecond

// ---------------------------------------------------------------------------
// Resolution and the factory copy

struct ResolutionCase {
    const char* name;
    // When true, the case writes a per-user setting.inf holding "A=user", which must win over
    // every other file.
    bool user;           // setting.inf in the per-user folder
    const char* pathKey; // lodevane.inf's Lodevane value: nullptr no lodevane.inf, "named" the named file
    // When true, the file that the Lodevane value points at is written. A Lodevane entry naming a
    // missing file must fall through to the factory file.
    bool namedExists;
    // When false there is no factory file at all, yet settingsPath must still be the factory path
    // (see the "no factory file either" row).
    bool factory;
    const char* expected; // "user", "named" or "factory"
    // Expected userFileExists: true for both the per-user file and the named file, false whenever
    // the factory file is taken.
    bool expectUserFile;
};

// The order checked is: the per-user file if present, else the file lodevane.inf names if it
// exists, else the factory path. An empty Lodevane value counts as no name at all.
TEST(SettingsResolution, TakesUserFileThenNamedFileThenFactoryFile) {
    const ResolutionCase cases[] = {
        {"nothing at all", false, nullptr, false, true, "factory", false},
        {"no factory file either", false, nullptr, false, false, "factory", false},
        {"user file", true, nullptr, false, true, "user", true},
        {"named file", false, "named", true, true, "named", true},
        {"named file missing", false, "named", false, true, "factory", false},
        {"empty Lodevane value", false, "", false, true, "factory", false},
        {"user file before named file", true, "named", true, true, "user", true},
    };
    // Each case gets a fresh DriverFolders, so no file of one case is seen by the next.
    for (const ResolutionCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFolders folders;
        const std::string named = folders.root() + "/elsewhere/my.inf";
        if (c.user) DriverFolders::write(folders.userPath(), "A=user\r\n");
        // An empty pathKey still writes lodevane.inf, as "Lodevane=" with nothing after it, which
        // differs from the rows that write no lodevane.inf.
        if (c.pathKey != nullptr)
            DriverFolders::write(folders.driverFolder() + "lodevane.inf",
                                 std::string("Lodevane=") + (*c.pathKey ? named : std::string()) + "\r\n");
        if (c.namedExists) DriverFolders::write(named, "A=named\r\n");
        if (c.factory) DriverFolders::write(folders.factoryPath(), "A=factory\r\n");

        // userPath and factoryPath are reported the same whichever file is chosen; only
        // settingsPath and userFileExists change with the case.
        const SettingsResolution r =
            SettingsResolution::resolve(folders.driverFolder(), platform::appDataFolder());
        EXPECT_EQ(r.userPath, folders.userPath());
        EXPECT_EQ(r.factoryPath, folders.factoryPath());
        const std::string expected = std::string(c.expected) == "user"    ? folders.userPath()
                                     : std::string(c.expected) == "named" ? named
                                                                          : folders.factoryPath();
        EXPECT_EQ(r.settingsPath, expected);
        EXPECT_EQ(r.userFileExists, c.expectUserFile);
        EXPECT_FALSE(r.factoryCopied); // no Version keys anywhere: equal
        // Resolving alone must not create the per-user file when it was absent, not even when the
        // named or factory file was taken.
        if (!c.user) {
            EXPECT_FALSE(DriverFolders::exists(folders.userPath()));
        }
    }
}

#ifndef _WIN32
// Owners and modes are POSIX ones here; on Windows a file's access list comes
// from its folder.

// lodevane.inf is shared by every user of an installation: a file it names
// that belongs to another user is never taken, whatever it holds.
TEST(SettingsResolution, TakesTheNamedFileOnlyWhenItIsTheUsersOwn) {
    // Handing a file to another user id needs root, so without it the test is skipped instead of
    // failing.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    DriverFolders folders;
    const std::string named = folders.root() + "/elsewhere/setting.inf";
    DriverFolders::write(folders.driverFolder() + "lodevane.inf", "Lodevane=" + named + "\r\n");
    DriverFolders::write(named, "Version=1\r\nASIOBufferSize=128\r\n");
    DriverFolders::write(folders.factoryPath(), "Version=1\r\n");
    // With the named file owned by another user id, its contents must be ignored, even though it
    // is a valid settings file.
    ASSERT_EQ(::chown(named.c_str(), 65534, 65534), 0);

    const SettingsResolution other =
        SettingsResolution::resolve(folders.driverFolder(), platform::appDataFolder());
    // The factory file is taken instead, and userFileExists stays false because no file of the
    // user's own was used.
    EXPECT_EQ(other.settingsPath, folders.factoryPath());
    EXPECT_FALSE(other.userFileExists);

    // The process runs as root here (checked above), so uid 0 makes the named file the user's own
    // again, and the same lodevane.inf now resolves to it.
    ASSERT_EQ(::chown(named.c_str(), 0, 0), 0);
    const SettingsResolution own =
        SettingsResolution::resolve(folders.driverFolder(), platform::appDataFolder());
    EXPECT_EQ(own.settingsPath, named);
    EXPECT_TRUE(own.userFileExists);
}

// The factory values written over a user file leave it and its folder to
// their owner alone, whatever modes they had.
TEST(SettingsResolution, TheFactoryCopyIsTheOwnersOnly) {
    DriverFolders folders;
    // The factory Version 2 differs from the user's Version 1, so resolve copies the factory
    // content over the user file.
    DriverFolders::write(folders.factoryPath(), "Version=2\r\n");
    DriverFolders::write(folders.userPath(), "Version=1\r\n");
    const std::string folder = folders.configFolder() + "/PLAVENOR Quorvel";
    // The folder and the file are opened to group and others first, so the checks below show that
    // the copy narrows them and does not merely keep them.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folders.userPath().c_str(), 0644), 0);
    const SettingsResolution r =
        SettingsResolution::resolve(folders.driverFolder(), platform::appDataFolder());
    ASSERT_TRUE(r.factoryCopied);
    struct stat info {};
    ASSERT_EQ(::stat(folders.userPath().c_str(), &info), 0);
    // Only the owner's read and write bits remain (0600) on the file, and only the owner's bits
    // (0700) on its folder, checked next.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

#endif

TEST(SettingsResolution, WithoutAppDataFolderThereIsNoUserFile) {
    DriverFolders folders;
    DriverFolders::write(folders.factoryPath(), "A=factory\r\n");
    // An empty app-data folder yields an empty userPath, so only lodevane.inf or the factory file
    // can be chosen.
    const SettingsResolution r = SettingsResolution::resolve(folders.driverFolder(), "");
    EXPECT_TRUE(r.userPath.empty());
    EXPECT_EQ(r.settingsPath, folders.factoryPath());
}

struct CopyCase {
    // Version values are compared as trimmed strings. A Version key on one side only counts as a
    // difference; a missing key on both sides counts as equal.
    const char* factoryVersion; // nullptr: no Version key
    const char* userVersion;
    // Whether resolve must report factoryCopied and overwrite the chosen file.
    bool copied;
};

TEST(SettingsResolution, CopiesFactoryValuesWhenVersionsDiffer) {
    // The case-sensitive comparison shows in the last row, where "a" against "A" copies. The
    // trailing space in "3 " is trimmed away, so it equals "3".
    const CopyCase cases[] = {
        {"3", "3", false},    {"3", "2", true},          {"3", nullptr, true},
        {nullptr, "2", true}, {nullptr, nullptr, false}, {"3", "3 ", false}, // values are trimmed
        {"a", "A", true},
    };
    // Each row is run over the per-user file and over a file named by lodevane.inf, since the copy
    // goes to whichever file was chosen.
    for (bool named : {false, true}) {
        for (const CopyCase& c : cases) {
            SCOPED_TRACE(std::string(named ? "named " : "user ") +
                         (c.factoryVersion ? c.factoryVersion : "-") + " / " +
                         (c.userVersion ? c.userVersion : "-"));
            DriverFolders folders;
            // The named file lies under the test root, outside the per-user config folder.
            const std::string userFile = named ? folders.root() + "/named.inf" : folders.userPath();
            if (named)
                DriverFolders::write(folders.driverFolder() + "lodevane.inf",
                                     "Lodevane=" + userFile + "\r\n");
            // The factory text carries a [global] and a [LOW] section, so a copy can be told apart
            // from a merge: the sections must appear and the user's OwnKey must vanish.
            const std::string factoryText =
                std::string("[global]\r\n") +
                (c.factoryVersion ? std::string("Version=") + c.factoryVersion + "\r\n" : "") +
                "CycleTime=2000\r\n[LOW]\r\nCycleTime=4000\r\n";
            const std::string userText =
                std::string(c.userVersion ? std::string("Version=") + c.userVersion + "\r\n" : "") +
                "CycleTime=500\r\nOwnKey=1\r\n";
            DriverFolders::write(folders.factoryPath(), factoryText);
            DriverFolders::write(userFile, userText);

            const SettingsResolution r =
                SettingsResolution::resolve(folders.driverFolder(), platform::appDataFolder());
            // After a copy the settings still come from the user's own file, not from the factory
            // path.
            EXPECT_EQ(r.settingsPath, userFile);
            EXPECT_EQ(r.factoryCopied, c.copied);
            const std::string after = DriverFolders::read(userFile);
            if (c.copied) {
                // The whole content is the factory's: its sections, without the user's own keys.
                EXPECT_EQ(after.find("OwnKey"), std::string::npos);
                EXPECT_NE(after.find("[LOW]"), std::string::npos);
                EXPECT_NE(after.find("CycleTime=2000"), std::string::npos);
            } else {
                EXPECT_EQ(after, userText);
            }
            // Whatever happened, the factory file itself is never written.
            EXPECT_EQ(DriverFolders::read(folders.factoryPath()), factoryText);
        }
    }
}

// With no factory file there is nothing to copy. The user file stays byte for byte as it was, even
// though its Version=1 has nothing to equal.
TEST(SettingsResolution, NoFactoryFileMeansNoCopy) {
    DriverFolders folders;
    DriverFolders::write(folders.userPath(), "Version=1\r\n");
    const SettingsResolution r =
        SettingsResolution::resolve(folders.driverFolder(), platform::appDataFolder());
    EXPECT_FALSE(r.factoryCopied);
    EXPECT_EQ(DriverFolders::read(folders.userPath()), "Version=1\r\n");
}

// ---------------------------------------------------------------------------
// Keys

class Settings : public ::testing::Test {
  protected:
    // Loads a settings file holding text.
    DriverSettings load(const std::string& text, uint32_t processors = 8) {
        // The file is written straight to a fixed path under the root and read with load(),
        // bypassing SettingsResolution. Each call overwrites the same file.
        DriverFolders::write(path(), text);
        DriverSettings s;
        // load() returns true only when the file exists, whatever keys it holds.
        EXPECT_TRUE(s.load(path(), processors));
        return s;
    }
    std::string path() const { return folders_.root() + "/setting.inf"; }
    DriverFolders folders_;
};

TEST_F(Settings, DefaultsWithoutKeysAndWithoutFile) {
    const DriverSettings d;
    for (bool fileExists : {false, true}) {
        SCOPED_TRACE(fileExists);
        DriverSettings s;
        // The vector is made non-empty as well, so a load that merely appended to findIP would
        // fail the empty check below.
        s.cycleTime = PicoTime::fromRaw(1); // a load sets every default again
        s.findIP.emplace_back();
        if (fileExists) DriverFolders::write(path(), "Unrelated=1\r\n");
        // The result follows only the file's existence, while the fields below must hold their
        // defaults in both rounds.
        EXPECT_EQ(s.load(path(), 8), fileExists);
        EXPECT_EQ(s.dsdMsb, false);
        EXPECT_EQ(s.pcmRequest, 32u);
        EXPECT_FALSE(s.pcmConvert32);
        EXPECT_EQ(s.startDelay, 0u);
        EXPECT_TRUE(s.targetAddress.isNull());
        EXPECT_EQ(s.targetPO, 0);
        EXPECT_TRUE(s.findIP.empty());
        EXPECT_EQ(s.asioBufferSize, 0u);
        EXPECT_EQ(s.asioBufferSizeMin, 1u);
        EXPECT_EQ(s.asioBufferSizeMax, 16384u);
        EXPECT_EQ(s.asioBufferSizePre, 512u);
        EXPECT_EQ(s.syncBufferCount, 6u);
        EXPECT_EQ(s.cpuLow, 0);
        // The default cycle of 1000 µs is 1000 * 1000000 ps; the default InfoCycle is 100000 µs.
        EXPECT_EQ(s.cycleTime.value(), 1000 * kUs);
        EXPECT_EQ(s.cycleMinTime.value(), 0u);
        EXPECT_EQ(s.targetProfileLimitTime.value(), 0u);
        EXPECT_EQ(s.fragment, 0);
        EXPECT_FALSE(s.fragmentOptimize);
        EXPECT_EQ(s.thredMode, 1u);
        EXPECT_EQ(s.infoCycle.value(), 100000 * kUs);
        EXPECT_FALSE(s.flexEnable || s.flexFixAsio || s.flexRandom || s.flexMax);
        EXPECT_FALSE(s.asioBufferMulti || s.interLoopback || s.phaseInvert || s.nopBreak || s.ackProcessctl);
        EXPECT_EQ(s.interfaceIndex, 0);
        EXPECT_EQ(s.latencyBuffer.value(), 0u);
        // -1 means no core is chosen. The same holds for cpuOtherFirst and cpuOtherCount, checked
        // next.
        EXPECT_EQ(s.cpuSend, -1);
        EXPECT_EQ(s.cpuOtherFirst, -1);
        EXPECT_EQ(s.cpuOtherCount, -1);
        // Defaults (ThredMode 1, no cores) must not ask for process control.
        EXPECT_FALSE(s.wantsProcessControl());
        EXPECT_FALSE(s.lowProfile);
    }
}

TEST_F(Settings, KeyRemovedFromFileReturnsToDefault) {
    // The second file lacks the key, and its load must give the default 6 again, not the 9 of the
    // earlier file.
    EXPECT_EQ(load("SyncBufferCount=9\r\n").syncBufferCount, 9u);
    EXPECT_EQ(load("Other=1\r\n").syncBufferCount, 6u);
}

struct KeyCase {
    const char* line;
    // Runs the gtest expectations for its line against the loaded settings.
    std::function<void(const DriverSettings&)> check;
};

// Out-of-range or negative numbers give the key's default and are not clamped: SyncBufferCount=1
// gives 6, not 2. Special words match case-sensitively, and a word that does not match is read as
// a number (atoi style) where the key takes one.
TEST_F(Settings, EveryKeysRuleAndBoundaries) {
    const KeyCase cases[] = {
        {"DSDMSB=enable", [](auto& s) { EXPECT_TRUE(s.dsdMsb); }},
        {"DSDMSB=Enable", [](auto& s) { EXPECT_FALSE(s.dsdMsb); }},
        {"PCMRequest=CovertS32",
         [](auto& s) {
             // CovertS32 keeps the request at 32 and only sets the conversion flag.
             EXPECT_EQ(s.pcmRequest, 32u);
             EXPECT_TRUE(s.pcmConvert32);
         }},
        {"PCMRequest=24",
         [](auto& s) {
             EXPECT_EQ(s.pcmRequest, 24u);
             EXPECT_FALSE(s.pcmConvert32);
         }},
        {"PCMRequest=0", [](auto& s) { EXPECT_EQ(s.pcmRequest, 0u); }},
        {"PCMRequest=-1", [](auto& s) { EXPECT_EQ(s.pcmRequest, 32u); }},
        {"PCMRequest=covertS32",
         [](auto& s) {
             // The lower-case word is no special word, so it is read as a number, "covertS32"
             // gives 0 digits, hence 0, and PCMRequest=0 is accepted as it stands.
             EXPECT_EQ(s.pcmRequest, 0u);
             EXPECT_FALSE(s.pcmConvert32);
         }},
        {"StartDelay=2000000", [](auto& s) { EXPECT_EQ(s.startDelay, 2000000u); }},
        {"StartDelay=-5", [](auto& s) { EXPECT_EQ(s.startDelay, 0u); }},
        {"TargetAddress=fe80::5,19642",
         [](auto& s) { EXPECT_EQ(s.targetAddress.toTextWithPort(), "fe80::5,19642"); }},
        {"TargetAddress=nonsense", [](auto& s) { EXPECT_TRUE(s.targetAddress.isNull()); }},
        {"TargetAddress=fe80::5", [](auto& s) { EXPECT_TRUE(s.targetAddress.isNull()); }}, // no port part
        {"TargetPO=3", [](auto& s) { EXPECT_EQ(s.targetPO, 3); }},
        {"TargetPO=-3", [](auto& s) { EXPECT_EQ(s.targetPO, 0); }},
        {"FindIP=fe80::1;;zz;fe80::2",
         [](auto& s) {
             // The list is split at ';'. Empty parts and parts that are no address ("zz") are
             // dropped, leaving two entries.
             ASSERT_EQ(s.findIP.size(), 2u);
             EXPECT_EQ(s.findIP[0].toText(), "fe80::1");
             EXPECT_EQ(s.findIP[1].toText(), "fe80::2");
             // FindIP entries carry no port, so port() is 0.
             EXPECT_EQ(s.findIP[1].port(), 0);
         }},
        {"FindIP=fe80::1;bad", [](auto& s) { EXPECT_EQ(s.findIP.size(), 1u); }},
        {"FindIP=;", [](auto& s) { EXPECT_TRUE(s.findIP.empty()); }},
        {"ASIOBufferSize=256", [](auto& s) { EXPECT_EQ(s.asioBufferSize, 256u); }},
        {"ASIOBufferSize=0", [](auto& s) { EXPECT_EQ(s.asioBufferSize, 0u); }},
        {"ASIOBufferSizeMin=0", [](auto& s) { EXPECT_EQ(s.asioBufferSizeMin, 1u); }},
        {"ASIOBufferSizeMin=64", [](auto& s) { EXPECT_EQ(s.asioBufferSizeMin, 64u); }},
        {"ASIOBufferSizeMax=-1", [](auto& s) { EXPECT_EQ(s.asioBufferSizeMax, 16384u); }},
        {"ASIOBufferSizeMax=8192", [](auto& s) { EXPECT_EQ(s.asioBufferSizeMax, 8192u); }},
        {"ASIOBufferSizePre=1", [](auto& s) { EXPECT_EQ(s.asioBufferSizePre, 1u); }},
        {"SyncBufferCount=1", [](auto& s) { EXPECT_EQ(s.syncBufferCount, 6u); }},
        {"SyncBufferCount=2", [](auto& s) { EXPECT_EQ(s.syncBufferCount, 2u); }},
        {"CycleTime=0", [](auto& s) { EXPECT_EQ(s.cycleTime.value(), 1000 * kUs); }},
        {"CycleTime=250", [](auto& s) { EXPECT_EQ(s.cycleTime.value(), 250 * kUs); }},
        {"CycleTime=-250", [](auto& s) { EXPECT_EQ(s.cycleTime.value(), 1000 * kUs); }},
        {"CycleMinTime=0", [](auto& s) { EXPECT_EQ(s.cycleMinTime.value(), 0u); }},
        {"CycleMinTime=300", [](auto& s) { EXPECT_EQ(s.cycleMinTime.value(), 300 * kUs); }},
        {"CycleMinTime=-300", [](auto& s) { EXPECT_EQ(s.cycleMinTime.value(), 0u); }},
        {"TargetProfileLimitTime=100", [](auto& s) { EXPECT_EQ(s.targetProfileLimitTime.value(), 0u); }},
        {"TargetProfileLimitTime=101",
         [](auto& s) { EXPECT_EQ(s.targetProfileLimitTime.value(), 101 * kUs); }},
        {"Fragment=disable", [](auto& s) { EXPECT_EQ(s.fragment, 1); }},
        {"Fragment=enable", [](auto& s) { EXPECT_EQ(s.fragment, 0); }},
        {"Fragment=Optimize",
         [](auto& s) {
             // Optimize only sets its flag and leaves the fragment count at 0, as "enable" does;
             // "disable" gives 1.
             EXPECT_TRUE(s.fragmentOptimize);
             EXPECT_EQ(s.fragment, 0);
         }},
        {"Fragment=4",
         [](auto& s) {
             // A plain number sets the count directly and leaves Optimize off.
             EXPECT_EQ(s.fragment, 4);
             EXPECT_FALSE(s.fragmentOptimize);
         }},
        {"Fragment=-4", [](auto& s) { EXPECT_EQ(s.fragment, 0); }},
        {"ThredMode=8208", [](auto& s) { EXPECT_EQ(s.thredMode, 8208u); }},
        {"ThredMode=0", [](auto& s) { EXPECT_EQ(s.thredMode, 0u); }},
        {"ThredMode=-1", [](auto& s) { EXPECT_EQ(s.thredMode, 1u); }},
        {"InfoCycle=0", [](auto& s) { EXPECT_EQ(s.infoCycle.value(), 0u); }},
        {"InfoCycle=50000", [](auto& s) { EXPECT_EQ(s.infoCycle.value(), 50000 * kUs); }},
        {"InfoCycle=-1", [](auto& s) { EXPECT_EQ(s.infoCycle.value(), 100000 * kUs); }},
        {"InfoCycle=99999999999", [](auto& s) { EXPECT_EQ(s.infoCycle.value(), 2147483647ull * kUs); }},
        {"FlexCycle=enable",
         [](auto& s) {
             // "enable" sets only flexEnable. "fixAsio" sets its own flag without flexEnable,
             // while "random" and "max" also set flexEnable.
             EXPECT_TRUE(s.flexEnable);
             EXPECT_FALSE(s.flexRandom);
         }},
        {"FlexCycle=fixAsio",
         [](auto& s) {
             EXPECT_TRUE(s.flexFixAsio);
             EXPECT_FALSE(s.flexEnable);
         }},
        {"FlexCycle=random", [](auto& s) { EXPECT_TRUE(s.flexRandom && s.flexEnable); }},
        {"FlexCycle=max", [](auto& s) { EXPECT_TRUE(s.flexMax && s.flexEnable); }},
        {"FlexCycle=MAX", [](auto& s) { EXPECT_FALSE(s.flexMax || s.flexEnable); }},
        {"ASIOBufferMulti=enable", [](auto& s) { EXPECT_TRUE(s.asioBufferMulti); }},
        {"Interface=7", [](auto& s) { EXPECT_EQ(s.interfaceIndex, 7); }},
        {"Interface=-7", [](auto& s) { EXPECT_EQ(s.interfaceIndex, 0); }},
        {"InterLoopback=enable", [](auto& s) { EXPECT_TRUE(s.interLoopback); }},
        {"LatencyBuffer=20000", [](auto& s) { EXPECT_EQ(s.latencyBuffer.value(), 20000 * kUs); }},
        {"LatencyBuffer=-1", [](auto& s) { EXPECT_EQ(s.latencyBuffer.value(), 0u); }},
        {"Phase=Invert", [](auto& s) { EXPECT_TRUE(s.phaseInvert); }},
        {"Phase=invert", [](auto& s) { EXPECT_FALSE(s.phaseInvert); }},
        {"NopBreak=enable", [](auto& s) { EXPECT_TRUE(s.nopBreak); }},
        {"CpuSend=0", [](auto& s) { EXPECT_EQ(s.cpuSend, 0); }},
        {"CpuSend=3", [](auto& s) { EXPECT_EQ(s.cpuSend, 3); }},
        {"CpuSend=-2", [](auto& s) { EXPECT_EQ(s.cpuSend, -1); }},
        {"CpuSend=x", [](auto& s) { EXPECT_EQ(s.cpuSend, -1); }},
        {"AckProcessctl=enable", [](auto& s) { EXPECT_TRUE(s.ackProcessctl); }},
        {"AckProcessctl=1", [](auto& s) { EXPECT_FALSE(s.ackProcessctl); }},
    };
    // Each case loads a file holding only its one CRLF-terminated line, so every other key sits at
    // its default.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.line);
        c.check(load(std::string(c.line) + "\r\n"));
    }
}

// "a-b" gives first a and count b - a + 1, so "2-5" gives first 2 and count 4. A single number
// gives a count of 1. A reversed range, a missing end, non-digits, a sign or a leading zero ("00")
// leave both fields at -1.
TEST_F(Settings, CpuOtherForms) {
    struct Case {
        const char* value;
        int32_t first;
        int32_t count;
    };
    const Case cases[] = {
        {"2-5", 2, 4},   {"3", 3, 1},   {"0-0", 0, 1},   {"0", 0, 1},
        {"0-3", 0, 4},   {"4-4", 4, 1}, {"5-2", -1, -1}, // no cores in the range
        {"-3", -1, -1},                                  // no first core
        {"3-", -1, -1},                                  // no last core
        {"x-3", -1, -1}, {"x", -1, -1}, {"-1", -1, -1},  {"00", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const DriverSettings s = load(std::string("CpuOther=") + c.value + "\r\n");
        EXPECT_EQ(s.cpuOtherFirst, c.first);
        EXPECT_EQ(s.cpuOtherCount, c.count);
        // cpuOtherSet() is true exactly when a first core was accepted.
        EXPECT_EQ(s.cpuOtherSet(), c.first >= 0);
    }
}

TEST_F(Settings, FlexCycleRandomOrMaxClearsOptimize) {
    for (const char* flex : {"max", "random"}) {
        SCOPED_TRACE(flex);
        // Fragment=Optimize comes first in the file. FlexCycle=max or random must then clear that
        // flag, while FlexCycle=enable (checked below) leaves it set.
        const DriverSettings s = load(std::string("Fragment=Optimize\r\nFlexCycle=") + flex + "\r\n");
        EXPECT_FALSE(s.fragmentOptimize);
        EXPECT_TRUE(s.flexEnable);
    }
    EXPECT_TRUE(load("Fragment=Optimize\r\nFlexCycle=enable\r\n").fragmentOptimize);
}

TEST_F(Settings, ProcessControlCondition) {
    // A CpuSend core with the default ThredMode 1 does not ask for process control, while
    // ThredMode 17 (next line) does.
    EXPECT_FALSE(load("CpuSend=2\r\n").wantsProcessControl()); // ThredMode 1
    EXPECT_TRUE(load("CpuSend=2\r\nThredMode=17\r\n").wantsProcessControl());
    // ThredMode 16 without any core does not ask for it either.
    EXPECT_FALSE(load("ThredMode=16\r\n").wantsProcessControl()); // no core
    // A valid CpuOther range asks for process control even with ThredMode 0, while a reversed
    // range sets no core and so asks for nothing.
    EXPECT_TRUE(load("CpuOther=1-2\r\nThredMode=0\r\n").wantsProcessControl());
    EXPECT_FALSE(load("CpuOther=2-1\r\n").wantsProcessControl());
}

// parseNumber skips leading spaces, takes a sign, and stops at the first non-digit. It gives 0
// when no digit follows, and it saturates at INT32_MIN or INT32_MAX where atoi's result would be
// undefined.
TEST_F(Settings, NumbersReadLikeAtoi) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {{"12", 12},
                          {"  +12", 12},
                          {"-12x", -12},
                          {"x12", 0},
                          {"", 0},
                          {"-", 0},
                          {"2147483647", INT32_MAX},
                          {"2147483648", INT32_MAX},
                          {"-2147483648", INT32_MIN},
                          {"-99999999999999999999", INT32_MIN},
                          {"1 2", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DriverSettings::parseNumber(c.text), c.value);
    }
}

// The low profile is taken when the processor count passed to load is at most CPULOW: 4 <= 4 takes
// it, 5 does not.
TEST_F(Settings, LowSectionForFewProcessors) {
    const std::string text = "[global]\r\nCPULOW=4\r\nSyncBufferCount=9\r\nCycleTime=250\r\nThredMode=17\r\n"
                             "CpuSend=2\r\n[LOW]\r\nCycleTime=2000\r\nSyncBufferCount=3\r\n";
    {
        SCOPED_TRACE("4 processors, CPULOW 4");
        const DriverSettings s = load(text, 4);
        EXPECT_TRUE(s.lowProfile);
        // In the low profile SyncBufferCount keeps the [global] 9 and ignores LOW's 3. CycleTime,
        // ThredMode and CpuSend, by contrast, come from [LOW] or fall to their defaults, never to
        // global's 250, 17 and 2.
        EXPECT_EQ(s.syncBufferCount, 9u);           // before CPULOW: global
        EXPECT_EQ(s.cycleTime.value(), 2000 * kUs); // from LOW
        EXPECT_EQ(s.thredMode, 1u);                 // missing in LOW: default
        EXPECT_EQ(s.cpuSend, -1);
    }
    {
        SCOPED_TRACE("5 processors, CPULOW 4");
        const DriverSettings s = load(text, 5);
        EXPECT_FALSE(s.lowProfile);
        EXPECT_EQ(s.cycleTime.value(), 250 * kUs);
        EXPECT_EQ(s.thredMode, 17u);
        EXPECT_EQ(s.cpuSend, 2);
    }
    // A CPULOW of zero or below never takes the low profile, not even on one processor.
    EXPECT_FALSE(load("CPULOW=-4\r\n[LOW]\r\nCycleTime=2000\r\n", 1).lowProfile);
    EXPECT_FALSE(load("CPULOW=0\r\n[LOW]\r\nCycleTime=2000\r\n", 1).lowProfile);
    // No LOW section: every later key keeps its default.
    const DriverSettings none = load("CPULOW=64\r\nCycleTime=250\r\n", 4);
    // The low profile is still flagged without a [LOW] section, and CycleTime=250 from the file is
    // then lost to the 1000 µs default.
    EXPECT_TRUE(none.lowProfile);
    EXPECT_EQ(none.cycleTime.value(), 1000 * kUs);
}

TEST_F(Settings, DebugFileIsMergedAndSetsTheLevel) {
    // The log level is process-wide, so it is saved here and restored at the end for the other
    // tests.
    const int32_t before = logLevel();
    // debug.inf is looked for beside the settings file being loaded. Its keys are merged over that
    // file's keys.
    const std::string debugPath = folders_.root() + "/debug.inf";
    {
        const DriverSettings s = load("SyncBufferCount=9\r\n");
        EXPECT_FALSE(s.debugLoaded);
        EXPECT_EQ(s.debugLevel, -1);
        // Without debug.inf and without a Debug key, debugLevel is -1 and the global log level is
        // left alone.
        EXPECT_EQ(logLevel(), before);
    }
    DriverFolders::write(debugPath, "Debug=enable\r\nSyncBufferCount=4\r\n");
    {
        const DriverSettings s = load("SyncBufferCount=9\r\nCycleTime=250\r\n");
        EXPECT_TRUE(s.debugLoaded);
        // "enable" maps to level 6 and "debug" to level 7. load() also applies that level to the
        // global log.
        EXPECT_EQ(s.debugLevel, 6);
        EXPECT_EQ(logLevel(), 6);
        EXPECT_EQ(s.syncBufferCount, 4u);          // the debug file's value wins
        EXPECT_EQ(s.cycleTime.value(), 250 * kUs); // the rest stays
    }
    DriverFolders::write(debugPath, "Debug=debug\r\n");
    EXPECT_EQ(load("").debugLevel, 7);
    EXPECT_EQ(logLevel(), 7);
    // The debug file is removed, so that the following loads see only the settings file.
    std::remove(debugPath.c_str());
    // The same key in the settings file itself; a later load without it keeps the level.
    EXPECT_EQ(load("Debug=enable\r\n").debugLevel, 6);
    EXPECT_EQ(logLevel(), 6);
    // An unknown Debug word gives -1, and the global level keeps the 6 set by the load before.
    EXPECT_EQ(load("Debug=other\r\n").debugLevel, -1);
    EXPECT_EQ(logLevel(), 6);
    // Restores the saved level; a failed expectation above does not stop the test, so this always
    // runs.
    setLogLevel(before);
}

} // namespace
