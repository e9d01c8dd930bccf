// labels: net
// The main dialog's construction over temporary installations: driver
// binding through the program's folder tree, the order of the driver's
// answers, preview and staging, the settings-path tool, the factory copy,
// presets, groups and layouts, the logo and the mismatch box. Discovery runs
// on the loopback address of the test's own namespace.

#include "ConfiguratorFixture.h"

#include "support/FakeTarget.h"

#include "vorpa/ModuleSearch.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace cfgtest;

namespace {

// The working folder changed for the life of the object.
class WorkingFolder {
  public:
    explicit WorkingFolder(const std::string& path) : old_(fs::current_path()) { fs::current_path(path); }
    ~WorkingFolder() { fs::current_path(old_); }

  private:
    fs::path old_;
};

std::string fakeVersion(const std::string& version) {
    setenv("QV_FAKE_VERSION", version.c_str(), 1);
    return version;
}

class HostConfigStart : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"QV_FAKE_SETTINGS_PATH", "QV_FAKE_VERSION", "QV_FAKE_UPDATE_PATH",
                                 "QV_FAKE_PRODUCT_TAG", "QV_FAKE_FIND_VALUE", "QV_FAKE_PRODUCT_IDS"})
            unsetenv(name);
    }
    Installation inst;
};

} // namespace

// Without a module that exports the driver-information function the program
// says so and ends: nothing is written, and a debug.inf in the working folder
// (where an empty settings path would point) is left alone.
TEST_F(HostConfigStart, NoDriver) {
    inst.addSharedFiles();
    inst.addLodevane();
    inst.addDecoy();
    inst.addDecoy("sub/other_decoy.so");
    const std::string work = inst.root() + "/work";
    fs::create_directories(work);
    writeFile(work + "/debug.inf", "Debug=debug\r\n");
    {
        WorkingFolder cd(work);
        BoxAnswerer answer(QMessageBox::Ok);
        auto dialog = makeDialog(inst);
        EXPECT_FALSE(dialog->ready());
        EXPECT_EQ(dialog->form(), nullptr);
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, "dll load err");
    }
    EXPECT_TRUE(fs::exists(work + "/debug.inf"));
    EXPECT_FALSE(fs::exists(inst.settingsPath()));
    EXPECT_FALSE(fs::exists(inst.file("lodevane.inf")));
    EXPECT_FALSE(fs::exists(inst.configFolder() + "/PLAVENOR Quorvel"));
}

// A driver that gives no settings path: nothing is written or removed in the
// working folder, by the Debug button or by the dialog's end.
TEST_F(HostConfigStart, EmptySettingsPathTouchesNoWorkingFolderFile) {
    inst.addSharedFiles();
    inst.addFakeDriver();
    setenv("QV_FAKE_SETTINGS_PATH", "", 1);
    fakeVersion("Quorvel_ASIO_3_1");
    const std::string work = inst.root() + "/work";
    fs::create_directories(work);
    writeFile(work + "/debug.inf", "Debug=debug\r\n");
    {
        WorkingFolder cd(work);
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
        WindowCloser closer("Debug", {});
        dialog->form()->debugButton->click();
        EXPECT_EQ(closer.closed(), 1);
        EXPECT_EQ(readFile(work + "/debug.inf"), "Debug=debug\r\n");
    }
    EXPECT_EQ(readFile(work + "/debug.inf"), "Debug=debug\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

// The folder tree is searched in name order, each folder where its name falls;
// a link to a folder is not followed, and a module without the export is passed
// by. The driver's answers are read in the documented order and the object is
// deleted through its first operation.
TEST_F(HostConfigStart, BindsTheFirstModuleWithTheExport) {
    inst.addSharedFiles();
    inst.addDecoy("a_decoy.so");
    inst.addFakeDriver("b/fake.so");
    inst.addDriver("c/asio_plavenor_x64.so");
    inst.addDecoy("c/x.SO"); // another suffix: not a module here
    // A link to a folder that sorts first and holds a driver.
    const std::string outside = inst.root() + "/outside";
    fs::create_directories(outside);
    fs::copy_file(binDir() + "asio_plavenor_x64.so", outside + "/asio_plavenor_x64.so");
    fs::create_directory_symlink(outside, inst.programFolder() + "0link");

    const std::vector<std::string> listed = listModuleFiles(inst.programFolder(), true);
    EXPECT_EQ(listed, (std::vector<std::string>{inst.file("a_decoy.so"), inst.file("b/fake.so"),
                                                inst.file("c/asio_plavenor_x64.so")}));

    setenv("QV_FAKE_SETTINGS_PATH", inst.settingsPath().c_str(), 1);
    fakeVersion("Quorvel_ASIO_3_1");
    setenv("QV_FAKE_UPDATE_PATH", "Channel/asio_sync/", 1);
    auto dialog = makeDialog(inst);
    ASSERT_TRUE(dialog->ready());
    EXPECT_EQ(inst.fakeCalls(), "new 1 5 4 3 7 6 0");
    EXPECT_EQ(dialog->versionName(), "Quorvel_ASIO_3_1");
    EXPECT_EQ(dialog->updatePath(), "Channel/asio_sync/");
    EXPECT_EQ(dialog->driverInfo().settingsPath, inst.settingsPath());
}

TEST_F(HostConfigStart, BindsTheRealDriver) {
    inst.addStandard();
    auto dialog = makeDialog(inst);
    ASSERT_TRUE(dialog->ready());
    EXPECT_EQ(dialog->driverInfo().settingsPath, inst.settingsPath());
    EXPECT_EQ(dialog->versionName(), "PLAVENOR_ASIO_3_148_9");
    EXPECT_EQ(dialog->driverInfo().productTag, 0x524F4E4556414C50u); // "PLAVENOR" little-endian
    EXPECT_FALSE(dialog->preview());
    EXPECT_TRUE(dialog->form()->previewLabel->isHidden());
    EXPECT_EQ(dialog->windowTitle(), "Quorvel ASIO configure");
    EXPECT_EQ(dialog->size(), QSize(500, 410));
}

TEST(HostConfigArguments, StagingIsOneWholeArgumentAfterTheProgramName) {
    struct Case {
        std::vector<std::string> args;
        bool staging;
    } cases[] = {
        {{"prog"}, false},
        {{"prog", "staging"}, true},
        {{"prog", "x", "staging"}, true},
        {{"prog", "Staging"}, false},
        {{"prog", "stagingx"}, false},
        {{"prog", " staging"}, false},
        {{"staging"}, false},
    };
    for (Case& c : cases) {
        std::vector<char*> argv;
        for (std::string& a : c.args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(HostConfig::stagingArgument(static_cast<int>(c.args.size()), argv.data()), c.staging)
            << c.args.back();
    }
}

// A preview build is told by its version name; only a preview build keeps the
// staging flag.
TEST_F(HostConfigStart, PreviewAndStaging) {
    inst.addSharedFiles();
    inst.addFakeDriver();
    setenv("QV_FAKE_SETTINGS_PATH", inst.settingsPath().c_str(), 1);
    struct Case {
        const char* version;
        bool stagingArgument;
        bool preview;
        bool staging;
        const char* preLabel;
    } cases[] = {
        {"Quorvel_ASIO_0_1_2", false, true, false, "DeveloperPreview"},
        {"Quorvel_ASIO_0_1_2", true, true, true, "Staging & Preview"},
        {"Quorvel_ASIO_3_148_9", true, false, false, ""},
        {"Quorvel_ASIO_0", true, false, false, ""},
        {"quorvel_ASIO_0_1", true, false, false, ""},
        {"", true, false, false, ""},
    };
    for (const Case& c : cases) {
        fakeVersion(c.version);
        auto dialog = makeDialog(inst, c.stagingArgument);
        ASSERT_TRUE(dialog->ready()) << c.version;
        EXPECT_EQ(dialog->preview(), c.preview) << c.version;
        EXPECT_EQ(dialog->staging(), c.staging) << c.version;
        EXPECT_EQ(dialog->form()->previewLabel->isHidden(), !c.preview) << c.version;
        EXPECT_EQ(dialog->form()->previewLabel->text(), "Preview");
        EXPECT_EQ(dialog->form()->preLabel->text().toStdString(), c.preLabel) << c.version;
    }
}

// The driver's find value, product tag and allowed ids configure discovery:
// the tag and the client name reach the target, and the allowed ids decide
// which targets are listed. Discovery runs once during construction.
TEST_F(HostConfigStart, DiscoveryTakesTheDriversIdentity) {
    inst.addSharedFiles();
    inst.addFakeDriver();
    inst.setFactoryKey("InterLoopback", "enable");
    setenv("QV_FAKE_SETTINGS_PATH", inst.settingsPath().c_str(), 1);
    fakeVersion("Quorvel_ASIO_3_1");
    setenv("QV_FAKE_PRODUCT_TAG", "4660", 1);
    setenv("QV_FAKE_FIND_VALUE", "5", 1);
    setenv("QV_FAKE_PRODUCT_IDS", "77,88", 1);
    for (uint64_t product : {uint64_t{77}, uint64_t{99}}) {
        fake::Knobs knobs;
        knobs.productId = product;
        knobs.name = "device";
        knobs.portCount = 1;
        knobs.sinkPort = [](uint16_t n) { return static_cast<uint16_t>(21000 + n); };
        fake::FakeTarget target(knobs, {});
        ASSERT_TRUE(target.ok());
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
        EXPECT_EQ(target.count(0), 3) << "one discovery of three passes";
        ASSERT_FALSE(target.syncNameIds().empty());
        EXPECT_EQ(target.syncNameIds()[0], 4660u);
        EXPECT_EQ(target.syncNames()[0], "configure");
        QComboBox* list = dialog->form()->targetList;
        if (product == 77) {
            ASSERT_EQ(list->count(), 2);
            EXPECT_EQ(list->itemText(1), "device(reg 1)");
        } else {
            EXPECT_EQ(list->count(), 1);
        }
        EXPECT_EQ(list->itemText(0), "AUTO");
    }
}

// The settings-path tool runs when lodevane.inf records another path, with the
// bare path as its one argument (a quoted one would be recorded with its
// quotes and never match again), and not at all once the path is recorded;
// what it says stays off the terminal.
TEST_F(HostConfigStart, SettingsPathTool) {
    inst.addStandard();
    inst.write("lodevane.inf", crlf("[global]\nLodevane=/somewhere/else/setting.inf\n"));
    {
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
    }
    EXPECT_EQ(keyOf(readFile(inst.file("lodevane.inf")), "Lodevane"), inst.settingsPath());

    // A stand-in tool that records each run's arguments, one per line.
    const std::string runs = inst.root() + "/runs";
    inst.write("lodevane", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> '" + runs + "'\n");
    fs::permissions(inst.file("lodevane"), fs::perms(0755));
    {
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
    }
    EXPECT_FALSE(fs::exists(runs)) << "recorded path: the tool is not run";
    inst.write("lodevane.inf", crlf("[global]\nOther=1\n"));
    {
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
    }
    EXPECT_EQ(readFile(runs), "[" + inst.settingsPath() + "]\n");
    // What the tool says goes to the program's log, not to the terminal the
    // program was started from (here this process's standard output).
    inst.write("lodevane", "#!/bin/sh\necho 'lodevane: recorded it'\necho 'lodevane: a warning' >&2\n");
    fs::permissions(inst.file("lodevane"), fs::perms(0755));
    inst.write("lodevane.inf", crlf("[global]\nOther=1\n"));
    const std::string terminal = inst.root() + "/terminal";
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    const int file = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::dup2(file, STDERR_FILENO);
    {
        auto dialog = makeDialog(inst);
        EXPECT_TRUE(dialog->ready());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    ::close(file);
    EXPECT_EQ(readFile(terminal).find("lodevane:"), std::string::npos) << readFile(terminal);
    // A tool that cannot start is no failure.
    fs::remove(inst.file("lodevane"));
    auto dialog = makeDialog(inst);
    EXPECT_TRUE(dialog->ready());
}

// The factory copy: a missing user file is made from setting_org.inf (with its
// folder, owner only); one with another Version is replaced; one with the same
// Version stays as it is; one that exists but cannot be read is kept beside
// itself as setting.inf.bad first.
TEST_F(HostConfigStart, FactoryCopy) {
    inst.addStandard();
    const std::string factory = readFile(inst.file("setting_org.inf"));
    {
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
    }
    ASSERT_TRUE(fs::exists(inst.settingsPath()));
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "Version"), "1");
    struct stat info {};
    ASSERT_EQ(::stat(inst.settingsFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Same version: untouched.
    const std::string mine = crlf("[global]\nVersion=1\nCycleTime=2000\nMyKey=mine\n");
    writeFile(inst.settingsPath(), mine);
    {
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
        EXPECT_EQ(dialog->settings().get("MyKey"), "mine");
    }
    EXPECT_EQ(readFile(inst.settingsPath()), mine);

    // Another version: replaced by the factory file.
    writeFile(inst.settingsPath(), crlf("[global]\nVersion=0\nMyKey=mine\n"));
    {
        auto dialog = makeDialog(inst);
        EXPECT_EQ(dialog->settings().get("MyKey"), "");
    }
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "Version"), "1");
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "MyKey"), "");
    EXPECT_FALSE(fs::exists(inst.settingsPath() + ".bad"));

    // Unreadable (a tab): kept as setting.inf.bad, then replaced.
    const std::string edited = crlf("[global]\nVersion=1\nCycleTime=\t2000\n");
    writeFile(inst.settingsPath(), edited);
    {
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
    }
    EXPECT_EQ(readFile(inst.settingsPath() + ".bad"), edited);
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "Version"), "1");
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "CycleTime"), "1000");
}

// Presets are listed in the order of the file; the rows of the settings' and
// the factory's presets are remembered, and the settings' one is selected.
TEST_F(HostConfigStart, PresetsInFileOrder) {
    inst.addStandard();
    inst.write("preset.inf",
               crlf("[Zeta]\nCycleTime=500\n[Alpha]\nCycleTime=700\n[Empty]\n[Mid]\nB=1\nA=2\n"));
    inst.writeUserSettings("Preset=Mid\n");
    auto dialog = makeDialog(inst);
    ASSERT_TRUE(dialog->ready());
    QComboBox* list = dialog->form()->presetList;
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(0), "Zeta");
    EXPECT_EQ(list->itemText(1), "Alpha");
    EXPECT_EQ(list->itemText(2), "Mid");
    EXPECT_EQ(list->currentIndex(), 2);
    EXPECT_FALSE(list->isHidden());

    // Without preset.inf the row is hidden.
    fs::remove(inst.file("preset.inf"));
    auto without = makeDialog(inst);
    EXPECT_TRUE(without->form()->presetList->isHidden());
    EXPECT_TRUE(without->form()->label_preset->isHidden());
}

// The form as a user reads it, row by row from the top: each visible caption
// by its text and each visible field by its kind, left to right. Buttons and
// the level view below the rows belong to no group and are left out.
std::vector<std::string> readRows(const QDialog& dialog) {
    std::map<int, std::map<int, std::string>> rows; // y, then x
    for (QWidget* w : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!w->isVisibleTo(&dialog) || w->y() >= 300) continue;
        std::string token;
        if (auto* label = qobject_cast<QLabel*>(w))
            token = label->text().toStdString();
        else if (qobject_cast<QComboBox*>(w))
            token = "[list]";
        else if (qobject_cast<QSpinBox*>(w))
            token = "[number]";
        else if (qobject_cast<QLineEdit*>(w))
            token = "[text]";
        else if (qobject_cast<QCheckBox*>(w))
            token = "[check]";
        else if (qobject_cast<QFrame*>(w) && !qobject_cast<QAbstractButton*>(w))
            token = "[box]";
        else
            continue;
        std::string& at = rows[w->y()][w->x()];
        at += at.empty() ? token : " " + token;
    }
    std::vector<std::string> out;
    for (const auto& [y, row] : rows) {
        std::string line;
        for (const auto& [x, token] : row)
            line += (line.empty() ? "" : " ") + token;
        out.push_back(line);
    }
    return out;
}

// What each word of AsioSetting shows, read from the form: every word alone,
// all of them run together, none, and a value with words of no group.
// The target and preset rows are always there; the dialog keeps its size.
TEST_F(HostConfigStart, EachAsioSettingWordShowsItsRows) {
    inst.addStandard();
    const std::string target = "Connect Target [list]", preset = "Preset Profile [list]";
    // The standard presets let the cycle be chosen: a number with its range.
    const std::string cycle = "Quorvel Cycle [number] usec 500-4000";
    struct Case {
        std::string value;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"Ether", {"Interface Ethernet [list]", target, preset}},
        {"FindIP", {"Find IP [text]", target, preset}},
        {"Format", {target, preset, "PCM Request [list] DSD Type [list]"}},
        {"Buffer", {target, preset, "ASIO Buffer [list] FS X Depth [list]"}},
        {"Cycle", {target, preset, cycle}},
        {"Latency", {target, preset, "Target Latency [list] msec"}},
        {"Info", {target, preset, "[box]"}},
        {"Phase", {target, preset, "Phase [list]"}},
        {"Log", {target, preset, "Log [list]"}},
        {"Occupied", {target, preset, "Occupied [check] [number] othr [number] - [number]"}},
        {"FormatBufferCycleLatencyEtherFindIPInfoPhaseOccupiedLog",
         {"Interface Ethernet [list]", "Find IP [text]", target, preset, "PCM Request [list] DSD Type [list]",
          "ASIO Buffer [list] FS X Depth [list]", cycle + " [box]", "Target Latency [list] msec",
          "Phase [list] Log [list]", "Occupied [check] [number] othr [number] - [number]"}},
        {"", {target, preset}},
        {"Nothing Here", {target, preset}},
    };
    for (const Case& c : cases) {
        inst.setFactoryKey("AsioSetting", c.value); // empty: the key removed
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
        EXPECT_EQ(readRows(*dialog), c.rows) << "AsioSetting=" << c.value;
        EXPECT_EQ(dialog->size(), QSize(500, 410)) << c.value;
    }
}

// The layout words set the dialog's size and where its rows stand.
TEST_F(HostConfigStart, LayoutWordsSetTheSize) {
    inst.addStandard();
    struct Layout {
        const char* value;
        bool presets;
        QSize size;
        bool notOem;
    } layouts[] = {
        {"Simple OEM", true, {500, 203}, false},  {"Simple OEM Occupied", true, {500, 233}, false},
        {"Simple", true, {500, 233}, true},       {"Simple Occupied", true, {500, 263}, true},
        {"Simple OEM", false, {500, 173}, false}, {"Simple", false, {500, 203}, true},
        {"OEM Format", true, {500, 410}, false},
    };
    const std::string presets = readFile(binDir() + "preset.inf");
    for (const Layout& l : layouts) {
        inst.setFactoryKey("AsioSetting", l.value);
        if (l.presets)
            inst.write("preset.inf", presets);
        else
            fs::remove(inst.file("preset.inf"));
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
        EXPECT_EQ(dialog->size(), l.size) << l.value << " " << l.presets;
        EXPECT_EQ(dialog->notOem(), l.notOem) << l.value << " " << l.presets;
        const HostConfigForm& f = *dialog->form();
        if (std::string(l.value).find("Simple") == std::string::npos) continue;
        EXPECT_EQ(f.saveButton->pos(), QPoint(410, 40));
        EXPECT_EQ(f.targetList->pos(), QPoint(110, 10));
        const int d = l.size.height() - 203;
        EXPECT_EQ(f.loglist->pos(), QPoint(410, d + 70)) << l.value;
        EXPECT_EQ(f.lavelView->pos(), QPoint(10, d + 100)) << l.value;
        EXPECT_EQ(f.preLabel->pos(), QPoint(10, d + 180)) << l.value;
        const bool oem = std::string(l.value).find("OEM") != std::string::npos;
        EXPECT_EQ(f.updateButton->isHidden(), oem) << l.value;
        EXPECT_EQ(f.tconfigButton->isHidden(), oem) << l.value;
        EXPECT_EQ(f.tstatusButton->pos(), oem ? QPoint(410, 70) : QPoint(410, 100)) << l.value;
    }
}

// A logo 230 pixels high goes to the right of the form; any other keeps the
// form's size; a missing one leaves the view empty.
TEST_F(HostConfigStart, Logo) {
    inst.addStandard();
    {
        auto dialog = makeDialog(inst);
        EXPECT_EQ(dialog->size(), QSize(500, 410));
        EXPECT_EQ(dialog->form()->lavelView->scene()->items().size(), 1);
        EXPECT_EQ(dialog->form()->lavelView->geometry(), QRect(10, 310, 480, 80));
    }
    QImage tall(300, 230, QImage::Format_ARGB32);
    tall.fill(Qt::blue);
    ASSERT_TRUE(tall.save(QString::fromStdString(inst.file("label.png"))));
    {
        auto dialog = makeDialog(inst);
        EXPECT_EQ(dialog->size(), QSize(810, 320));
        EXPECT_EQ(dialog->form()->lavelView->geometry(), QRect(500, 10, 300, 230));
    }
    fs::remove(inst.file("label.png"));
    {
        auto dialog = makeDialog(inst);
        EXPECT_EQ(dialog->size(), QSize(500, 410));
        EXPECT_TRUE(dialog->form()->lavelView->scene()->items().isEmpty());
    }
}

// Settings that name hardware this machine lacks: declining the box ends the
// program without a byte of the file changed; accepting stores what the
// widgets show.
TEST_F(HostConfigStart, MismatchBox) {
    inst.addStandard();
    inst.writeUserSettings("Interface=4000\nThredMode=17\nCpuSend=9999\nCpuOther=1-2\n"
                           "TargetAddress=fe80::99,19642\nTargetPO=2\n");
    const std::string before = readFile(inst.settingsPath());
    {
        BoxAnswerer answer(QMessageBox::Cancel);
        auto dialog = makeDialog(inst);
        EXPECT_FALSE(dialog->ready());
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, "HW and Config mismatch");
        EXPECT_EQ(answer.seen()[0].text, "reset config(NotFoundEthernet CPUcoreUnmuch NotFoundTarget)");
        // Which target and interface were not found, and what each answer does.
        const std::string& details = answer.seen()[0].informative;
        EXPECT_NE(details.find("Target fe80::99,19642 sink 2 was not found."), std::string::npos) << details;
        EXPECT_NE(details.find("Interface 4000 was not found."), std::string::npos) << details;
        EXPECT_NE(details.find("Yes: save the settings"), std::string::npos) << details;
        EXPECT_NE(details.find("Cancel: close the program; the settings file stays as it is."),
                  std::string::npos)
            << details;
    }
    EXPECT_EQ(readFile(inst.settingsPath()), before);
    {
        BoxAnswerer answer(QMessageBox::Yes);
        auto dialog = makeDialog(inst);
        EXPECT_TRUE(dialog->ready());
        ASSERT_EQ(answer.seen().size(), 1u);
    }
    const std::string after = readFile(inst.settingsPath());
    EXPECT_EQ(keyOf(after, "Interface"), "0");
    EXPECT_EQ(keyOf(after, "ThredMode"), "1");
    EXPECT_EQ(keyOf(after, "CpuSend"), "");
    EXPECT_EQ(keyOf(after, "CpuOther"), "");
    EXPECT_EQ(keyOf(after, "TargetAddress"), "::,0");
    EXPECT_EQ(keyOf(after, "TargetPO"), "0");
    // Matching the machine now: no box.
    BoxAnswerer answer(QMessageBox::Cancel);
    auto dialog = makeDialog(inst);
    EXPECT_TRUE(dialog->ready());
    EXPECT_TRUE(answer.seen().empty());
}

// The window opens with the focus on the first field of the tab order that it
// shows, never on a button (Space would press it): the interface list, or the
// next field when the factory file hides the groups before it.
TEST_F(HostConfigStart, FirstFocusFollowsTheTabOrder) {
    inst.addStandard();
    const struct Case {
        const char* asioSetting;
        const char* focused;
    } cases[] = {
        {"FormatBufferCycleLatencyEtherFindIPInfoPhaseOccupiedLog", "interfaceList"},
        {"FormatBufferCycleLatencyFindIPInfoPhaseOccupiedLog", "findIPEdit"},
        {"FormatBufferCycleLatencyInfoPhaseOccupiedLogSimple", "targetList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asioSetting);
        inst.setFactoryKey("AsioSetting", c.asioSetting);
        auto dialog = makeDialog(inst);
        ASSERT_TRUE(dialog->ready());
        dialog->show();
        dialog->activateWindow();
        ASSERT_TRUE(runEventsUntil([&] { return QApplication::focusWidget() != nullptr; }));
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focused);
        EXPECT_EQ(qobject_cast<QPushButton*>(QApplication::focusWidget()), nullptr);
        dialog->close();
    }
}
