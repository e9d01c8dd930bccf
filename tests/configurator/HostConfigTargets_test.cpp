// labels: net root
// The main dialog's interface and target lists against real responders: each
// device is a QUORVEL::Target with test sink programs in a namespace of its
// own, joined to the test's namespace (where the dialog runs) by a veth pair;
// one more device answers on the loopback address of the test's namespace.

#include "ConfiguratorFixture.h"
#include "DialogKeys.h"
#include "ElidedBox.h"
#include "LanDevice.h"

#include "driver/DriverSettings.h"

#include "quorvel/find/Find.h"
#include "quorvel/find/FindConfig.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/target/Target.h"

#include "support/ChannelSink.h"
#include "support/FindLan.h"
#include "support/ManyPortAnswerer.h"
#include "support/TestHost.h"

#include "common/ElidingComboBox.h"
#include "target/Status.h"
#include "target/TargetConfig.h"

#include <QComboBox>
#include <QHelpEvent>
#include <QToolTip>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>

using namespace cfgtest;
using cfgbox::expectElided;
using cfgbox::expectWhole;
using qvtest::TestHost;

namespace {

using Device = qvtest::LanDevice;

class HostConfigTargets : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TestHost::refusal().empty()) GTEST_SKIP() << TestHost::refusal();
        here = TestHost::current();
        ASSERT_TRUE(here);
        inst.addStandard();
        inst.setFactoryKey("InterLoopback", "enable");
    }
    void TearDown() override { devices.clear(); }

    // A device at fe80::<k>:1 (or at the address given) on link qc<k> (this side fe80::a).
    Device& device(int k, const std::string& name, const std::string& address = std::string()) {
        devices.push_back(std::make_unique<Device>());
        Device& d = *devices.back();
        std::string why;
        d.host = TestHost::create(&why);
        EXPECT_TRUE(d.host) << why;
        const std::string mine = "qc" + std::to_string(k);
        EXPECT_TRUE(TestHost::link(*here, mine, *d.host, "qt0"));
        EXPECT_TRUE(qvtest::FindLan::addr(*here, mine, "fe80::a", 1500));
        EXPECT_TRUE(qvtest::FindLan::addr(
            *d.host, "qt0", address.empty() ? "fe80::" + std::to_string(k) + ":1" : address, 1500));
        EXPECT_TRUE(d.open(name, d.host->interfaceIndex("qt0")));
        return d;
    }
    // A device on the loopback address of this namespace.
    Device& localDevice(const std::string& name) {
        devices.push_back(std::make_unique<Device>());
        Device& d = *devices.back();
        EXPECT_TRUE(d.open(name, ~0u));
        return d;
    }
    void makeDevices() {
        Device& living = device(1, "Living Room");
        ASSERT_TRUE(living.addSink(1, "analog", 30001));
        ASSERT_TRUE(living.addSink(2, "digital", 30002));
        ASSERT_TRUE(device(2, "Studio").addSink(1, "", 30003));
        ASSERT_TRUE(device(3, "Studio").addSink(1, "", 30004));
        ASSERT_TRUE(localDevice("Local").addSink(1, "loop", 30005));
    }

    std::unique_ptr<TestHost> here;
    std::vector<std::unique_ptr<Device>> devices;
    Installation inst;
    // The window's answer times: room for a loaded machine (nothing here
    // measures the answer time).
    QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(100)};
};

std::vector<std::string> rows(const QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i)
        out.push_back(box->itemText(i).toStdString());
    return out;
}

// What one dialog showed while it ran modally: its list's current row, the
// target it read, its status line and which of its buttons were enabled.
struct Opened {
    std::string row;
    uint32_t scope = 0;
    std::string status;
    std::string enabled;
};

// Opens Status and Config from the main dialog's buttons and notes what each
// showed before closing it.
void openBoth(HostConfig& dialog, Opened& status, Opened& config) {
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* s = dialog.findChild<Status*>(); s != nullptr && s->isVisible() && !s->isLoading()) {
            status.row = s->findChild<QComboBox*>("sinkList")->currentText().toStdString();
            s->close();
        }
        if (auto* c = dialog.findChild<TargetConfig*>(); c != nullptr && c->isVisible() && !c->isLoading()) {
            config.row = c->findChild<QComboBox*>("targetList")->currentText().toStdString();
            config.scope = c->current().address.scope();
            config.status = c->findChild<QLabel*>("statuslabel")->text().toStdString();
            for (const char* name : {"saveButton", "defaultButton", "dmesgButton", "closeButton"})
                if (c->findChild<QPushButton*>(name)->isEnabled()) config.enabled += std::string(name) + " ";
            c->close();
        }
    });
    look.start();
    dialog.form()->tstatusButton->click();
    dialog.form()->tconfigButton->click();
}

} // namespace

// Rows with sink numbers and registration texts, two devices of one name with
// their addresses, the loopback device last; the interfaces one row per
// adapter with a link-local address.
TEST_F(HostConfigTargets, ListsTheSinksOfEveryDevice) {
    makeDevices();
    ASSERT_FALSE(HasFatalFailure());
    // A second address on one adapter, and an adapter without any.
    ASSERT_TRUE(here->addAddress("qc1", "fe80::b/64"));
    auto spare = TestHost::create();
    ASSERT_TRUE(spare && TestHost::link(*here, "qc9", *spare, "qs0"));
    // An interface whose index does not fit discovery's 16 bits is left out,
    // not cut to another interface's index.
    ASSERT_EQ(here->ip({"link", "add", "qbig", "index", "70000", "type", "veth", "peer", "name", "qbigpeer"}),
              0);
    ASSERT_EQ(here->ip({"link", "set", "dev", "qbig", "addrgenmode", "none"}), 0);
    ASSERT_TRUE(here->setUp("qbig"));
    ASSERT_TRUE(here->addAddress("qbig", "fe80::77/64"));
    ASSERT_EQ(here->interfaceIndex("qbig"), 70000u);

    auto dialog = makeDialog(inst, false, times);
    ASSERT_TRUE(dialog->ready());
    EXPECT_EQ(rows(dialog->form()->targetList),
              (std::vector<std::string>{"AUTO", "Living Room:1(analog)", "Living Room:2(digital)",
                                        "Studio [fe80::2:1]", "Studio [fe80::3:1]", "Local(loop)"}));
    EXPECT_EQ(rows(dialog->form()->interfaceList),
              (std::vector<std::string>{"AUTO", "[qc1]qc1", "[qc2]qc2", "[qc3]qc3"}));
    EXPECT_EQ(dialog->form()->targetList->currentIndex(), 0);

    // The user's choice is what is saved.
    dialog->form()->targetList->setCurrentIndex(2);
    dialog->form()->interfaceList->setCurrentIndex(2);
    ASSERT_TRUE(waitSearched(*dialog));
    EXPECT_EQ(dialog->form()->targetList->count(), 6) << "discovery again on the chosen interface";
    dialog->form()->targetList->setCurrentIndex(2);
    dialog->form()->saveButton->click();
    const std::string file = readFile(inst.settingsPath());
    EXPECT_EQ(keyOf(file, "TargetAddress"), "fe80::1:1,30002");
    EXPECT_EQ(keyOf(file, "TargetPO"), "2");
    EXPECT_EQ(keyOf(file, "Interface"), std::to_string(here->interfaceIndex("qc2")));
    here->ip({"link", "del", "qbig"});
}

// The configured target is selected, also when it now answers on another
// port; one that does not answer is reported, and the box's Yes stores "AUTO".
TEST_F(HostConfigTargets, SelectsTheConfiguredTarget) {
    makeDevices();
    ASSERT_FALSE(HasFatalFailure());
    const std::string interface = std::to_string(here->interfaceIndex("qc3"));
    for (const char* port : {"30003", "12345"}) {
        inst.writeUserSettings("Interface=" + interface + "\nTargetAddress=fe80::2:1," + port +
                               "\nTargetPO=1\n");
        BoxAnswerer answer(QMessageBox::Cancel);
        auto dialog = makeDialog(inst, false, times);
        ASSERT_TRUE(dialog->ready()) << port;
        EXPECT_TRUE(answer.seen().empty()) << port;
        EXPECT_EQ(dialog->form()->targetList->currentText(), "Studio [fe80::2:1]") << port;
        EXPECT_EQ(dialog->form()->interfaceList->currentText(), "[qc3]qc3") << port;
        EXPECT_EQ(dialog->savedTarget().address.hostPort(), 30003) << port;
        dialog->form()->saveButton->click();
        EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "TargetAddress"), "fe80::2:1,30003") << port;
    }
    // The loopback device's sink.
    inst.writeUserSettings("TargetAddress=::1,30005\nTargetPO=1\n");
    {
        auto dialog = makeDialog(inst, false, times);
        EXPECT_EQ(dialog->form()->targetList->currentText(), "Local(loop)");
    }
    // A sink number the device does not have.
    inst.writeUserSettings("TargetAddress=fe80::2:1,30003\nTargetPO=7\n");
    {
        BoxAnswerer answer(QMessageBox::Yes);
        auto dialog = makeDialog(inst, false, times);
        ASSERT_TRUE(dialog->ready());
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].text, "reset config(NotFoundTarget)");
        EXPECT_EQ(dialog->form()->targetList->currentIndex(), 0);
    }
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "TargetAddress"), "::,0");
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "TargetPO"), "0");
}

// The find button rebuilds the list and keeps the selected target; the extra
// addresses are kept in their text form, bad ones dropped.
TEST_F(HostConfigTargets, FindButton) {
    makeDevices();
    ASSERT_FALSE(HasFatalFailure());
    auto dialog = makeDialog(inst, false, times);
    ASSERT_TRUE(dialog->ready());
    dialog->form()->targetList->setCurrentIndex(4);
    dialog->form()->findIPEdit->setText(QStringLiteral("fe80::0:7;;nonsense;2001:DB8::1"));
    devices[1].reset(); // the first Studio goes away
    dialog->form()->findButton->click();
    ASSERT_TRUE(waitSearched(*dialog));
    EXPECT_EQ(rows(dialog->form()->targetList),
              (std::vector<std::string>{"AUTO", "Living Room:1(analog)", "Living Room:2(digital)", "Studio",
                                        "Local(loop)"}));
    EXPECT_EQ(dialog->form()->targetList->currentText(), "Studio");
    EXPECT_EQ(dialog->form()->findIPEdit->text(), "fe80::7;2001:db8::1");
    // What was dropped is named at the dialog's foot.
    const QLabel* status = dialog->findChild<QLabel*>(QStringLiteral("statusLabel"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text().toStdString(), "Find IP: not an address: nonsense");

    // No target at all: the list holds AUTO alone, and the status line says why.
    devices.clear();
    dialog->form()->findButton->click();
    ASSERT_TRUE(waitSearched(*dialog));
    EXPECT_EQ(rows(dialog->form()->targetList), (std::vector<std::string>{"AUTO"}));
    EXPECT_EQ(status->text().toStdString(), "no target found");
}

// Status and Config open on the row the main dialog shows: after "reset
// config(NotFoundTarget)" that is "AUTO", so both take their first row, not
// the target the settings file named.
TEST_F(HostConfigTargets, TargetDialogsOpenOnTheSelectedRow) {
    makeDevices();
    ASSERT_FALSE(HasFatalFailure());
    inst.writeUserSettings("TargetAddress=fe80::2:1,30003\nTargetPO=7\n");
    BoxAnswerer answer(QMessageBox::Yes);
    auto dialog = makeDialog(inst, false, times);
    ASSERT_TRUE(dialog->ready());
    ASSERT_EQ(dialog->form()->targetList->currentIndex(), 0);

    // What each dialog selected, read while it runs modally; then it is closed.
    int statusRow = -1, configRow = -1;
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* status = dialog->findChild<Status*>();
            status != nullptr && status->isVisible() && !status->isLoading()) {
            statusRow = status->findChild<QComboBox*>("sinkList")->currentIndex();
            status->close();
        }
        if (auto* config = dialog->findChild<TargetConfig*>();
            config != nullptr && config->isVisible() && !config->isLoading()) {
            configRow = config->findChild<QComboBox*>("targetList")->currentIndex();
            config->close();
        }
    });
    look.start();
    dialog->form()->tstatusButton->click();
    dialog->form()->tconfigButton->click();
    EXPECT_EQ(statusRow, 0) << "AUTO: the first row, not the stale target's";
    EXPECT_EQ(configRow, 0) << "AUTO: the first row, not the stale target's";

    // With a row chosen, both open on it.
    dialog->form()->targetList->setCurrentIndex(3); // "Studio [fe80::2:1]"
    statusRow = configRow = -1;
    std::string statusText, configAddress;
    QObject::disconnect(&look, nullptr, nullptr, nullptr);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* status = dialog->findChild<Status*>();
            status != nullptr && status->isVisible() && !status->isLoading()) {
            statusText = status->findChild<QComboBox*>("sinkList")->currentText().toStdString();
            status->close();
        }
        if (auto* config = dialog->findChild<TargetConfig*>();
            config != nullptr && config->isVisible() && !config->isLoading()) {
            configAddress = config->current().address.toText();
            config->close();
        }
    });
    dialog->form()->tstatusButton->click();
    dialog->form()->tconfigButton->click();
    EXPECT_EQ(statusText, "Studio:1 fe80::2:1");
    EXPECT_EQ(configAddress, "fe80::2:1");
}

// A device and sink named like markup: its row is the characters themselves,
// its tool tip the text escaped, and the summary label takes no rich text.
TEST_F(HostConfigTargets, RowsShowMarkupAsItsCharacters) {
    ASSERT_TRUE(device(1, "<img src=/dev/zero>").addSink(1, "<b>out</b>", 30001));
    auto dialog = makeDialog(inst, false, times);
    ASSERT_TRUE(dialog->ready());
    QComboBox* list = dialog->form()->targetList;
    ASSERT_EQ(rows(list), (std::vector<std::string>{"AUTO", "<img src=/dev/zero>(<b>out</b>)"}));
    EXPECT_NE(list->itemData(1, Qt::ToolTipRole).toString().toStdString().find("&lt;img src=/dev/zero&gt;"),
              std::string::npos);
    EXPECT_EQ(dialog->form()->infoLable->textFormat(), Qt::PlainText);
    dialog->show();
    EXPECT_FALSE(dialog->grab().isNull());
}

// Two devices both at fe80::2, one behind each of two interfaces: their rows
// carry the interface, and the row selected is the device Status and Config
// open on and the one a new discovery selects again. Neither answers target
// commands: Config says so and offers no button that cannot work.
TEST_F(HostConfigTargets, OneAddressOnTwoInterfaces) {
    ASSERT_TRUE(device(1, "Twin", "fe80::2").addSink(1, "Out 1", 30001));
    ASSERT_TRUE(device(2, "Twin", "fe80::2").addSink(1, "Out 1", 30001));
    auto dialog = makeDialog(inst, false, times);
    ASSERT_TRUE(dialog->ready());
    QComboBox* list = dialog->form()->targetList;
    const std::string first = std::to_string(here->interfaceIndex("qc1"));
    const std::string second = std::to_string(here->interfaceIndex("qc2"));
    std::vector<std::string> shown = rows(list);
    std::sort(shown.begin() + 1, shown.end());
    std::vector<std::string> expected = {"AUTO", "Twin(Out 1) [fe80::2%" + first + "]",
                                         "Twin(Out 1) [fe80::2%" + second + "]"};
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(shown, expected);

    for (const std::string& scope : {first, second}) {
        SCOPED_TRACE("interface " + scope);
        const std::string row = "Twin(Out 1) [fe80::2%" + scope + "]";
        list->setCurrentIndex(list->findText(QString::fromStdString(row)));
        ASSERT_EQ(list->currentText().toStdString(), row);
        EXPECT_EQ(std::to_string(dialog->savedTarget().address.scope()), scope);

        Opened status, config;
        openBoth(*dialog, status, config);
        EXPECT_EQ(status.row, "Twin:1(Out 1) fe80::2%" + scope);
        EXPECT_EQ(std::to_string(config.scope), scope);
        EXPECT_EQ(config.row, "Twin [" + scope + "]");
        EXPECT_EQ(config.status, "Error Get Target Version 1 socket: no answer to target commands");
        EXPECT_EQ(config.enabled, "closeButton ");

        dialog->form()->findButton->click();
        ASSERT_TRUE(waitSearched(*dialog));
        EXPECT_EQ(list->currentText().toStdString(), row) << "a new discovery keeps the device, not its twin";
    }
}

// Two devices at fe80::2, one behind each of two interfaces: the device saved
// (with every interface named for discovery, or another one) is the one
// selected after a restart, and the one the driver finds from the saved file,
// searching as it does (the interface the file names, the address and sink
// number it keeps).
TEST_F(HostConfigTargets, TheSavedTwinIsTheOneFoundAfterARestart) {
    ASSERT_TRUE(device(1, "Twin", "fe80::2").addSink(1, "Out 1", 30001));
    ASSERT_TRUE(device(2, "Twin", "fe80::2").addSink(1, "Out 1", 30001));
    struct Case {
        const char* interface; // the interface the file names before: "" for AUTO
        const char* link;      // the device chosen is behind this link
    };
    const Case cases[] = {{"", "qc1"}, {"", "qc2"}, {"qc1", "qc2"}};
    for (const Case& c : cases) {
        const std::string scope = std::to_string(here->interfaceIndex(c.link));
        SCOPED_TRACE(std::string("the device behind ") + c.link + ", the list on " +
                     (*c.interface != 0 ? c.interface : "AUTO"));
        // The driver of an installation as shipped, which leaves the loopback
        // address out (with it, its target search takes every interface).
        inst.writeUserSettings("InterLoopback=disable\nInterface=" +
                               std::to_string(*c.interface != 0 ? here->interfaceIndex(c.interface) : 0));
        const std::string row = "Twin(Out 1) [fe80::2%" + scope + "]";
        {
            auto dialog = makeDialog(inst, false, times);
            ASSERT_TRUE(dialog->ready());
            QComboBox* list = dialog->form()->targetList;
            list->setCurrentIndex(list->findText(QString::fromStdString(row)));
            ASSERT_EQ(list->currentText().toStdString(), row);
            dialog->form()->saveButton->click();
        }
        const std::string file = readFile(inst.settingsPath());
        EXPECT_EQ(keyOf(file, "TargetAddress"), "fe80::2,30001") << "the form the driver reads";
        EXPECT_EQ(keyOf(file, "TargetPO"), "1");
        EXPECT_EQ(keyOf(file, "Interface"), scope);
        {
            BoxAnswerer answer(QMessageBox::Cancel);
            auto dialog = makeDialog(inst, false, times);
            ASSERT_TRUE(dialog->ready());
            EXPECT_TRUE(answer.seen().empty()) << "the saved target is found";
            EXPECT_EQ(dialog->form()->targetList->currentText().toStdString(), row);
            EXPECT_EQ(std::to_string(dialog->selectedTarget().address.scope()), scope);
            // The file names the device's interface for the driver; the box
            // shows what the user picked.
            if (*c.interface == 0) {
                EXPECT_EQ(dialog->form()->interfaceList->currentText().toStdString(), "AUTO");
            }
        }
        // The driver's search: its settings from the file, its discovery
        // opened on the interface they name, the target looked for by address
        // and sink number.
        DriverSettings s;
        ASSERT_TRUE(s.load(inst.settingsPath()));
        QUORVEL::FindConfig config;
        config.times = times;
        config.loopback = s.interLoopback ? 1 : 0;
        QUORVEL::Find find(config);
        ASSERT_TRUE(find.open(s.interfaceIndex));
        VORPA::IPAddress sink;
        QUORVEL::TargetInfo info;
        ASSERT_TRUE(find.findTarget(s.targetAddress, s.targetPO, sink, info));
        EXPECT_FALSE(sink.isNull()) << "the driver finds the target";
        EXPECT_EQ(std::to_string(sink.scope()), scope) << "the device the user saved";
        find.close();
    }
}

// Rows too long for their closed boxes are elided in the middle, in the main
// dialog, Status and Config alike, so the address and interface stay in view.
TEST_F(HostConfigTargets, LongRowsAreElidedInTheMiddle) {
    const std::string name = "Living Room Left Channel Floor-Standing Tower Speaker";
    ASSERT_TRUE(device(1, name, "fe80::2").addSink(1, "Analog Out", 30001));
    ASSERT_TRUE(device(2, "Twin", "fe80::2").addSink(1, "Out 1", 30001));
    auto dialog = makeDialog(inst, false, times);
    ASSERT_TRUE(dialog->ready());
    dialog->show();
    const std::string scope = std::to_string(here->interfaceIndex("qc1"));
    const std::string twinScope = std::to_string(here->interfaceIndex("qc2"));
    QComboBox* list = dialog->form()->targetList;
    const std::string whole = name + "(Analog Out) [fe80::2%" + scope + "]";
    list->setCurrentIndex(list->findText(QString::fromStdString(whole)));
    expectElided(list, whole, "[fe80::2%" + scope + "]");
    list->setCurrentIndex(list->findText(QString::fromStdString("Twin(Out 1) [fe80::2%" + twinScope + "]")));
    expectWhole(list, "Twin(Out 1) [fe80::2%" + twinScope + "]");
    list->setCurrentIndex(0);
    expectWhole(list, "AUTO");

    list->setCurrentIndex(list->findText(QString::fromStdString(whole)));
    {
        Status status(0, 0, {}, dialog->selectedTarget(), 0, false, "AUTO");
        ASSERT_TRUE(qvkeys::settle([&] { return !status.isLoading(); }, 30000));
        status.show();
        QComboBox* sinks = status.findChild<QComboBox*>("sinkList");
        expectElided(sinks, name + ":1(Analog Out) fe80::2%" + scope, "fe80::2%" + scope);
    }
    {
        TargetConfig config(false, 0, 0, {}, dialog->selectedTarget(), 0, false, "AUTO");
        ASSERT_TRUE(qvkeys::settle([&] { return !config.isLoading(); }, 30000));
        config.show();
        QComboBox* targets = config.findChild<QComboBox*>("targetList");
        expectElided(targets, name + " [" + scope + "]", " [" + scope + "]");
        targets->setCurrentIndex(targets->findText(QString::fromStdString("Twin [" + twinScope + "]")));
        expectWhole(targets, "Twin [" + twinScope + "]");
    }
}

// The dialog is there before its search ended: it says "searching" (never "no
// target found") while the search runs, against a peer on loopback that
// answers discovery from 64 ports and then keeps silent, and the device's row
// comes all the same. Closing the dialog stops the search: its exchanges with
// the silent peer are counted against a search left to run to its end.
TEST_F(HostConfigTargets, TheSearchRunsBehindTheDialog) {
    ASSERT_TRUE(device(1, "Living Room").addSink(1, "analog", 30001));
    fake::ManyPortAnswerer silent(64, "silent");
    ASSERT_TRUE(silent.ok());
    const auto served = [&] {
        return silent.count(QUORVEL::Find::kSyncNameSet) + silent.count(QUORVEL::Find::kPortRequest);
    };
    HostConfig::Options options;
    options.programFolder = inst.programFolder();
    options.times = times;
    {
        HostConfig dialog(options);
        ASSERT_TRUE(dialog.ready());
        EXPECT_TRUE(dialog.searching()) << "the dialog waited for its search";
        const QLabel* status = dialog.findChild<QLabel*>(QStringLiteral("statusLabel"));
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->text().toStdString(), "searching");
        std::vector<std::string> during;
        ASSERT_TRUE(runEventsUntil([&] {
            if (dialog.searching()) during.push_back(status->text().toStdString());
            return dialog.started();
        }));
        for (const std::string& text : during)
            EXPECT_EQ(text.find("no target found"), std::string::npos) << text;
        EXPECT_EQ(rows(dialog.form()->targetList), (std::vector<std::string>{"AUTO", "Living Room(analog)"}));
    }
    const int whole = served();
    ASSERT_GT(whole, 0) << "the search served the silent peer";
    {
        HostConfig dialog(options);
        dialog.close();
        EXPECT_FALSE(dialog.searching());
    } // the destructor waits for the worker
    const int stopped = served() - whole;
    EXPECT_LT(stopped * 2, whole) << "the closed dialog's search went on";
}

// A "find" press starts a search and stops the one that runs; the dialog
// destroyed then waits for every one of them, also for an older one still in
// an exchange with a silent peer when the newest has ended: a search thread
// still running when the dialog goes would end the program.
TEST_F(HostConfigTargets, TheDialogWaitsForEverySearchItStarted) {
    ASSERT_TRUE(device(1, "Living Room").addSink(1, "analog", 30001));
    // A peer that answers discovery from many ports and then keeps silent;
    // each unanswered exchange takes its tries of a long answer time.
    fake::ManyPortAnswerer silent(64, "silent");
    ASSERT_TRUE(silent.ok());
    times.answer = PicoTime::fromMilliseconds(1500);
    HostConfig::Options options;
    options.programFolder = inst.programFolder();
    options.times = times;
    std::vector<QPointer<QThread>> threads;
    {
        HostConfig dialog(options);
        ASSERT_TRUE(dialog.ready());
        // The first search is in its exchanges with the silent peer ...
        ASSERT_TRUE(runEventsUntil([&] { return silent.count(QUORVEL::Find::kSyncNameSet) > 0; }));
        // ... when a second one starts and stops it.
        dialog.form()->findButton->click();
        for (QThread* thread : dialog.findChildren<QThread*>())
            if (thread->isRunning()) threads.emplace_back(thread);
        ASSERT_EQ(threads.size(), 2u) << "both searches run as the dialog goes";
    }
    for (const QPointer<QThread>& thread : threads)
        EXPECT_TRUE(thread.isNull()) << "a search thread outlived the dialog";
}
