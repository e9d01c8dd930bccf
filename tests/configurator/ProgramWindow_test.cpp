// labels: net root
// The real program as a user starts it, from a temporary installation, in a
// real window on a virtual display (Xvfb) inside the test's own network
// namespace: a click on "save" ends it with exit status 0 and the settings
// written; without a driver it shows its box and ends with 0; and the driver's
// control panel, called from the test host, starts it, waits for it and takes
// up the settings it saved.

#include "ConfiguratorFixture.h"
#include "XDisplay.h"

#include "support/RegistrySandbox.h"

using namespace cfgtest;
using namespace std::chrono_literals;

namespace {

// The save button's centre (410, 160, 81 x 23) inside the main dialog.
constexpr int kSaveX = 450;
constexpr int kSaveY = 171;
constexpr char kTitle[] = "^Quorvel ASIO configure$";

class ProgramWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        runtime = inst.root() + "/runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }
    // The program's environment: the virtual display, this installation's
    // per-user folder and the real window system (not the tests' offscreen one).
    std::vector<std::string> environment(std::map<std::string, std::string> more = {}) const {
        more["DISPLAY"] = display.name();
        more["XDG_CONFIG_HOME"] = inst.configFolder();
        more["XDG_RUNTIME_DIR"] = runtime;
        more["QT_QPA_PLATFORM"] = "xcb";
        more.emplace("QT_LOGGING_RULES", ""); // none of the caller's rules unless a test gives its own
        return environmentWith(more);
    }
    std::string log() const { return readFile(inst.root() + "/program.log"); }

    XvfbDisplay display;
    Installation inst;
    std::string runtime;
};

} // namespace

TEST_F(ProgramWindow, SaveClickEndsTheProgramWithTheFileWritten) {
    inst.addStandard();
    inst.addProgram();
    inst.writeUserSettings("SyncBufferCount=2\n");
    Child program({inst.file("quorvel_asio_configura")}, environment(), inst.root() + "/program.log");
    const std::string window = display.waitForWindow(kTitle);
    ASSERT_FALSE(window.empty()) << log();
    std::string geometry;
    display.xdotool({"getwindowgeometry", window}, &geometry);
    EXPECT_NE(geometry.find("Geometry: 500x410"), std::string::npos) << geometry;
    ASSERT_TRUE(display.click(window, kSaveX, kSaveY));
    EXPECT_EQ(program.wait(30s), 0) << log();
    // Its debug lines stay off unless the user turns them on.
    EXPECT_EQ(log().find("START"), std::string::npos) << log();
    EXPECT_EQ(log().find("add : Standard"), std::string::npos) << log();
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "SyncBufferCount"), "6");
    EXPECT_EQ(keyOf(readFile(inst.file("lodevane.inf")), "Lodevane"), inst.settingsPath());
}

// A start without XDG_RUNTIME_DIR (as root from a shell, say) is quiet: Qt's
// line about its default runtime folder is not printed, its other lines are.
TEST_F(ProgramWindow, StartWithoutARuntimeFolderIsQuiet) {
    inst.addStandard();
    inst.addProgram();
    Child program({inst.file("quorvel_asio_configura")},
                  environmentWith({{"DISPLAY", display.name()},
                                   {"XDG_CONFIG_HOME", inst.configFolder()},
                                   {"XDG_RUNTIME_DIR", ""},
                                   {"QT_QPA_PLATFORM", "xcb"},
                                   {"QT_LOGGING_RULES", "quorvel.configura.debug=true"}}),
                  inst.root() + "/program.log");
    const std::string window = display.waitForWindow(kTitle);
    ASSERT_FALSE(window.empty()) << log();
    ASSERT_TRUE(display.click(window, kSaveX, kSaveY));
    EXPECT_EQ(program.wait(30s), 0) << log();
    EXPECT_EQ(log().find("XDG_RUNTIME_DIR"), std::string::npos) << log();
    EXPECT_NE(log().find("quorvel.configura: START"), std::string::npos) << log();
}

TEST_F(ProgramWindow, WithoutADriverTheBoxEndsItWithZero) {
    inst.addSharedFiles();
    inst.addLodevane();
    inst.addDecoy();
    inst.addProgram();
    // The program's debug lines only when the user turns them on.
    Child program({inst.file("quorvel_asio_configura")},
                  environment({{"QT_LOGGING_RULES", "quorvel.configura.debug=true"}}),
                  inst.root() + "/program.log");
    const std::string box = display.waitForWindow("quorvel_asio_configura", true);
    ASSERT_FALSE(box.empty()) << log();
    EXPECT_EQ(display.xdotool({"windowfocus", "--sync", box, "key", "Return"}), 0);
    EXPECT_EQ(program.wait(30s), 0) << log();
    EXPECT_NE(log().find("START"), std::string::npos) << log();
    EXPECT_NE(log().find("close"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(inst.settingsPath()));
    EXPECT_FALSE(fs::exists(inst.file("lodevane.inf")));
}

// The driver beside the program, registered as an installer does; the host
// asks for the control panel and the user saves. The program stores the
// host-buffer size of the range row (the file's 300 is not offered), and the
// driver answers with the new sizes once the program has ended.
TEST_F(ProgramWindow, ControlPanelStartsTheProgramAndTakesUpItsSettings) {
    inst.addSharedFiles();
    inst.addLodevane();
    inst.addProgram();
    inst.addDriver("asio_plavenor_x64.so");
    inst.writeUserSettings("ASIOBufferSize=300\n");
    qvtest::RegistrySandbox registry;

    std::string output;
    int status = -1;
    std::thread host([&] {
        status = runTool(
            {binDir() + "test_host", "--register", inst.file("asio_plavenor_x64.so"), "--control-panel"},
            environment(), &output, 90s);
    });
    const std::string window = display.waitForWindow(kTitle);
    const bool clicked = !window.empty() && display.click(window, kSaveX, kSaveY);
    host.join();
    ASSERT_TRUE(clicked) << output;
    // The saved change brings the driver up again, which finds no target here:
    // the host says so and exits 3.
    EXPECT_EQ(status, 3) << output;
    const size_t panel = output.find("controlPanel failed: Quorvel can not Find");
    ASSERT_NE(panel, std::string::npos) << output;
    EXPECT_LT(output.find("getBufferSize: min 300 max 300 preferred 300 granularity 0"), panel) << output;
    EXPECT_NE(output.find("getBufferSize: min 1 max 16384 preferred 512 granularity -1", panel),
              std::string::npos)
        << output;
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "ASIOBufferSize"), "0");
}

// The README's control-panel recipe: the demo's target on loopback, and the
// user's settings file naming it (TargetAddress=::1,19642, InterLoopback=enable,
// where the factory file says disable). The program lists the target and asks
// nothing; its save ends it, and the host takes the settings up: exit 0.
TEST_F(ProgramWindow, ControlPanelRecipeFindsTheTargetAndSaves) {
    inst.addSharedFiles();
    inst.addLodevane();
    inst.addProgram();
    inst.addDriver("asio_plavenor_x64.so");
    inst.writeUserSettings("InterLoopback=enable\nTargetAddress=::1,19642\nTargetPO=1\n");
    qvtest::RegistrySandbox registry;
    const std::string ready = inst.root() + "/target.ready";
    Child target({binDir() + "demo_target", "--loopback", "--pcm-mask", "0x1FE00000C02", "--seconds", "250",
                  "--ready", ready},
                 environmentWith({}), inst.root() + "/target.log");
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(ready)) << readFile(inst.root() + "/target.log");

    const std::string hostLog = inst.root() + "/host.log";
    Child host({binDir() + "test_host", "--register", inst.file("asio_plavenor_x64.so"), "--control-panel"},
               environment({{"QT_LOGGING_RULES", "quorvel.configura.debug=true"}}), hostLog);
    const std::string window = display.waitForWindow(kTitle);
    ASSERT_FALSE(window.empty()) << readFile(hostLog);
    const std::string end = waitForProgramLine(hostLog, "find end", 1);
    EXPECT_NE(end.find("demo target(demo sink)"), std::string::npos) << readFile(hostLog);
    EXPECT_EQ(end.find("reset config"), std::string::npos) << end;
    if (const char* shots = std::getenv("QV_SHOT_DIR"))
        runTool({"import", "-window", window, std::string(shots) + "/control-panel-recipe.png"},
                environmentWith({{"DISPLAY", display.name()}}), nullptr);
    ASSERT_TRUE(display.click(window, kSaveX, kSaveY));
    EXPECT_EQ(host.wait(90s), 0) << readFile(hostLog);
    const std::string output = readFile(hostLog);
    EXPECT_NE(output.find("controlPanel: 0"), std::string::npos) << output;
    EXPECT_EQ(output.find("controlPanel failed"), std::string::npos) << output;
    // The target kept: its address (with its sink's port, as the list gives it) and sink number.
    const std::string saved = readFile(inst.settingsPath());
    EXPECT_EQ(keyOf(saved, "TargetAddress").rfind("::1,", 0), 0u) << saved;
    EXPECT_EQ(keyOf(saved, "TargetPO"), "1");
}

// Without a display the program cannot open its window and ends abnormally:
// the control panel says so and the host exits 3, as when it cannot start.
TEST_F(ProgramWindow, ControlPanelWithoutADisplayFails) {
    inst.addSharedFiles();
    inst.addLodevane();
    inst.addProgram();
    inst.addDriver("asio_plavenor_x64.so");
    qvtest::RegistrySandbox registry;
    const std::vector<std::string> env = environmentWith({{"DISPLAY", ""},
                                                          {"WAYLAND_DISPLAY", ""},
                                                          {"XDG_CONFIG_HOME", inst.configFolder()},
                                                          {"XDG_RUNTIME_DIR", runtime},
                                                          {"QT_QPA_PLATFORM", "xcb"}});
    std::string output;
    const int status =
        runTool({binDir() + "test_host", "--register", inst.file("asio_plavenor_x64.so"), "--control-panel"},
                env, &output, 90s);
    EXPECT_EQ(status, 3) << output;
    EXPECT_NE(output.find("controlPanel failed: configuration program ended abnormally"), std::string::npos)
        << output;
    // The failure is said once, with its reason, not first as a bare code.
    EXPECT_EQ(output.find("controlPanel: "), std::string::npos) << output;
}
