// labels: net root threaded slow
// The real program in a real window on a virtual display (Xvfb), inside
// namespaces the test makes, driven with xdotool as a person would, against
// crowds on one link (a bridge) that answer discovery and then stay silent:
//
// - 1,000 silent addresses (one port each), every one sorting below a real
//   device: after the first search and after "find" the device is listed and
//   no "Find cut" note leaves it out; the user picks its row and saves it.
//   Every silent sender is asked its name in each search (no cap taken in
//   address order drops it unasked).
// - three real devices and 320 silent ports over 64 addresses below them, the
//   third device picked in the main window: Target configuration reads that
//   device only; the other two get no setting request (counted at them).

#include "ConfiguratorFixture.h"
#include "LanDevice.h"
#include "XDisplay.h"

#include "support/CrowdedLan.h"
#include "support/FakeTarget.h"
#include "support/ManyPortAnswerer.h"
#include "support/WaitUntil.h"

#include "platform/sockets.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace cfgtest;
using namespace std::chrono_literals;

namespace {

// Places inside the main dialog: the buttons' centres (81 x 23 each at
// x 410) and the target list's (110, 70, 291 x 20); the target dialog's
// list (10, 40, 291 x 20) and "close" (310, 40, 75 x 23).
constexpr int kButtonX = 450;
constexpr int kFindY = 51;
constexpr int kSaveY = 171;
constexpr int kConfigY = 261;
constexpr int kTargetListX = 255;
constexpr int kTargetListY = 80;
constexpr int kDialogListX = 155;
constexpr int kDialogListY = 50;
constexpr int kCloseX = 347;
constexpr int kCloseY = 51;
constexpr char kTitle[] = "^Quorvel ASIO configure$";

// The requests that read or write a target's settings: its version text,
// its setting items, their values and a sink's items.
constexpr uint16_t kSettingCodes[] = {32, 48, 50, 52};

std::string hexAddress(int group6, int group8) {
    char text[40];
    std::snprintf(text, sizeof text, "fe80::%x:%x", group6, group8);
    return text;
}

std::vector<std::string> addresses(int group6, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i)
        out.push_back(hexAddress(group6, i));
    return out;
}

// The program on a display of its own, both inside the client's namespace: a
// client reaches an X server of another namespace only through the shared
// socket file, which parallel tests' servers replace. Every X client (the
// program, xdotool, the screenshots) starts on a thread inside it.
class CrowdWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        inst.addStandard();
        inst.addProgram();
        runtime = inst.root() + "/runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }
    void TearDown() override {
        if (program) crowd.client().runInThread([&] { program.reset(); }); // ended before its display
    }
    template <typename F> auto inside(F&& f) { return crowd.client().runInThread(std::forward<F>(f)); }

    // The display and the program, with its debug lines in the log: its
    // main window, empty when none came.
    std::string start() {
        display = inside([] { return std::make_unique<XvfbDisplay>(); });
        if (!display->ok()) return std::string();
        const std::vector<std::string> env =
            environmentWith({{"DISPLAY", display->name()},
                             {"XDG_CONFIG_HOME", inst.configFolder()},
                             {"XDG_RUNTIME_DIR", runtime},
                             {"QT_QPA_PLATFORM", "xcb"},
                             {"QT_LOGGING_RULES", "quorvel.configura.debug=true"}});
        program = inside([&] {
            return std::make_unique<Child>(std::vector<std::string>{inst.file("quorvel_asio_configura")}, env,
                                           logPath());
        });
        return inside([&] { return display->waitForWindow(kTitle, false, 120s); });
    }
    bool click(const std::string& window, int x, int y) {
        return inside([&] { return display->click(window, x, y); });
    }
    int xdotool(const std::vector<std::string>& args) {
        return inside([&] { return display->xdotool(args); });
    }
    std::string waitForWindow(const std::string& pattern) {
        return inside([&] { return display->waitForWindow(pattern, false, 60s); });
    }
    bool visible(const std::string& pattern) {
        return xdotool({"search", "--onlyvisible", "--name", pattern}) == 0;
    }
    // The main window's target list opened with a click, as a person does
    // (the open list shot as `shot`), moved down `rows` rows and taken with
    // Return.
    bool pickTargetRow(const std::string& main, int rows, const std::string& shot) {
        if (xdotool({"windowfocus", "--sync", main}) != 0) return false;
        if (!click(main, kTargetListX, kTargetListY)) return false;
        std::this_thread::sleep_for(300ms); // the list open, as a person sees it before a key
        shoot("root", shot);                // the open list is a window of its own
        for (int i = 0; i < rows; ++i)
            if (xdotool({"key", "Down"}) != 0) return false;
        return xdotool({"key", "Return"}) == 0;
    }
    // QV_SHOT_DIR: a picture of the window as it is now.
    void shoot(const std::string& window, const std::string& name) {
        if (const char* shots = std::getenv("QV_SHOT_DIR"))
            inside([&] {
                runTool({"import", "-window", window, std::string(shots) + "/" + name + ".png"},
                        environmentWith({{"DISPLAY", display->name()}}), nullptr);
            });
    }
    std::string logPath() const { return inst.root() + "/program.log"; }
    std::string log() const { return readFile(logPath()); }

    qvtest::CrowdedLan crowd;
    Installation inst;
    std::string runtime;
    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<Child> program;
};

// A search's "find end" line either says nothing was cut or counts all
// `answers` that answered the discovery (the served bound then left some
// silent senders unserved): no answer of the burst was lost before it was
// counted, as a socket buffer too small for the burst would lose them.
bool heardEveryAnswer(const std::string& end, int answers) {
    if (end.find("Find cut") == std::string::npos) return true;
    return end.find(" of " + std::to_string(answers) + " answers") != std::string::npos;
}

// The device is found with the crowd below it whether or not the settings
// name it: the discovery alone lists it, and the saved target is no crutch.
struct ThousandCase {
    const char* name;
    bool saved; // the settings file names the device
};

void PrintTo(const ThousandCase& c, std::ostream* out) {
    *out << c.name;
}

class ThousandSilentWindow : public CrowdWindow, public ::testing::WithParamInterface<ThousandCase> {};

} // namespace

TEST_P(ThousandSilentWindow, TheDeviceAboveThemIsListedAndCanBeChosen) {
    const ThousandCase& c = GetParam();
    constexpr int kSilent = 1000;
    constexpr char kDeviceRow[] = "Living Room(analog)";
    ASSERT_TRUE(platform::raiseDescriptorLimit(4 * kSilent));
    const std::string why = crowd.make(addresses(1, kSilent), 1, {hexAddress(2, 1)});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    qvtest::LanDevice device;
    device.host = std::move(crowd.device(0).host);
    ASSERT_TRUE(device.open("Living Room", crowd.device(0).index));
    ASSERT_TRUE(device.addSink(1, "analog", 30001));
    if (c.saved) inst.writeUserSettings("TargetAddress=fe80::2:1,30001\nTargetPO=1\n");

    const std::string main = start();
    ASSERT_FALSE(main.empty()) << "program status " << program->wait(0ms) << "\n" << log();
    std::string end = waitForProgramLine(logPath(), "find end", 1);
    EXPECT_NE(end.find(kDeviceRow), std::string::npos) << "first search: " << end << "\n" << log();
    EXPECT_TRUE(heardEveryAnswer(end, kSilent + 1)) << "first search: " << end;
    shoot(main, std::string("crowd-thousand-") + c.name + "-start");

    ASSERT_TRUE(click(main, kButtonX, kFindY));
    end = waitForProgramLine(logPath(), "find end", 2);
    EXPECT_NE(end.find(kDeviceRow), std::string::npos) << "find: " << end << "\n" << log();
    EXPECT_TRUE(heardEveryAnswer(end, kSilent + 1)) << "find: " << end;
    EXPECT_EQ(end.find("no target found"), std::string::npos) << "find: " << end;
    // Each search asked every silent sender its name, with its tries: none
    // was left out by a bound taken in address order.
    EXPECT_EQ(crowd.silent()->waitCount(22, 2 * 3 * kSilent), 2 * 3 * kSilent) << "name requests";
    shoot(main, std::string("crowd-thousand-") + c.name + "-find");

    // The device's row (the first after AUTO) is the user's to pick, and
    // "save" keeps it.
    ASSERT_TRUE(pickTargetRow(main, 1, std::string("crowd-thousand-") + c.name + "-list"));
    shoot(main, std::string("crowd-thousand-") + c.name + "-chosen");
    ASSERT_TRUE(click(main, kButtonX, kSaveY));
    EXPECT_EQ(program->wait(60s), 0) << log();
    const std::string saved = readFile(inst.settingsPath());
    EXPECT_EQ(keyOf(saved, "TargetAddress").rfind("fe80::2:1,", 0), 0u) << saved;
    EXPECT_EQ(keyOf(saved, "TargetPO"), "1") << saved;
    EXPECT_EQ(programLines(logPath(), "find end").size(), 2u) << "no search but those asked for";
}

INSTANTIATE_TEST_SUITE_P(Cases, ThousandSilentWindow,
                         ::testing::Values(ThousandCase{"unsaved", false}, ThousandCase{"saved", true}),
                         [](const ::testing::TestParamInfo<ThousandCase>& param) {
                             return std::string(param.param.name);
                         });

// Three devices (fe80::2:1 to fe80::2:3) and 64 silent addresses of 5 ports
// each below them. The user picks the third device's row in the main window
// and opens Target configuration: it reads the third device (its version and
// its items) and asks the other two nothing of their settings, from its open
// to the program's end.
TEST_F(CrowdWindow, TargetConfigurationReadsOnlyTheThirdDeviceChosen) {
    constexpr int kItems = 3;
    const std::string why =
        crowd.make(addresses(1, 64), 5, {hexAddress(2, 1), hexAddress(2, 2), hexAddress(2, 3)});
    if (why == "no namespace") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::vector<std::unique_ptr<fake::FakeTarget>> devices;
    for (size_t j = 0; j < 3; ++j) {
        fake::Knobs knobs;
        knobs.name = "Real" + std::to_string(j + 1);
        knobs.versionText = "R" + std::to_string(j + 1) + " 1.0";
        knobs.settingItems = kItems;
        knobs.portCount = 1;
        knobs.sinkPort = [](uint16_t n) { return static_cast<uint16_t>(21000 + n); };
        const uint32_t index = crowd.device(j).index;
        devices.push_back(crowd.device(j).host->runInThread(
            [&] { return std::make_unique<fake::FakeTarget>(knobs, std::vector<uint32_t>{index}); }));
        ASSERT_TRUE(devices.back()->ok());
    }

    const std::string main = start();
    ASSERT_FALSE(main.empty()) << "program status " << program->wait(0ms) << "\n" << log();
    const std::string end = waitForProgramLine(logPath(), "find end", 1);
    for (const char* row : {"Real1(reg 1)", "Real2(reg 1)", "Real3(reg 1)"})
        EXPECT_NE(end.find(row), std::string::npos) << row << ": " << end << "\n" << log();
    // The rows in address order after AUTO: the third device's is the fourth.
    ASSERT_TRUE(pickTargetRow(main, 3, "crowd-three-devices-main-list"));
    shoot(main, "crowd-three-devices-main");
    // Nothing has asked any device for its settings yet.
    for (size_t j = 0; j < 3; ++j)
        for (uint16_t code : kSettingCodes)
            EXPECT_EQ(devices[j]->count(code), 0)
                << "Real" << j + 1 << " request " << code << " before Config";

    ASSERT_TRUE(click(main, kButtonX, kConfigY));
    const std::string dialog = waitForWindow("^TargetConfig$");
    ASSERT_FALSE(dialog.empty()) << log();
    fake::FakeTarget& chosen = *devices[2];
    // The whole read of the chosen device: its version, then every item (0
    // gives the count, then 1 to kItems); and the dialog's discovery asked
    // the other two their serial, so it has listed them.
    EXPECT_TRUE(qvtest::waitUntil([&] { return chosen.count(32) >= 1 && chosen.count(48) >= kItems + 1; },
                                  "the chosen device's settings read"))
        << log();
    for (size_t j = 0; j < 2; ++j)
        EXPECT_TRUE(qvtest::waitUntil([&] { return devices[j]->count(44) >= 1; },
                                      "the dialog's discovery at Real" + std::to_string(j + 1)))
            << log();
    std::this_thread::sleep_for(500ms); // the rows drawn, as a person sees them
    shoot(dialog, "crowd-three-devices-targetconfig");
    // Its list opened to look at (the three devices and the crowd's
    // addresses), and closed again with Escape, nothing picked.
    ASSERT_TRUE(click(dialog, kDialogListX, kDialogListY));
    std::this_thread::sleep_for(300ms);
    shoot("root", "crowd-three-devices-targetconfig-list");
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);

    // "close" is refused while a worker of the dialog runs: pressed until the
    // dialog is gone; then "save" ends the program with the pick kept.
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            click(dialog, kCloseX, kCloseY);
            std::this_thread::sleep_for(200ms);
            return !visible("^TargetConfig$");
        },
        "the target dialog closed"));
    ASSERT_TRUE(click(main, kButtonX, kSaveY));
    EXPECT_EQ(program->wait(60s), 0) << log();
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "TargetAddress").rfind("fe80::2:3,", 0), 0u)
        << readFile(inst.settingsPath());

    // Counted once the program ended: nothing more can come.
    EXPECT_GE(chosen.count(32), 1);
    EXPECT_GE(chosen.count(48), kItems + 1);
    for (size_t j = 0; j < 2; ++j)
        for (uint16_t code : kSettingCodes)
            EXPECT_EQ(devices[j]->count(code), 0) << "Real" << j + 1 << " got setting request " << code;
    std::printf("setting requests (32/48/50/52) at Real1, Real2, Real3:");
    for (size_t j = 0; j < 3; ++j)
        std::printf(" %d/%d/%d/%d", devices[j]->count(32), devices[j]->count(48), devices[j]->count(50),
                    devices[j]->count(52));
    std::printf("\n");
}
