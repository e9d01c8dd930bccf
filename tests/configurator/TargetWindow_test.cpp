// labels: net root threaded
// The real program in a real window on a virtual display (Xvfb), inside the
// test's own network namespace, against a target on its loopback address whose
// logo and device icons are 1024 x 1024 pixels sent one pixel a piece: a
// click on "Config" opens the target configuration dialog before the target
// has been asked for a small part of one icon's pieces, and the window
// answers its close button. Return typed into the console it opens sends the
// target nothing.

#include "ConfiguratorFixture.h"
#include "XDisplay.h"

#include "support/FakeTarget.h"
#include "support/TestIcons.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace cfgtest;
using namespace std::chrono_literals;

namespace {

// The "Config" button's centre (410, 250, 81 x 23) inside the main dialog, and
// the target dialog's "close" button (310, 40, 75 x 23).
constexpr int kConfigX = 450;
constexpr int kConfigY = 261;
constexpr int kCloseX = 347;
constexpr int kCloseY = 51;

// An installation whose program looks on the loopback address, and the real
// program started from it on a virtual display.
struct RealProgram {
    XvfbDisplay display;
    Installation inst;
    std::unique_ptr<Child> program;

    RealProgram() {
        inst.addStandard();
        inst.addProgram();
        inst.setFactoryKey("InterLoopback", "enable");
    }
    std::string log() const { return inst.root() + "/program.log"; }
    // Starts the program: its main window, empty when none came.
    std::string start() {
        const std::string runtime = inst.root() + "/runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        const std::vector<std::string> env = environmentWith({{"DISPLAY", display.name()},
                                                              {"XDG_CONFIG_HOME", inst.configFolder()},
                                                              {"XDG_RUNTIME_DIR", runtime},
                                                              {"QT_QPA_PLATFORM", "xcb"},
                                                              {"QT_LOGGING_RULES", ""}});
        program = std::make_unique<Child>(std::vector<std::string>{inst.file("quorvel_asio_configura")}, env,
                                          log());
        return display.waitForWindow("^Quorvel ASIO configure$");
    }
};

// The dialog reads its target on a thread of its own, after it is shown:
// until the target was asked its version n times.
::testing::AssertionResult versionAsked(fake::FakeTarget& target, int times = 1) {
    return qvtest::waitUntil([&] { return target.count(32) >= times; }, "the target's version read");
}

// Until no window of the name is visible.
::testing::AssertionResult windowGone(XvfbDisplay& display, const char* name) {
    return qvtest::waitUntil(
        [&] {
            std::string found;
            return display.xdotool({"search", "--onlyvisible", "--name", name}, &found) != 0;
        },
        std::string("no visible window ") + name);
}

} // namespace

TEST(TargetWindow, TheDialogOpensWhileTheTargetTricklesItsIcons) {
    RealProgram real;
    XvfbDisplay& display = real.display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";

    fake::Knobs knobs;
    knobs.name = "Trickle Target";
    knobs.versionText = "1.0";
    knobs.icons[2] = qvtest::testIcon(1024, 1024, qvtest::IconShape::Disc, 40, 120, 220);
    knobs.icons[6] = qvtest::testIcon(1024, 1024, qvtest::IconShape::Box, 90, 90, 90);
    knobs.iconPiece = 1;
    fake::FakeTarget target(knobs, {});
    ASSERT_TRUE(target.ok());

    const std::string main = real.start();
    ASSERT_FALSE(main.empty()) << readFile(real.log());

    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(display.click(main, kConfigX, kConfigY));
    const std::string dialog = display.waitForWindow("^TargetConfig$", false, 60s);
    const auto shown = std::chrono::steady_clock::now();
    const int asked = target.count(64);
    ASSERT_FALSE(dialog.empty()) << readFile(real.log());
    // For the record of how long the click took; not a bound of this test.
    std::printf("target dialog shown %lld ms after the click, %d icon requests by then\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(shown - clicked).count()),
                asked);
    EXPECT_LT(asked, 1024 * 1024) << "the dialog waited for an icon's pieces";
    EXPECT_TRUE(versionAsked(target)) << "the target's version was read";

    // QV_SHOT_DIR: a picture of the dialog once its icon fetch has given up.
    if (const char* shots = std::getenv("QV_SHOT_DIR")) {
        std::this_thread::sleep_for(5s);
        runTool({"import", "-window", dialog, std::string(shots) + "/targetconfig-icons-dropped.png"},
                environmentWith({{"DISPLAY", display.name()}}), nullptr);
    }
    ASSERT_TRUE(display.click(dialog, kCloseX, kCloseY));
    EXPECT_TRUE(windowGone(display, "^TargetConfig$")) << "the dialog closes while its icon fetch runs";
    const size_t closedAt = target.requestCodes().size();
    // A fetch that went on would ask for its pieces while the program opens
    // the dialog again, whose first request is the version read: up to that
    // request the target is asked at most what was under way at the close.
    ASSERT_TRUE(display.click(main, kConfigX, kConfigY));
    ASSERT_TRUE(versionAsked(target, 2));
    const std::vector<uint16_t> codes = target.requestCodes();
    const auto reopened = std::find(codes.begin() + static_cast<std::ptrdiff_t>(closedAt), codes.end(), 32);
    ASSERT_NE(reopened, codes.end());
    EXPECT_LE(std::count(codes.begin() + static_cast<std::ptrdiff_t>(closedAt), reopened, 64), 2)
        << "nothing more is asked once the dialog closed";
}

// In the real window: the console opened from the target dialog's "dmesg"
// takes Return as a person types it without sending the target a command
// (its keys are on "clear"), and Escape closes the console alone, then the
// target dialog alone.
TEST(TargetWindow, ReturnInTheConsoleSendsTheTargetNothing) {
    RealProgram real;
    XvfbDisplay& display = real.display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";

    fake::Knobs knobs;
    knobs.name = "Console Target";
    knobs.versionText = "1.0";
    knobs.command = [](uint16_t) { return 1; };
    fake::FakeTarget target(knobs, {});
    ASSERT_TRUE(target.ok());

    const std::string main = real.start();
    ASSERT_FALSE(main.empty()) << readFile(real.log());
    ASSERT_TRUE(display.click(main, kConfigX, kConfigY));
    const std::string config = display.waitForWindow("^TargetConfig$", false, 60s);
    ASSERT_FALSE(config.empty()) << readFile(real.log());
    // "dmesg" (310, 70, 75 x 23), which the dialog turns on once its target
    // answered the version read: clicked until the console opens (a click
    // before that does nothing; the open console is modal and turns it off).
    ASSERT_TRUE(versionAsked(target));
    std::string console;
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            display.click(config, 347, 81);
            console = display.waitForWindow("^dmesg$", false, 1s);
            return !console.empty();
        },
        "the console window"))
        << readFile(real.log());

    const auto visible = [&](const char* name) {
        std::string found;
        return display.xdotool({"search", "--onlyvisible", "--name", name}, &found) == 0;
    };
    // Return, then Escape: the program takes them in turn, and a command
    // waits for the target's answer before the next key is taken, so once
    // Escape has closed the console every command Return sent is at the
    // target. Had Return closed the console, Escape would close the target
    // dialog too.
    ASSERT_EQ(display.xdotool({"windowfocus", "--sync", console}), 0);
    ASSERT_EQ(display.xdotool({"key", "Return"}), 0);
    ASSERT_EQ(display.xdotool({"key", "Escape"}), 0);
    EXPECT_TRUE(windowGone(display, "^dmesg$")) << "Escape closes the console";
    EXPECT_EQ(target.commands(), std::vector<uint16_t>{}) << "Return sent a command";
    EXPECT_TRUE(visible("^TargetConfig$")) << "Return or Escape closed more than the console";
    EXPECT_TRUE(visible("^Quorvel ASIO configure$"));
}

// In the real window, as a person does it: "debug" and "update" open their
// dialog over the main window, the key Escape (sent to whichever window has
// the keyboard, with the pointer left where the click put it, over the main
// window) closes that dialog, and the main window and the program stay.
TEST(TargetWindow, EscapeClosesDebugAndUpdateAlone) {
    RealProgram real;
    XvfbDisplay& display = real.display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    const std::string main = real.start();
    ASSERT_FALSE(main.empty()) << readFile(real.log());
    struct Case {
        const char* title;
        int x, y; // the button's centre in the main window
    };
    const Case cases[] = {{"^Debug$", 450, 141}, {"^Update$", 450, 81}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(display.click(main, c.x, c.y));
        const std::string dialog = display.waitForWindow(c.title, false, 60s);
        ASSERT_FALSE(dialog.empty()) << readFile(real.log());
        std::this_thread::sleep_for(500ms); // the dialog in place, as a person sees it before a key
        if (const char* shots = std::getenv("QV_SHOT_DIR")) {
            const std::string name =
                std::string(shots) + "/escape-" + (c.title[1] == 'D' ? "debug" : "update");
            runTool({"import", "-window", "root", name + "-open.png"},
                    environmentWith({{"DISPLAY", display.name()}}), nullptr);
        }
        ASSERT_EQ(display.xdotool({"key", "Escape"}), 0);
        EXPECT_TRUE(windowGone(display, c.title)) << "Escape closes the dialog";
        EXPECT_EQ(real.program->wait(300ms), -1) << "the program still runs\n" << readFile(real.log());
        std::string found;
        EXPECT_EQ(display.xdotool({"search", "--onlyvisible", "--name", "^Quorvel ASIO configure$"}, &found),
                  0)
            << "the main window stays";
        if (const char* shots = std::getenv("QV_SHOT_DIR")) {
            const std::string name =
                std::string(shots) + "/escape-" + (c.title[1] == 'D' ? "debug" : "update");
            runTool({"import", "-window", "root", name + "-after.png"},
                    environmentWith({{"DISPLAY", display.name()}}), nullptr);
        }
    }
}
