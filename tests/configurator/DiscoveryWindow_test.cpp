// labels: net root threaded
// The real program in a real window on a virtual display (Xvfb), inside
// namespaces the test makes. The program's debug lines (its own category)
// say when its window was shown and what its target list held at the end of
// each search; the test reads them as they come.
//
// On a link crowded by peers that answer discovery and then stay silent (below
// and above a real device, many addresses, one address from many ports, a
// flood that starts only after the window showed), the real device is listed
// after the first search, after "find" and after a change of the interface.
// Against a peer on loopback answering from 300 ports, the window shows before
// any search ended, and each dialog that discovers (Status, Config, update)
// opens and closes.

#include "ConfiguratorFixture.h"
#include "LanDevice.h"
#include "XDisplay.h"

#include "support/CrowdedLan.h"
#include "support/ManyPortAnswerer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace cfgtest;
using namespace std::chrono_literals;

namespace {

// Button centres inside the main dialog (81 x 23 each), and the dialogs'
// "close" button (310, 40, 75 x 23).
constexpr int kButtonX = 450;
constexpr int kFindY = 51;
constexpr int kStatusY = 291;
constexpr int kConfigY = 261;
constexpr int kUpdateY = 81;
constexpr int kCloseX = 347;
constexpr int kCloseY = 51;
constexpr char kTitle[] = "^Quorvel ASIO configure$";
constexpr char kDeviceRow[] = "Living Room(analog)";

bool gone(const XvfbDisplay& display, const std::string& pattern) {
    for (int i = 0; i < 100; ++i) {
        std::string found;
        if (display.xdotool({"search", "--onlyvisible", "--name", pattern}, &found) != 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class DiscoveryWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        display = std::make_unique<XvfbDisplay>();
        ASSERT_TRUE(display->ok()) << "Xvfb did not start";
        inst.addStandard();
        inst.addProgram();
        runtime = inst.root() + "/runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }
    // The real window system, this installation's settings and the program's
    // debug lines, which go to the log.
    std::vector<std::string> environment() const {
        return environmentWith({{"DISPLAY", display->name()},
                                {"XDG_CONFIG_HOME", inst.configFolder()},
                                {"XDG_RUNTIME_DIR", runtime},
                                {"QT_QPA_PLATFORM", "xcb"},
                                {"QT_LOGGING_RULES", "quorvel.configura.debug=true"}});
    }
    std::string logPath() const { return inst.root() + "/program.log"; }
    std::string log() const { return readFile(logPath()); }
    // QV_SHOT_DIR: a picture of the window as it is now.
    void shoot(const std::string& window, const std::string& name) const {
        if (const char* shots = std::getenv("QV_SHOT_DIR"))
            runTool({"import", "-window", window, std::string(shots) + "/" + name + ".png"},
                    environmentWith({{"DISPLAY", display->name()}}), nullptr);
    }

    std::unique_ptr<XvfbDisplay> display;
    Installation inst;
    std::string runtime;
};

} // namespace

// The window is shown before any search ended (the discovery's results come
// through the event loop only after the show), and each dialog that discovers
// opens and closes while a peer answers from 300 ports and then keeps silent.
TEST_F(DiscoveryWindow, TheWindowShowsBeforeTheSearchEndsAgainstAManyPortAnswerer) {
    inst.setFactoryKey("InterLoopback", "enable");
    fake::ManyPortAnswerer peer(300, "Many Ports");
    ASSERT_TRUE(peer.ok());
    Child program({inst.file("quorvel_asio_configura")}, environment(), logPath());
    const std::string main = display->waitForWindow(kTitle, false, 180s);
    ASSERT_FALSE(main.empty()) << log();
    ASSERT_FALSE(waitForProgramLine(logPath(), "find end", 1).empty()) << log();
    const std::string text = log();
    const size_t shown = text.find("quorvel.configura: shown");
    ASSERT_NE(shown, std::string::npos) << text;
    EXPECT_LT(shown, text.find("quorvel.configura: find end")) << "the window waited for the search\n"
                                                               << text;
    EXPECT_GE(peer.count(22), 1) << "the discovery visited the answerer";
    shoot(main, "discovery-cut-main");

    const struct Dialog {
        const char* title;
        int y;
    } dialogs[] = {{"^Status$", kStatusY}, {"^TargetConfig$", kConfigY}, {"^Update$", kUpdateY}};
    for (const Dialog& d : dialogs) {
        SCOPED_TRACE(d.title);
        ASSERT_TRUE(display->click(main, kButtonX, d.y));
        const std::string dialog = display->waitForWindow(d.title, false, 180s);
        ASSERT_FALSE(dialog.empty()) << log();
        std::string name = std::string(d.title).substr(1);
        name.pop_back();
        shoot(dialog, "discovery-cut-" + name);
        ASSERT_TRUE(display->click(dialog, kCloseX, kCloseY));
        EXPECT_TRUE(gone(*display, d.title));
    }
}

// A real device (fe80::5) on one link with peers that answer discovery and
// then stay silent, from the start or only after the window showed: its row is
// in the list at the end of the first search, of a change of the interface
// (the first focus is on the interface list, so Down picks its next row) and
// of "find".
struct CrowdCase {
    const char* name;
    std::vector<std::string> silent; // there from the start
    size_t ports;                    // source ports of each silent address
    size_t floodAddresses;           // silent addresses (2 ports each) that start after the window showed
};

void PrintTo(const CrowdCase& c, std::ostream* out) {
    *out << c.name;
}

class CrowdedDiscoveryWindow : public DiscoveryWindow, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdedDiscoveryWindow, TheRealDeviceIsListed) {
    const CrowdCase& c = GetParam();
    qvtest::CrowdedLan crowd;
    const std::string why = crowd.make(c.silent, c.ports, {"fe80::5"});
    ASSERT_TRUE(why.empty()) << why;
    qvtest::LanDevice device;
    device.host = std::move(crowd.device(0).host);
    ASSERT_TRUE(device.open("Living Room", crowd.device(0).index));
    ASSERT_TRUE(device.addSink(1, "analog", 30001));

    // The program runs in the client's namespace, and so does its display's
    // server: a client reaches an X server of another namespace only through
    // the shared socket file, which parallel tests' servers replace.
    // The device is the saved target: the list shows its row once found.
    inst.writeUserSettings("TargetAddress=fe80::5,30001\nTargetPO=1\n");
    qvtest::TestHost& client = crowd.client();
    display = client.runInThread([] { return std::make_unique<XvfbDisplay>(); });
    ASSERT_TRUE(display->ok());
    const auto inClient = [&](auto&& f) { return client.runInThread(f); };
    const std::vector<std::string> env = environment();
    std::unique_ptr<Child> program = inClient([&] {
        return std::make_unique<Child>(std::vector<std::string>{inst.file("quorvel_asio_configura")}, env,
                                       logPath());
    });
    const std::string main = inClient([&] { return display->waitForWindow(kTitle, false, 120s); });
    ASSERT_FALSE(main.empty()) << "program status " << program->wait(0ms) << "\n" << log();
    std::string end = waitForProgramLine(logPath(), "find end", 1);
    EXPECT_NE(end.find(kDeviceRow), std::string::npos) << "first search: " << end << "\n" << log();
    inClient([&] { shoot(main, std::string("discovery-") + c.name + "-start"); });

    std::unique_ptr<fake::ManyPortAnswerer> flood;
    if (c.floodAddresses != 0) {
        qvtest::LanTarget& host = crowd.crowdHost();
        std::vector<VORPA::IPAddress> addresses;
        for (size_t i = 0; i < c.floodAddresses; ++i) {
            char text[32];
            // fe80::5 (the device) sorts among them; fe80::a is the client.
            if (i + 1 == 5 || i + 1 == 0xa) continue;
            std::snprintf(text, sizeof text, "fe80::%zx", i + 1);
            const bool added = addresses.empty()
                                   ? qvtest::FindLan::addr(*host.host, host.device, text, 1500)
                                   : host.host->addAddress(host.device, std::string(text) + "/64");
            ASSERT_TRUE(added) << text;
            addresses.push_back(crowd.seen(text));
        }
        flood = host.host->runInThread(
            [&] { return std::make_unique<fake::ManyPortAnswerer>(addresses, 2, host.index, "flood"); });
        ASSERT_TRUE(flood->ok());
    }

    // The interface list holds the focus: Down takes the link's own row.
    ASSERT_EQ(inClient([&] { return display->xdotool({"windowfocus", "--sync", main, "key", "Down"}); }), 0);
    end = waitForProgramLine(logPath(), "find end", 2);
    EXPECT_NE(end.find(kDeviceRow), std::string::npos) << "new interface: " << end << "\n" << log();
    inClient([&] { shoot(main, std::string("discovery-") + c.name + "-interface"); });

    ASSERT_TRUE(inClient([&] { return display->click(main, kButtonX, kFindY); }));
    end = waitForProgramLine(logPath(), "find end", 3);
    EXPECT_NE(end.find(kDeviceRow), std::string::npos) << "find: " << end << "\n" << log();
    for (fake::ManyPortAnswerer* peers : {crowd.silent(), flood.get()}) {
        if (peers != nullptr) {
            EXPECT_GE(peers->count(22), 1) << "the silent peers were visited\n" << log();
        }
    }
    inClient([&] { shoot(main, std::string("discovery-") + c.name + "-find"); });
    EXPECT_EQ(programLines(logPath(), "find end").size(), 3u) << "no search but those asked for";
    program.reset(); // ended before its display
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, CrowdedDiscoveryWindow,
    ::testing::Values(CrowdCase{"below_and_above", {"fe80::1", "fe80::9"}, 1, 0},
                      CrowdCase{"several_addresses",
                                {"fe80::1", "fe80::2", "fe80::3", "fe80::4", "fe80::6", "fe80::7", "fe80::8"},
                                1,
                                0},
                      CrowdCase{"one_address_many_ports", {"fe80::1"}, 64, 0},
                      CrowdCase{"flood_after_show", {}, 0, 120}),
    [](const ::testing::TestParamInfo<CrowdCase>& param) { return std::string(param.param.name); });
