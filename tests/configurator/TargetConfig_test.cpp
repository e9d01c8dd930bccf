// labels: net root
// The target configuration dialog against devices in their own namespaces:
// the list and its marks, one editor per setting kind, saving (what is
// written, which finishing requests go out and in which order, the status
// line, the restart worker), finding a restarted target again by its serial,
// the worker's bounded waits, and a dialog that neither closes nor aborts
// while its worker runs.
#include "DialogTestKit.h"

#include "target/ConfigWorker.h"
#include "common/FocusWhellComboBox.h"
#include "common/FocusWhellSpinBox.h"
#include "target/TargetConfig.h"
#include "common/WorkerTimes.h"

#include "support/TestDevice.h"
#include "support/TestHost.h"

#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
        QUORVEL::TargetTimes::setWait(PicoTime::fromMilliseconds(50));
        QUORVEL::ProtocolTimes::setAnswer(PicoTime::fromMilliseconds(250));
        // Discovery answers collected for longer than 30 ms: a loaded machine
        // (a sanitizer build, tests in parallel) must not lose a target.
        QUORVEL::ProtocolTimes::setDiscoveryWindow(PicoTime::fromMilliseconds(200));
        WorkerTimes::setPoll(PicoTime::fromMilliseconds(50));
        WorkerTimes::setGoSilent(PicoTime::fromSeconds(2));
        WorkerTimes::setComeBack(PicoTime::fromSeconds(3));
        config = TestDevice::standard();
        // A list value outside its options: its editor shows no choice.
        config.setup.settingItems[4].value = 7;
    }
    void TearDown() override {
        dialog.reset();
        device.reset();
        QUORVEL::TargetTimes::restoreDefaults();
        QUORVEL::ProtocolTimes::restoreDefaults();
        WorkerTimes::restoreDefaults();
    }
    void open(int32_t index = -1, const VORPA::IPAddress& target = VORPA::IPAddress()) {
        TargetEntry entry;
        entry.address = target;
        dialog = std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, entry,
                                                index < 0 ? static_cast<int32_t>(device->hostIndex()) : index,
                                                false, "qh0 (fe80::1)");
        answerer = std::make_unique<qvtest::BoxAnswerer>(statusLine());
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
    // Until a box opened and the worker ended, or the time is up.
    bool waitWorkerDone(int milliseconds = 15000) {
        return qvtest::waitFor([&] { return !answerer->boxes().empty() && !dialog->workerRunning(); },
                               milliseconds);
    }

    std::unique_ptr<qvtest::TestHost> hostNs;
    std::unique_ptr<TestDevice> device;
    qvtest::TestDeviceConfig config;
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

    const auto& rows = dialog->rows();
    ASSERT_EQ(rows.size(), 10u) << "seven target items and three sink items";
    struct Expect {
        const char* name;
        int kind;
        const char* editorClass; // null: no editor
    };
    const Expect expect[] = {
        {"Name", SettingRow::kText, "QLineEdit"},      {"Delay", SettingRow::kNumber, "FocusWhellSpinBox"},
        {"Trim", SettingRow::kNumber, "FocusWhellSpinBox"}, {"Standby", SettingRow::kChoice, "FocusWhellComboBox"},
        {"Filter", SettingRow::kChoice, "FocusWhellComboBox"}, {"Clock", SettingRow::kReadOnly, "QLineEdit"},
        {"Buffer", SettingRow::kNumber, "FocusWhellSpinBox"}, {"Gain", SettingRow::kNumber, "FocusWhellSpinBox"},
        {"Mute", SettingRow::kChoice, "FocusWhellComboBox"},  {"Reserved", 0, nullptr},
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
        const bool right = kind == "QLineEdit"           ? dynamic_cast<QLineEdit*>(rows[i].editor) != nullptr
                           : kind == "FocusWhellSpinBox" ? dynamic_cast<FocusWhellSpinBox*>(rows[i].editor) != nullptr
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

    // Both icons were drawn into their scenes on the first target change.
    for (const char* name : {"logoView", "deviceView"}) {
        auto* view = dialog->findChild<QGraphicsView*>(name);
        ASSERT_NE(view->scene(), nullptr) << name;
        EXPECT_FALSE(view->isHidden()) << name;
        ASSERT_EQ(view->scene()->items().size(), 1) << name;
        auto* item = static_cast<QGraphicsPixmapItem*>(view->scene()->items().front());
        EXPECT_EQ(item->pixmap().size(), QSize(90, 90)) << name;
        EXPECT_EQ(item->offset(), std::string(name) == "logoView" ? QPointF(10, 10) : QPointF(0, 0)) << name;
    }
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
         {"target write 1 Kitchen", "target write 4 disable", "sink 1 discard", "target apply", "restart", "back"},
         true,
         "Complete",
         ConfigWorker::kComplete},
        {"default, then save",
         [](TargetConfigDialog& t) { t.button("defaultButton")->click(); },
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
        button("saveButton")->click();
        EXPECT_EQ(dialog->workerRunning(), c.worker);
        if (c.worker) {
            EXPECT_FALSE(button("saveButton")->isEnabled());
            EXPECT_FALSE(button("closeButton")->isEnabled());
            EXPECT_TRUE(waitWorkerDone()) << "the worker never reported";
            EXPECT_TRUE(qvtest::waitFor([&] { return eventsSince(from).size() >= c.events.size(); }, 3000));
        }
        EXPECT_EQ(eventsSince(from), c.events);
        if (c.box != nullptr) {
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
    button("saveButton")->click();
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
    button("defaultButton")->click();
    EXPECT_EQ(statusText(), "Complete Get Target Version");
    EXPECT_TRUE(dialog->defaultsLoaded());
}

TEST_F(TargetConfigDialog, TheWorkersWaitsEndWithAnError) {
    struct Case {
        const char* name;
        qvtest::RestartPlan plan;
        const char* status;
    };
    qvtest::RestartPlan gone;
    gone.comesBack = false;
    // Back before anyone could tell it was away: to the host it never restarted.
    qvtest::RestartPlan quick;
    quick.down = PicoTime::fromMilliseconds(0);
    const Case cases[] = {{"never comes back", gone, ConfigWorker::kNotFound},
                          {"never falls silent", quick, ConfigWorker::kNotRestarted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QUORVEL::ProtocolTimes::setAnswer(PicoTime::fromMilliseconds(250));
        ASSERT_TRUE(device->start(config));
        device->setRestartPlan(c.plan);
        open();
        ASSERT_TRUE(ready()) << statusText();
        static_cast<QSpinBox*>(editor("Delay"))->setValue(201);
        button("saveButton")->click();
        ASSERT_TRUE(dialog->workerRunning());
        // Nothing answers a device that is gone: short tries keep the wait short.
        if (!c.plan.comesBack) QUORVEL::ProtocolTimes::setAnswer(PicoTime::fromMilliseconds(60));
        ASSERT_TRUE(waitWorkerDone()) << "the wait is bounded";
        ASSERT_EQ(answerer->boxes().size(), 1u);
        EXPECT_EQ(answerer->boxes()[0].text, "Error");
        EXPECT_EQ(answerer->boxes()[0].status, c.status);
        EXPECT_TRUE(button("saveButton")->isEnabled());
        EXPECT_TRUE(button("closeButton")->isEnabled());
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
    button("saveButton")->click();
    ASSERT_TRUE(dialog->workerRunning());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog.get(), &escape);
    dialog->close();
    qvtest::spin(50);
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
    WorkerTimes::setComeBack(PicoTime::fromSeconds(600));
    open();
    ASSERT_TRUE(ready()) << statusText();
    static_cast<QSpinBox*>(editor("Delay"))->setValue(203);
    button("saveButton")->click();
    ASSERT_TRUE(qvtest::waitFor([&] { return device->away(); }, 3000));
    ASSERT_TRUE(dialog->workerRunning());
    dialog.reset(); // stops the worker and waits for its thread
    qvtest::spin(100);
    SUCCEED();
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
}

} // namespace
