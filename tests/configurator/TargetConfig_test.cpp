// labels: net root threaded
// The target configuration dialog against devices in their own namespaces:
// the list and its marks, one editor per setting kind, saving (what is
// written, which finishing requests go out and in which order, the status
// line, the restart worker), finding a restarted target again by its serial,
// the worker's bounded waits, and a dialog that neither closes nor aborts
// while its worker runs.
#include "DialogKeys.h"
#include "DialogTestKit.h"
#include "ElidedBox.h"

#include "common/FocusWhellComboBox.h"
#include "common/FocusWhellSpinBox.h"
#include "common/WorkerTimes.h"
#include "target/ConfigWorker.h"
#include "target/TargetConfig.h"

#include "support/FakeTarget.h"
#include "support/LogCapture.h"
#include "support/ManyPortAnswerer.h"
#include "support/SettingItems.h"
#include "support/TestDevice.h"
#include "support/TestHost.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qvtest::TestDevice;
using Events = std::vector<std::string>;

VORPA::IPAddress host(const char* text) {
    VORPA::IPAddress a;
    a.parseV6(text);
    return a;
}

class TargetConfigDialog : public ::testing::Test {
  public:
    void SetUp() override {
        std::string why;
        hostNs = qvtest::TestHost::current(&why);
        if (!hostNs) GTEST_SKIP() << "no test namespace: " << why;
        device = TestDevice::create(*hostNs, "qh0", "fe80::1", "fe80::2", &why);
        ASSERT_TRUE(device) << why;
        restartTimes = {.poll = PicoTime::fromMilliseconds(50),
                        .goSilent = PicoTime::fromSeconds(2),
                        .comeBack = PicoTime::fromSeconds(3)};
        config = TestDevice::standard();
        config.setup.times.wait = PicoTime::fromMilliseconds(50);
        // A list value outside its options: its editor shows no choice.
        config.setup.settingItems[4].value = 7;
    }
    void TearDown() override {
        dialog.reset();
        device.reset();
    }
    void open(int32_t index = -1, const VORPA::IPAddress& target = VORPA::IPAddress()) {
        TargetEntry entry;
        entry.address = target;
        dialog = std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, entry,
                                                index < 0 ? static_cast<int32_t>(device->hostIndex()) : index,
                                                false, "qh0 (fe80::1)", nullptr, restartTimes, times);
        answerer = std::make_unique<qvtest::BoxAnswerer>(statusLine());
        EXPECT_TRUE(qvtest::waitLoaded(*dialog)) << "the dialog's read never ended";
    }
    // A second sink on the device (sink 2, its own status port and peer).
    static void addSecondSink(qvtest::TestDeviceConfig& c, const std::string& name) {
        qvtest::DeviceProgramConfig second = c.programs[0];
        second.name = "sink 2";
        second.sink.sinkNumber = 2;
        second.sink.statusPort = 3;
        second.sink.name = name;
        second.sink.peer = VORPA::IPAddress::loopback(2);
        c.programs.push_back(second);
    }
    // The standard device read whole: seven target rows and three sink rows.
    bool ready() const { return dialog && dialog->rows().size() == 10; }
    QLabel* statusLine() const { return dialog->findChild<QLabel*>("statuslabel"); }
    std::string statusText() const { return statusLine()->text().toStdString(); }
    std::string lineText(const char* name) const {
        return dialog->findChild<QLineEdit*>(name)->text().toStdString();
    }
    QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(name); }
    QWidget* editor(const std::string& name, bool sink = false) const {
        for (const SettingRow& row : dialog->rows())
            if (row.name == name && (row.sink.isNull() != sink)) return row.editor;
        return nullptr;
    }
    // Events of the device after the ones before the save, without its restarts' own.
    Events eventsSince(size_t from) const {
        const Events all = device->events().all();
        return Events(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())), all.end());
    }
    // Until a box opened, the worker ended and the target was read again.
    ::testing::AssertionResult waitWorkerDone() {
        return qvtest::eventsUntil(
            [&] { return !answerer->boxes().empty() && !dialog->workerRunning() && !dialog->isLoading(); },
            "the worker's report and the read after it");
    }
    // "save", and its writes done (they run on a worker's thread).
    void save() {
        button("saveButton")->click();
        EXPECT_TRUE(qvtest::eventsUntil([&] { return !dialog->isSaving(); }, "the save's writes"));
    }
    // "default" and what it read.
    void readDefaults() {
        button("defaultButton")->click();
        EXPECT_TRUE(qvtest::waitLoaded(*dialog)) << "the read of the defaults never ended";
    }

    std::unique_ptr<qvtest::TestHost> hostNs;
    std::unique_ptr<TestDevice> device;
    qvtest::TestDeviceConfig config;
    // The bounds of the target's restart in the dialogs the case opens.
    WorkerTimes restartTimes;
    // Longer answer tries than the protocol's 30 ms; discovery answers
    // collected for longer than 30 ms: a loaded machine (a sanitizer build,
    // tests in parallel) must not lose a target.
    QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(250),
                                 .discoveryWindow = PicoTime::fromMilliseconds(200)};
    std::unique_ptr<TargetConfig> dialog;
    std::unique_ptr<qvtest::BoxAnswerer> answerer;
};

TEST_F(TargetConfigDialog, ReadsTheTargetWithOneEditorPerKind) {
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_TRUE(ready()) << statusText();
    auto* list = dialog->findChild<QComboBox*>("targetList");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->itemText(0).toStdString(), "Quorvel Test");
    EXPECT_EQ(lineText("addressEdit"), "fe80::2");
    EXPECT_EQ(lineText("versionEdit"), "QV-R1 2.4.1 (build 311)");
    EXPECT_EQ(statusText(), "Complete Get Target Version");
    EXPECT_EQ(dialog->current().serial, TestDevice::kSerial);
    for (const char* name : {"saveButton", "defaultButton", "dmesgButton", "closeButton"})
        EXPECT_TRUE(button(name)->isEnabled()) << name;

    const auto& rows = dialog->rows();
    ASSERT_EQ(rows.size(), 10u) << "seven target items and three sink items";
    struct Expect {
        const char* name;
        int kind;
        const char* editorClass; // null: no editor
    };
    const Expect expect[] = {
        {"Name", SettingRow::kText, "QLineEdit"},
        {"Delay", SettingRow::kNumber, "FocusWhellSpinBox"},
        {"Trim", SettingRow::kNumber, "FocusWhellSpinBox"},
        {"Standby", SettingRow::kChoice, "FocusWhellComboBox"},
        {"Filter", SettingRow::kChoice, "FocusWhellComboBox"},
        {"Clock", SettingRow::kReadOnly, "QLineEdit"},
        {"Buffer", SettingRow::kNumber, "FocusWhellSpinBox"},
        {"Gain", SettingRow::kNumber, "FocusWhellSpinBox"},
        {"Mute", SettingRow::kChoice, "FocusWhellComboBox"},
        {"Reserved", 0, nullptr},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_EQ(rows[i].name, expect[i].name);
        EXPECT_EQ(rows[i].kind, expect[i].kind);
        EXPECT_EQ(rows[i].label->text().toStdString(), std::string(expect[i].name) + " :");
        EXPECT_EQ(rows[i].label->y(), 5 + 30 * static_cast<int>(i)) << "30 pixels a row, editor or not";
        EXPECT_EQ(rows[i].item, i < 7 ? i + 1 : i - 6) << "numbered per list";
        EXPECT_EQ(rows[i].sink.isNull(), i < 7);
        if (expect[i].editorClass == nullptr) {
            EXPECT_EQ(rows[i].editor, nullptr);
            continue;
        }
        ASSERT_NE(rows[i].editor, nullptr);
        const std::string kind = expect[i].editorClass;
        const bool right = kind == "QLineEdit" ? dynamic_cast<QLineEdit*>(rows[i].editor) != nullptr
                           : kind == "FocusWhellSpinBox"
                               ? dynamic_cast<FocusWhellSpinBox*>(rows[i].editor) != nullptr
                               : dynamic_cast<FocusWhellComboBox*>(rows[i].editor) != nullptr;
        EXPECT_TRUE(right) << kind;
        EXPECT_EQ(rows[i].editor->x(), 85);
    }
    EXPECT_EQ(static_cast<QLineEdit*>(editor("Name"))->text().toStdString(), "Living room");
    auto* trim = static_cast<QSpinBox*>(editor("Trim"));
    EXPECT_EQ(trim->minimum(), -10);
    EXPECT_EQ(trim->maximum(), 10);
    EXPECT_EQ(trim->value(), -3);
    auto* standby = static_cast<QComboBox*>(editor("Standby"));
    ASSERT_EQ(standby->count(), 2);
    EXPECT_EQ(standby->itemText(0).toStdString(), "disable");
    EXPECT_EQ(standby->currentIndex(), 1);
    EXPECT_EQ(static_cast<QComboBox*>(editor("Filter"))->currentIndex(), -1) << "value 7 of three options";
    auto* clock = static_cast<QLineEdit*>(editor("Clock"));
    EXPECT_EQ(clock->text().toStdString(), "internal");
    EXPECT_FALSE(clock->isEnabled());
    EXPECT_EQ(static_cast<QSpinBox*>(editor("Buffer"))->buttonSymbols(), QAbstractSpinBox::NoButtons);
    EXPECT_EQ(static_cast<QSpinBox*>(editor("Gain", true))->value(), 6);
    EXPECT_EQ(dialog->findChild<QWidget*>("scrollAreaWidgetContents")->minimumHeight(), 5 + 30 * 10);

    // Both icons were drawn into their scenes on the first target change, as
    // they arrived from their own thread.
    for (const char* name : {"logoView", "deviceView"}) {
        auto* view = dialog->findChild<QGraphicsView*>(name);
        ASSERT_NE(view->scene(), nullptr) << name;
        EXPECT_TRUE(qvtest::eventsUntil([&] { return !view->isHidden(); }, "the icon view shown")) << name;
        ASSERT_EQ(view->scene()->items().size(), 1) << name;
        auto* item = static_cast<QGraphicsPixmapItem*>(view->scene()->items().front());
        EXPECT_EQ(item->pixmap().size(), QSize(90, 90)) << name;
        EXPECT_EQ(item->offset(), std::string(name) == "logoView" ? QPointF(10, 10) : QPointF(0, 0)) << name;
    }
}

// "save" and "default" are enabled at open, yet neither holds the focus nor
// takes Return: Return and Enter at open, where the focus is and in a row's
// text editor after an edit, write nothing and finish nothing; Escape closes
// the dialog alone.
TEST_F(TargetConfigDialog, KeysAtOpenWriteNothing) {
    ASSERT_TRUE(device->start(config));
    for (bool inEditor : {false, true}) {
        SCOPED_TRACE(inEditor ? "Return in a text editor" : "Return where the focus is at open");
        QDialog opener;
        opener.show();
        dialog = std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, TargetEntry(),
                                                static_cast<int32_t>(device->hostIndex()), false,
                                                "qh0 (fe80::1)", &opener, restartTimes, times);
        ASSERT_TRUE(qvtest::waitLoaded(*dialog));
        ASSERT_TRUE(ready()) << statusText();
        ASSERT_TRUE(button("saveButton")->isEnabled());
        device->events().clear();
        if (inEditor) {
            auto* name = qobject_cast<QLineEdit*>(editor("Name"));
            ASSERT_NE(name, nullptr);
            name->setText("Changed");
            name->setFocus();
        }
        qvkeys::expectHarmlessKeysAtOpen(*dialog, &opener, {"saveButton", "defaultButton"}, [&] {
            std::string events;
            for (const std::string& e : device->events().all())
                events += e + "; ";
            return events;
        });
        dialog.reset();
    }
}

// An option too long for its 100-pixel box is elided in the middle, with the
// whole option as the box's tool tip; an option that fits is shown whole.
TEST_F(TargetConfigDialog, ALongOptionIsElidedInItsBox) {
    const std::string longOption = "minimum phase, slow roll-off, apodizing";
    config.setup.settingItems[4] = qvtest::settingItem(QUORVEL::SettingItem::List, "Filter", 0, 0, 1, {},
                                                       {"sharp", longOption, "short"});
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_TRUE(ready()) << statusText();
    dialog->show();
    auto* box = qobject_cast<QComboBox*>(editor("Filter"));
    ASSERT_NE(box, nullptr);
    cfgbox::expectElided(box, longOption, "zing");
    box->setCurrentIndex(0);
    cfgbox::expectWhole(box, "sharp");
}

TEST_F(TargetConfigDialog, SaveCases) {
    struct Case {
        const char* name;
        std::function<void(TargetConfigDialog&)> before;
        Events events;
        bool worker;
        // The box and the status line when it opened; no box: the status line after the save.
        const char* box;
        const char* status;
    };
    const Case cases[] = {
        {"nothing changed", nullptr, {"sink 1 discard"}, false, "Complete", "Complete Config Sink"},
        {"a sink setting",
         [](TargetConfigDialog& t) { static_cast<QSpinBox*>(t.editor("Gain", true))->setValue(9); },
         {"sink 1 write 1 9", "sink 1 apply"},
         false,
         "Complete",
         "Complete Config Sink"},
        // The sinks are finished before the target, which restarts once its own finish is answered.
        {"a target setting",
         [](TargetConfigDialog& t) { static_cast<QSpinBox*>(t.editor("Delay"))->setValue(200); },
         {"target write 2 200", "sink 1 discard", "target apply", "restart", "back"},
         true,
         "Complete",
         ConfigWorker::kComplete},
        {"a target text and a switch",
         [](TargetConfigDialog& t) {
             static_cast<QLineEdit*>(t.editor("Name"))->setText("Kitchen");
             static_cast<QComboBox*>(t.editor("Standby"))->setCurrentIndex(0);
         },
         {"target write 1 Kitchen", "target write 4 disable", "sink 1 discard", "target apply", "restart",
          "back"},
         true,
         "Complete",
         ConfigWorker::kComplete},
        {"default, then save",
         [](TargetConfigDialog& t) { t.readDefaults(); },
         {"sink 1 discard", "target discard", "restart", "back"},
         true,
         "Complete",
         ConfigWorker::kComplete},
        {"a sink write refused",
         [](TargetConfigDialog& t) {
             t.device->program(0).setRefuseWrites(true);
             static_cast<QSpinBox*>(t.editor("Gain", true))->setValue(9);
         },
         {"sink 1 refused 1 9"},
         false,
         nullptr,
         "Error Set Sink Setting socket"},
        {"a target write refused",
         [](TargetConfigDialog& t) {
             t.device->target()->setRefuseSets(true);
             static_cast<QSpinBox*>(t.editor("Delay"))->setValue(200);
         },
         {},
         false,
         nullptr,
         "Error Set Target Setting socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(device->start(config));
        open();
        ASSERT_TRUE(ready()) << statusText();
        if (c.before) c.before(*this);
        const size_t from = device->events().all().size();
        save();
        EXPECT_EQ(dialog->workerRunning(), c.worker);
        if (c.worker) {
            EXPECT_FALSE(button("saveButton")->isEnabled());
            EXPECT_FALSE(button("closeButton")->isEnabled());
            EXPECT_TRUE(waitWorkerDone()) << "the worker never reported";
            EXPECT_TRUE(qvtest::eventsUntil([&] { return eventsSince(from).size() >= c.events.size(); },
                                            "the device's events"));
        }
        EXPECT_EQ(eventsSince(from), c.events);
        if (c.box != nullptr) {
            EXPECT_TRUE(qvtest::waitLoaded(*dialog)) << "the read after the box never ended";
            ASSERT_EQ(answerer->boxes().size(), 1u);
            EXPECT_EQ(answerer->boxes()[0].text, c.box);
            EXPECT_EQ(answerer->boxes()[0].status, c.status);
            EXPECT_EQ(statusText(), "Complete Get Target Version") << "the target is read again";
            EXPECT_TRUE(button("saveButton")->isEnabled());
            EXPECT_FALSE(dialog->defaultsLoaded());
        } else {
            EXPECT_TRUE(answerer->boxes().empty());
            EXPECT_EQ(statusText(), c.status);
            EXPECT_TRUE(editor("Delay")->isEnabled()) << "the editors stay usable";
        }
        dialog.reset();
    }
}

TEST_F(TargetConfigDialog, ATargetBackOnANewAddressIsFoundByItsSerial) {
    ASSERT_TRUE(device->start(config));
    qvtest::RestartPlan plan;
    plan.newAddress = "fe80::3";
    device->setRestartPlan(plan);
    open();
    ASSERT_TRUE(ready()) << statusText();
    static_cast<QSpinBox*>(editor("Delay"))->setValue(321);
    save();
    ASSERT_TRUE(waitWorkerDone());
    ASSERT_EQ(answerer->boxes().size(), 1u);
    EXPECT_EQ(answerer->boxes()[0].text, "Complete");
    EXPECT_EQ(answerer->boxes()[0].status, ConfigWorker::kComplete);
    EXPECT_EQ(statusText(), "Complete Get Target Version");
    EXPECT_EQ(lineText("addressEdit"), "fe80::3");
    EXPECT_EQ(std::memcmp(dialog->entries()[0].address.bytes(), host("fe80::3").bytes(), 16), 0)
        << "the entry keeps the new address";
    EXPECT_EQ(static_cast<QSpinBox*>(editor("Delay"))->value(), 321) << "read from the returned target";

    // Later actions go to the new address at once.
    readDefaults();
    EXPECT_EQ(statusText(), "Complete Get Target Version");
    EXPECT_TRUE(dialog->defaultsLoaded());
}

TEST_F(TargetConfigDialog, TheWorkersWaitsEndWithAnError) {
    struct Case {
        const char* name;
        qvtest::RestartPlan plan;
        const char* status;
        // The wait the status line counts down meanwhile, and its bound in seconds.
        const char* wait;
        int seconds;
        // The target is there to be read again afterwards (and saved to).
        bool there;
    };
    qvtest::RestartPlan gone;
    gone.comesBack = false;
    // Back before anyone could tell it was away: to the host it never restarted.
    qvtest::RestartPlan quick;
    quick.down = PicoTime::fromMilliseconds(0);
    const Case cases[] = {
        {"never comes back", gone, ConfigWorker::kNotFound, ConfigWorker::kWaitReturn, 3, false},
        {"never falls silent", quick, ConfigWorker::kNotRestarted, ConfigWorker::kWaitRestart, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing answers a device that is gone: short tries keep the worker's
        // wait short.
        times.answer = PicoTime::fromMilliseconds(c.plan.comesBack ? 250 : 60);
        ASSERT_TRUE(device->start(config));
        device->setRestartPlan(c.plan);
        open();
        ASSERT_TRUE(ready()) << statusText();
        static_cast<QSpinBox*>(editor("Delay"))->setValue(201);
        save();
        ASSERT_TRUE(dialog->workerRunning());
        std::vector<std::string> lines;
        ASSERT_TRUE(qvtest::eventsUntil(
            [&] {
                const std::string now = statusText();
                if (now.rfind(c.wait, 0) == 0 && (lines.empty() || lines.back() != now)) lines.push_back(now);
                return !answerer->boxes().empty() && !dialog->workerRunning();
            },
            "the worker's report"))
            << "the wait is bounded";
        EXPECT_TRUE(qvtest::waitLoaded(*dialog)) << "the read after the box never ended";
        // The time left, from the wait's bound down, while the worker waits.
        ASSERT_FALSE(lines.empty()) << "the wait was shown";
        EXPECT_EQ(lines.front(), ConfigWorker::waitText(c.wait, c.seconds).toStdString());
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_LT(lines[i], lines[i - 1]) << "counted down"; // one digit: text order is number order
        ASSERT_EQ(answerer->boxes().size(), 1u);
        EXPECT_EQ(answerer->boxes()[0].text, "Error");
        EXPECT_EQ(answerer->boxes()[0].status, c.status);
        // The target is read again: save and default only when it answered.
        EXPECT_EQ(button("saveButton")->isEnabled(), c.there);
        EXPECT_EQ(button("defaultButton")->isEnabled(), c.there);
        EXPECT_TRUE(button("closeButton")->isEnabled());
        EXPECT_TRUE(dialog->findChild<QComboBox*>("targetList")->isEnabled());
        if (!c.there) {
            EXPECT_EQ(statusText(), "Error Get Target Version 1 socket: the target no longer answers");
        }
        dialog.reset();
    }
}

TEST_F(TargetConfigDialog, EscapeAndCloseAreRefusedWhileTheWorkerRuns) {
    ASSERT_TRUE(device->start(config));
    qvtest::RestartPlan slow;
    slow.down = PicoTime::fromMilliseconds(1500);
    device->setRestartPlan(slow);
    open();
    ASSERT_TRUE(ready()) << statusText();
    dialog->show();
    static_cast<QSpinBox*>(editor("Delay"))->setValue(202);
    save();
    ASSERT_TRUE(dialog->workerRunning());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog.get(), &escape);
    dialog->close();
    ASSERT_TRUE(qvtest::settleEvents());
    EXPECT_TRUE(dialog->isVisible()) << "the dialog stays while its worker runs";
    EXPECT_TRUE(dialog->workerRunning());
    ASSERT_TRUE(waitWorkerDone());
    EXPECT_TRUE(dialog->isVisible());
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog.get(), &again);
    EXPECT_FALSE(dialog->isVisible()) << "with the worker done Escape closes it";
}

TEST_F(TargetConfigDialog, DestroyingTheDialogStopsItsWorker) {
    ASSERT_TRUE(device->start(config));
    qvtest::RestartPlan away;
    away.comesBack = false;
    device->setRestartPlan(away);
    restartTimes.comeBack = PicoTime::fromSeconds(2 * qvtest::kHangBound.count());
    open();
    ASSERT_TRUE(ready()) << statusText();
    static_cast<QSpinBox*>(editor("Delay"))->setValue(203);
    save();
    ASSERT_TRUE(qvtest::eventsUntil([&] { return device->away(); }, "the target away for its restart"));
    ASSERT_TRUE(dialog->workerRunning());
    // The worker's thread, seen from outside: it ends when the worker does.
    std::vector<QThread*> running;
    for (QThread* thread : dialog->findChildren<QThread*>())
        if (thread->isRunning()) running.push_back(thread);
    ASSERT_FALSE(running.empty());
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (QThread* thread : running)
        QObject::connect(thread, &QThread::finished, [finished] { ++*finished; });
    // The worker waits twice the hang bound for the target: a destructor that
    // waited for it instead of stopping it would take that long.
    const auto started = std::chrono::steady_clock::now();
    dialog.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, qvtest::kHangBound)
        << "the destructor waited for the worker instead of stopping it";
    EXPECT_EQ(finished->load(), static_cast<int>(running.size())) << "a thread of the dialog still runs";
}

TEST_F(TargetConfigDialog, NamesAndAddressesSharedBetweenTargetsAreMarked) {
    // fe80::2 on two links and fe80::3 on a third, all with the same name.
    ASSERT_TRUE(device->start(config));
    std::string why;
    auto twin = TestDevice::create(*hostNs, "qh1", "fe80::1", "fe80::2", &why);
    ASSERT_TRUE(twin) << why;
    ASSERT_TRUE(twin->start(config));
    auto third = TestDevice::create(*hostNs, "qh2", "fe80::1", "fe80::3", &why);
    ASSERT_TRUE(third) << why;
    ASSERT_TRUE(third->start(TestDevice::standard("fe80::3")));

    open(0, host("fe80::2"));
    auto* list = dialog->findChild<QComboBox*>("targetList");
    ASSERT_EQ(list->count(), 3);
    const std::string a = std::to_string(device->hostIndex()), b = std::to_string(twin->hostIndex());
    EXPECT_EQ(list->itemText(0).toStdString(), "Quorvel Test [fe80::2%" + a + "]");
    EXPECT_EQ(list->itemText(1).toStdString(), "Quorvel Test [fe80::2%" + b + "]");
    EXPECT_EQ(list->itemText(2).toStdString(), "Quorvel Test [fe80::3]");
    EXPECT_EQ(list->currentIndex(), 1) << "the last row with the handed-over address";
    EXPECT_EQ(dialog->current().address.scope(), twin->hostIndex());

    // A target handed over with its interface is that one, not its twin.
    for (const TestDevice* which : {device.get(), twin.get()}) {
        dialog.reset();
        VORPA::IPAddress handed = host("fe80::2");
        handed.setScope(which->hostIndex());
        open(0, handed);
        list = dialog->findChild<QComboBox*>("targetList");
        EXPECT_EQ(list->currentText().toStdString(),
                  "Quorvel Test [fe80::2%" + std::to_string(which->hostIndex()) + "]");
        EXPECT_EQ(dialog->current().address.scope(), which->hostIndex());
    }
}

// With no target there is nothing to read, save or show: only close is
// offered, and the status line says why.
// A target without setting items offers nothing to save: "save" is off and
// the rows' place says why, with or without sinks; it goes with the next read
// that has rows.
TEST_F(TargetConfigDialog, WithoutSettingItemsTheRowsSayWhySaveIsOff) {
    struct Case {
        const char* name;
        bool sinks;
        const char* says;
    };
    const Case cases[] = {
        {"no sink", false, "No setting items and no sink: nothing to save"},
        {"sinks without items", true, "No setting items: nothing to save"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TestDeviceConfig bare = config;
        bare.setup.settingItems.clear();
        if (c.sinks) {
            for (auto& program : bare.programs)
                program.items.clear();
        } else {
            bare.programs.clear();
        }
        device->stop();
        ASSERT_TRUE(device->start(bare));
        open();
        ASSERT_TRUE(dialog->rows().empty());
        EXPECT_EQ(statusText(), "Complete Get Target Version");
        EXPECT_FALSE(button("saveButton")->isEnabled());
        auto* says = dialog->findChild<QLabel*>("noItemsLabel");
        ASSERT_NE(says, nullptr);
        EXPECT_EQ(says->text().toStdString(), c.says);
        EXPECT_EQ(says->textFormat(), Qt::PlainText);
        dialog->show();
        EXPECT_TRUE(says->isVisible());
        EXPECT_GE(says->height(), says->heightForWidth(says->width())) << "shown whole";
        dialog.reset();
    }
    // A target with items: rows, and no such word.
    device->stop();
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_TRUE(ready());
    EXPECT_EQ(dialog->findChild<QLabel*>("noItemsLabel"), nullptr);
}

TEST_F(TargetConfigDialog, WithoutATargetOnlyCloseIsOffered) {
    open();
    EXPECT_EQ(dialog->findChild<QComboBox*>("targetList")->count(), 0);
    EXPECT_EQ(statusText(), "Error no target found: nothing to read, save or show");
    EXPECT_EQ(statusLine()->toolTip().toStdString(), "") << "shown whole";
    for (const char* name : {"saveButton", "defaultButton", "dmesgButton"})
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    EXPECT_TRUE(button("closeButton")->isEnabled());
}

// Item names, sink and registration texts and the version text that look like
// markup are shown as the characters they are: no label, heading, box or list
// row takes them as rich text (an image tag would load a file).
TEST_F(TargetConfigDialog, TextsFromTheTargetAreShownAsPlainText) {
    const std::string image = "<img src=/dev/zero>";
    const std::string bold = "<b>B</b>";
    config.setup.targetName = "<b>Quorvel</b>";
    config.setup.versionText = "<b>1.0</b>" + image;
    config.setup.settingItems[0].name = image;
    config.setup.settingItems[1].name = bold;
    config.setup.settingItems[4].options = {image, bold, "<i>c</i>"};
    config.setup.settingItems[4].value = 0;
    config.programs[0].items[0].name = image;
    config.programs[0].sink.name = image;
    addSecondSink(config, bold);
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_EQ(dialog->rows().size(), 13u) << statusText();

    EXPECT_EQ(dialog->findChild<QComboBox*>("targetList")->itemText(0).toStdString(), "<b>Quorvel</b>");
    EXPECT_EQ(lineText("versionEdit"), "<b>1.0</b>" + image);
    const QFontMetrics metrics(dialog->font());
    for (const SettingRow& row : dialog->rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.label->textFormat(), Qt::PlainText);
        EXPECT_EQ(row.label->text().toStdString(), row.name + " :") << "shown whole, as its characters";
        EXPECT_GE(row.label->width(), metrics.horizontalAdvance(row.label->text()))
            << "the label is as wide as the literal text";
    }
    auto* filter = static_cast<QComboBox*>(editor("Filter"));
    EXPECT_EQ(filter->itemText(0).toStdString(), image);
    EXPECT_NE(filter->itemData(0, Qt::ToolTipRole).toString().toStdString().find("&lt;img src=/dev/zero&gt;"),
              std::string::npos)
        << "a tool tip carries the text escaped";
    ASSERT_EQ(dialog->headings().size(), 2u) << "two sinks: each group headed";
    EXPECT_EQ(dialog->headings()[0]->textFormat(), Qt::PlainText);
    std::vector<std::string> headings = {dialog->headings()[0]->text().toStdString(),
                                         dialog->headings()[1]->text().toStdString()};
    std::sort(headings.begin(), headings.end()); // the sinks come in address order
    EXPECT_EQ(headings, (std::vector<std::string>{"Sink 1 : " + image, "Sink 2 : " + bold}));
    EXPECT_EQ(dialog->findChild<QLabel*>("statuslabel")->textFormat(), Qt::PlainText);
    // Painting the whole dialog loads nothing (an image tag of /dev/zero ended the program).
    dialog->show();
    EXPECT_FALSE(dialog->grab().isNull());
}

// A picture the texts name is never read: its access time (older than its
// change time, which a read would move on) stays as it was.
TEST_F(TargetConfigDialog, APictureATextNamesIsNeverRead) {
    // The picture lies in a folder of this test's own, the working folder while
    // the dialog shows: the shared one (the build's bin/) is every test's, and
    // what another test does there must not count as a read of the picture.
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    struct BackToTheSharedFolder {
        QString path;
        ~BackToTheSharedFolder() { QDir::setCurrent(path); }
    } back{QDir::currentPath()};
    ASSERT_TRUE(QDir::setCurrent(own.path()));
    // A short name in the working folder, so that a label holding the tag shows it whole.
    const std::string picture = "q" + std::to_string(getpid()) + ".png";
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(picture), "PNG"));
    const struct timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, picture.c_str(), times, 0), 0);
    const std::string tag = "<img src=" + picture + ">";
    config.setup.targetName = tag;
    config.setup.versionText = tag;
    config.setup.settingItems[0].name = tag;
    config.setup.settingItems[4].options = {tag, "b", "c"};
    config.programs[0].items[0].name = tag;
    config.programs[0].sink.name = tag;
    addSecondSink(config, tag);
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_GT(dialog->rows().size(), 10u) << statusText();
    ASSERT_EQ(dialog->rows()[0].label->text().toStdString(), tag + " :") << "the tag whole in its label";
    dialog->show();
    EXPECT_FALSE(dialog->grab().isNull());
    struct stat after {};
    ASSERT_EQ(stat(picture.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1000) << "the picture was read";
    std::remove(picture.c_str());
}

// The label column is as wide as the longest name of the read (the form's 78
// pixels when every name fits); a name too long for the column is elided with
// the whole name in its tool tip; an editor never covers its label.
TEST_F(TargetConfigDialog, LabelColumnFitsTheLongestName) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        bool elided;
    };
    const Case cases[] = {
        {"short names", {"Name", "Delay"}, false},
        {"names of a real device", {"Device Name", "Sample Rate Limit"}, false},
        {"a name longer than any column", {"Name", std::string(60, 'W')}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TestDeviceConfig cfg = config;
        cfg.setup.settingItems.resize(2);
        for (size_t i = 0; i < c.names.size(); ++i)
            cfg.setup.settingItems[i].name = c.names[i];
        ASSERT_TRUE(device->start(cfg));
        open();
        ASSERT_EQ(dialog->rows().size(), 5u) << statusText();
        const QFontMetrics metrics(dialog->font());
        dialog->show();
        ASSERT_TRUE(qvtest::settleEvents());
        const int room = dialog->findChild<QScrollArea*>("scrollArea")->viewport()->width();
        int widest = 0;
        for (const std::string& n : c.names)
            widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(n + " :")));
        for (const SettingRow& row : dialog->rows()) {
            SCOPED_TRACE(row.name);
            if (row.editor == nullptr) continue; // the sink's item of a kind no client knows
            EXPECT_GE(row.editor->x(), row.label->x() + row.label->width()) << "the editor beside its label";
            EXPECT_LE(row.editor->x() + row.editor->width(), room) << "inside the rows' area";
            const bool whole = row.label->text().toStdString() == row.name + " :";
            EXPECT_EQ(whole, !(c.elided && row.name.size() == 60));
            if (whole) {
                EXPECT_GE(row.label->width(), metrics.horizontalAdvance(row.label->text())) << "shown whole";
            } else {
                EXPECT_NE(row.label->toolTip().toStdString().find(row.name), std::string::npos)
                    << "the whole name in the tool tip";
            }
        }
        if (widest + 2 <= 78) {
            EXPECT_EQ(dialog->rows()[0].editor->x(), 85) << "the form's place when names fit";
        }
        dialog.reset();
    }
}

// A labelled number's options are the texts of minimum to maximum: the combo
// shows value - minimum and a choice is written back as index + minimum.
TEST_F(TargetConfigDialog, LabelledNumbersCountFromTheirMinimum) {
    struct Case {
        const char* name;
        QUORVEL::SettingItem item;
        int shown;
        int choose;
        const char* written;
    };
    const Case cases[] = {
        {"range 2..4 at 3", qvtest::settingItem(QUORVEL::SettingItem::List, "Rate", 2, 4, 3), 1, 2,
         "sink 1 write 1 4"},
        {"range 2..4 at 2", qvtest::settingItem(QUORVEL::SettingItem::List, "Rate", 2, 4, 2), 0, 1,
         "sink 1 write 1 3"},
        {"options from 0",
         qvtest::settingItem(QUORVEL::SettingItem::List, "Rate", 0, 0, 1, {}, {"a", "b", "c"}), 1, 0,
         "sink 1 write 1 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TestDeviceConfig cfg = config;
        cfg.programs[0].items = {c.item};
        ASSERT_TRUE(device->start(cfg));
        open();
        auto* combo = static_cast<QComboBox*>(editor("Rate", true));
        ASSERT_NE(combo, nullptr) << statusText();
        EXPECT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->currentIndex(), c.shown);
        combo->setCurrentIndex(c.choose);
        const size_t from = device->events().all().size();
        save();
        const Events events = eventsSince(from);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), c.written);
        dialog.reset();
    }
}

// A target that announces 65,535 items of 65,536 options each is read up to
// the bounds, and the log says where the read was cut. The read's deadline is
// moved out of the way: the count bounds alone are what is looked at here.
TEST_F(TargetConfigDialog, ASettingReadEndsAtItsBounds) {
    times.settingsFetch = PicoTime::fromSeconds(60);
    config.setup.settingItems.assign(65535,
                                     qvtest::settingItem(QUORVEL::SettingItem::List, "Many", 0, 0xFFFF, 0));
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_EQ(dialog->rows().size(), QUORVEL::Find::kMaxSettingItems + 3) << statusText();
    EXPECT_EQ(statusText(), "Complete Get Target Version (setting read cut : " +
                                std::to_string(dialog->rows().size()) + " items read)")
        << "the user is told, with the count";
    size_t options = 0;
    for (const SettingRow& row : dialog->rows())
        if (row.sink.isNull()) options += static_cast<size_t>(static_cast<QComboBox*>(row.editor)->count());
    EXPECT_EQ(options, QUORVEL::Find::kMaxSettingOptionsPerRead);
    EXPECT_EQ(static_cast<QComboBox*>(dialog->rows()[0].editor)->count(),
              static_cast<int>(QUORVEL::Find::kMaxSettingOptions));

    // The dialog opens its own log sender: the lines of a second read are caught here.
    qvtest::LogCapture::start(6);
    QMetaObject::invokeMethod(dialog.get(), "on_targetList_currentIndexChanged", Q_ARG(int, 0));
    EXPECT_TRUE(qvtest::waitLoaded(*dialog, 60000));
    qvtest::LogCapture::stop();
    EXPECT_TRUE(qvtest::LogCapture::contains("Setting read cut : 65535 items announced, 256 read"))
        << qvtest::LogCapture::all();
    EXPECT_TRUE(qvtest::LogCapture::contains("Setting read cut : item 1 announced 65536 options, 256 read"))
        << qvtest::LogCapture::all();
    EXPECT_EQ(dialog->rows().size(), QUORVEL::Find::kMaxSettingItems + 3);
}

} // namespace

namespace {

// Three devices, one a link each, and a crowd of 64 addresses answering
// discovery from 4 ports each and then nothing, on a fourth link: the main
// dialog chose the third device. The dialog lists all three devices (and the
// crowd) and reads the third only: the other two get no target command.
TEST(TargetConfigCrowd, TheChosenThirdOfThreeDevicesIsTheOneRead) {
    std::string why;
    auto host = qvtest::TestHost::current(&why);
    if (!host) GTEST_SKIP() << "no test namespace: " << why;
    QUORVEL::ProtocolTimes times;
    times.answer = PicoTime::fromMilliseconds(100);
    times.discoveryWindow = PicoTime::fromMilliseconds(200);
    std::vector<std::unique_ptr<qvtest::TestHost>> peers;
    std::vector<std::unique_ptr<fake::FakeTarget>> devices;
    const auto link = [&](int k, const std::string& address) -> qvtest::TestHost& {
        peers.push_back(qvtest::TestHost::create(&why));
        EXPECT_TRUE(peers.back()) << why;
        const std::string mine = "qh" + std::to_string(k);
        EXPECT_TRUE(qvtest::TestHost::link(*host, mine, *peers.back(), "qp0"));
        EXPECT_TRUE(host->addAddress(mine, "fe80::a/64"));
        EXPECT_TRUE(peers.back()->addAddress("qp0", address + "/64"));
        return *peers.back();
    };
    for (int i = 0; i < 3; ++i) {
        qvtest::TestHost& peer = link(i, "fe80::" + std::to_string(i + 2));
        fake::Knobs knobs;
        knobs.name = "Real" + std::to_string(i + 1);
        knobs.versionText = "R" + std::to_string(i + 1) + " 1.0";
        peer.runInThread([&] {
            devices.push_back(
                std::make_unique<fake::FakeTarget>(knobs, std::vector<uint32_t>{peer.interfaceIndex("qp0")}));
        });
        ASSERT_TRUE(devices.back()->ok());
    }
    qvtest::TestHost& crowdHost = link(3, "fe80::1:1");
    std::vector<VORPA::IPAddress> crowd;
    for (int i = 1; i <= 64; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "fe80::1:%x", i);
        if (i > 1) {
            ASSERT_TRUE(crowdHost.addAddress("qp0", std::string(text) + "/64"));
        }
        VORPA::IPAddress a = VORPA::IPAddress::loopback(19642);
        a.parseV6(text);
        a.setScope(crowdHost.interfaceIndex("qp0"));
        crowd.push_back(a);
    }
    std::unique_ptr<fake::ManyPortAnswerer> flood = crowdHost.runInThread([&] {
        return std::make_unique<fake::ManyPortAnswerer>(crowd, 4, crowdHost.interfaceIndex("qp0"), "flood");
    });
    ASSERT_TRUE(flood->ok());

    TargetEntry chosen;
    chosen.address = VORPA::IPAddress::loopback(19642);
    chosen.address.parseV6("fe80::4");
    chosen.address.setScope(host->interfaceIndex("qh2"));
    auto dialog = std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, chosen, 0, false,
                                                 "all", nullptr, WorkerTimes{}, times);
    ASSERT_TRUE(qvtest::eventsUntil([&] { return !dialog->isLoading(); }, "the discovery and the read"));
    const std::string status = dialog->findChild<QLabel*>("statuslabel")->text().toStdString();
    EXPECT_EQ(dialog->current().name, "Real3") << status;
    EXPECT_EQ(dialog->findChild<QLineEdit*>("versionEdit")->text().toStdString(), "R3 1.0") << status;
    std::vector<std::string> names;
    for (const TargetConfigEntry& e : dialog->entries())
        names.push_back(e.name);
    for (const char* name : {"Real1", "Real2", "Real3"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name << " listed once";
    EXPECT_GT(devices[2]->count(32), 0) << "the chosen device's version was read";
    for (int i = 0; i < 2; ++i)
        for (uint16_t code : {uint16_t{32}, uint16_t{48}, uint16_t{52}}) {
            EXPECT_EQ(devices[static_cast<size_t>(i)]->count(code), 0)
                << "Real" << i + 1 << " got request " << code;
        }
    dialog.reset();
    flood.reset();
    devices.clear();
}

} // namespace
