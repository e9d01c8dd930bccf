// labels: net root threaded
// The real program in a real window on a virtual display (Xvfb), inside the
// test's own network namespace, against a peer on its loopback address that
// answers discovery from 300 source ports and then stays silent: the main
// window shows within a second of the program's start, and each dialog that
// discovers (Status, Config, update) within a second of its button's click,
// its status line saying what the discovery left out.

#include "ConfiguratorFixture.h"
#include "XDisplay.h"

#include "support/ManyPortAnswerer.h"

#include "quorvel/message/ProtocolTimes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace cfgtest;
using namespace std::chrono_literals;

namespace {

// Button centres inside the main dialog (81 x 23 each), and the dialogs'
// "close" button (310, 40, 75 x 23).
constexpr int kButtonX = 450;
constexpr int kStatusY = 291;
constexpr int kConfigY = 261;
constexpr int kUpdateY = 81;
constexpr int kCloseX = 347;
constexpr int kCloseY = 51;

using Clock = std::chrono::steady_clock;

// The first visible window named by pattern, looked for every 20 ms (xdotool's
// own wait looks only every half second, too coarse to time a window by).
std::string visibleWindow(const XvfbDisplay& display, const std::string& pattern,
                          std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        std::string output;
        if (display.xdotool({"search", "--onlyvisible", "--name", pattern}, &output) == 0 && !output.empty())
            return output.substr(0, output.find('\n'));
        std::this_thread::sleep_for(20ms);
    }
    return std::string();
}

bool gone(const XvfbDisplay& display, const std::string& pattern) {
    for (int i = 0; i < 100; ++i) {
        std::string found;
        if (display.xdotool({"search", "--onlyvisible", "--name", pattern}, &found) != 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

long long msSince(Clock::time_point start) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

TEST(DiscoveryWindow, WindowsShowWithinASecondAgainstAManyPortAnswerer) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    Installation inst;
    inst.addStandard();
    inst.addProgram();
    inst.setFactoryKey("InterLoopback", "enable");
    const std::string runtime = inst.root() + "/runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fake::ManyPortAnswerer peer(300, "Many Ports");
    ASSERT_TRUE(peer.ok());

    // A second, stretched as every protocol window is in a
    // sanitizer build (the program runs slower there in the same ratio).
    const auto bound = std::chrono::milliseconds(1000 * QUORVEL::ProtocolTimes::scale());
    const std::vector<std::string> env = environmentWith({{"DISPLAY", display.name()},
                                                          {"XDG_CONFIG_HOME", inst.configFolder()},
                                                          {"XDG_RUNTIME_DIR", runtime},
                                                          {"QT_QPA_PLATFORM", "xcb"},
                                                          {"QT_LOGGING_RULES", ""}});
    const auto started = Clock::now();
    Child program({inst.file("quorvel_asio_configura")}, env, inst.root() + "/program.log");
    const std::string main = visibleWindow(display, "^Quorvel ASIO configure$", 300s);
    const long long mainMs = msSince(started);
    ASSERT_FALSE(main.empty()) << readFile(inst.root() + "/program.log");
    std::printf("main window shown %lld ms after the start\n", mainMs);
    EXPECT_LT(mainMs, bound.count()) << "the main window waited for the silent senders";
    EXPECT_GE(peer.count(22), 1) << "the discovery visited the answerer";
    if (const char* shots = std::getenv("QV_SHOT_DIR")) {
        runTool({"import", "-window", main, std::string(shots) + "/discovery-cut-main.png"},
                environmentWith({{"DISPLAY", display.name()}}), nullptr);
    }

    const struct Dialog {
        const char* title;
        int y;
    } dialogs[] = {{"^Status$", kStatusY}, {"^TargetConfig$", kConfigY}, {"^Update$", kUpdateY}};
    for (const Dialog& d : dialogs) {
        SCOPED_TRACE(d.title);
        const auto clicked = Clock::now();
        ASSERT_TRUE(display.click(main, kButtonX, d.y));
        const std::string dialog = visibleWindow(display, d.title, 300s);
        const long long shownMs = msSince(clicked);
        ASSERT_FALSE(dialog.empty()) << readFile(inst.root() + "/program.log");
        std::printf("%s shown %lld ms after the click\n", d.title, shownMs);
        // Every dialog is held to the bound; the figure is printed for the record.
        EXPECT_LT(shownMs, bound.count()) << "the dialog waited for the silent senders";
        // QV_SHOT_DIR: a picture of the dialog as it says what was cut.
        if (const char* shots = std::getenv("QV_SHOT_DIR")) {
            std::this_thread::sleep_for(1s);
            std::string name = std::string(d.title).substr(1);
            name.pop_back();
            runTool({"import", "-window", dialog, std::string(shots) + "/discovery-cut-" + name + ".png"},
                    environmentWith({{"DISPLAY", display.name()}}), nullptr);
        }
        ASSERT_TRUE(display.click(dialog, kCloseX, kCloseY));
        EXPECT_TRUE(gone(display, d.title));
    }
}
