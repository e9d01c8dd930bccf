// Screenshots of the target dialogs (Status, TargetConfig, Dmesg) against a
// test device: a namespace of its own joined to this one by a veth pair, with
// a responder, its sink and amplifier programs and a console on port 23.
//
//     target_dialog_shots <folder>      writes status.png, status-notes.png, targetconfig.png,
//         targetconfig-sinks.png, targetconfig-option.png, targetconfig-wait.png,
//         targetconfig-error.png, dmesg.png (the console as it opens),
//         and with a second device at the same address behind another link, one
//         with a long name: hostconfig-twins.png, hostconfig-twins-list.png,
//         status-twins.png, status-twins-list.png
//
// The main dialog's shots bind the driver in this program's own folder (the
// build's bin/); $XDG_CONFIG_HOME and $XDG_DATA_HOME should name empty folders.
//
// Run it inside a private network namespace with a display (docs/target-dialog-shots.sh
// does both: unshare --net and Xvfb); it refuses to make test hosts elsewhere.
#include "common/AppFont.h"
#include "hostconfig/HostConfig.h"
#include "hostconfig/HostConfigForm.h"
#include "target/Dmesg.h"
#include "target/Status.h"
#include "target/TargetConfig.h"

#include "support/ConsoleListener.h"
#include "support/FakeTarget.h"
#include "support/TestDevice.h"
#include "support/TestHost.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QThread>
#include <QToolTip>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

void settle(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Target configuration and Status read their target on a worker: the rows
// are there once that read has ended (bounded, as a person would wait for it).
template <typename Dialog> Dialog& loaded(Dialog& dialog) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dialog.isLoading() && std::chrono::steady_clock::now() < end)
        settle(50);
    return dialog;
}

bool shoot(QWidget& window, const QString& path) {
    window.show();
    window.raise();
    // Active, as a window the user just opened: the focus is drawn where the keys are.
    window.activateWindow();
    settle(400);
    const bool ok = window.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toLocal8Bit().constData());
    window.hide();
    return ok;
}

// The screen as a person sees it around the window: its popups (an open
// list, a tool tip) are windows of their own, which grab() leaves out.
bool shootScreen(QWidget& window, const QRect& around, const QString& path) {
    settle(400);
    const QRect area = around.united(window.frameGeometry()).adjusted(-4, -4, 4, 4);
    const bool ok =
        window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toLocal8Bit().constData());
    return ok;
}

// A closed list with the pointer on it: the whole row in its tool tip.
bool shootToolTip(QWidget& window, QComboBox* box, const QString& path) {
    window.show();
    window.raise();
    window.activateWindow();
    settle(300);
    const QPoint inside(box->width() / 2, box->height() / 2);
    QCursor::setPos(box->mapToGlobal(inside));
    settle(300);
    // Asked again while an earlier tip is still on its way out.
    QRect around = window.frameGeometry();
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        QHelpEvent help(QEvent::ToolTip, inside, box->mapToGlobal(inside));
        QApplication::sendEvent(box, &help);
        settle(300);
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->isVisible() && top->inherits("QTipLabel")) {
                around = around.united(top->frameGeometry());
                shown = true;
            }
        }
    }
    if (!shown)
        std::fprintf(stderr, "target_dialog_shots: no tool tip for %s\n", path.toLocal8Bit().constData());
    const bool ok = shootScreen(window, around, path);
    QToolTip::hideText();
    return ok;
}

// An open list: every row whole.
bool shootOpenList(QWidget& window, QComboBox* box, const QString& path) {
    window.show();
    window.raise();
    settle(300);
    box->showPopup();
    settle(300);
    const bool ok = shootScreen(window, box->view()->window()->frameGeometry(), path);
    box->hidePopup();
    window.hide();
    return ok;
}

// The standard test device with what a real one can show: long setting
// names, a long version text and two sinks.
qvtest::TestDeviceConfig showcase() {
    qvtest::TestDeviceConfig c = qvtest::TestDevice::standard();
    auto& items = c.setup.settingItems;
    items[0].name = "Device Name";
    items[0].text = "Living room left";
    items[1].name = "Output Delay";
    items[2].name = "Sample Rate Limit";
    items[3].name = "Standby";
    items[4].name = "Filter";
    items[5].name = "Network Stream Buffer Depth Override";
    c.setup.versionText = "QV-R1 2.4.1 (build 311, 2026-11-30, channel preview)";
    qvtest::DeviceProgramConfig second = c.programs[0];
    second.name = "sink 2";
    second.sink.sinkNumber = 2;
    second.sink.statusPort = 3;
    second.sink.name = "Digital Out";
    second.sink.peer = VORPA::IPAddress::loopback(2);
    c.programs.push_back(second);
    return c;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppFont::install();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(".");
    QDir().mkpath(folder);

    std::string why;
    auto host = qvtest::TestHost::current(&why);
    if (!host) {
        std::fprintf(stderr, "target_dialog_shots: %s\n", why.c_str());
        return 2;
    }
    auto device = qvtest::TestDevice::create(*host, "qh0", "fe80::1", "fe80::2", &why);
    if (!device || !device->start(showcase())) {
        std::fprintf(stderr, "target_dialog_shots: no test device (%s)\n", why.c_str());
        return 2;
    }
    qvtest::ConsoleListener console;
    device->ns().runInThread([&] { console.start(); });

    const int32_t index = static_cast<int32_t>(device->hostIndex());
    const QString interfaceText = "qh0 fe80::1";
    bool ok = true;
    {
        // The configured target is sink 2 of the two-sink device: its row is selected.
        TargetEntry sink2;
        sink2.address = device->address();
        sink2.sinkNumber = 2;
        Status status(0, 0, {}, sink2, index, false, interfaceText);
        ok = shoot(loaded(status), folder + "/status.png") && ok;
    }
    {
        // Both icons sent one pixel a piece: both dropped, and both notes in view.
        qvtest::TestDeviceConfig trickle = showcase();
        for (auto& program : trickle.programs)
            program.iconPiece = 1;
        device->stop();
        if (device->start(trickle)) {
            TargetEntry sink1;
            sink1.address = device->address();
            sink1.sinkNumber = 1;
            Status status(0, 0, {}, sink1, index, false, interfaceText);
            auto* text = status.findChild<QLabel*>("statusLable");
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!text->text().contains("Output icon dropped") && std::chrono::steady_clock::now() < end)
                settle(100);
            ok = shoot(status, folder + "/status-notes.png") && ok;
        } else {
            ok = false;
        }
        device->stop();
        ok = device->start(showcase()) && ok;
    }
    {
        // A peer on a second link (fe80::1, below the device) that answers
        // discovery and then nothing: the device is listed and read all the same.
        auto peerHost = qvtest::TestHost::create(&why);
        std::unique_ptr<fake::FakeTarget> peer;
        if (peerHost && qvtest::TestHost::link(*host, "qh2", *peerHost, "qp0") &&
            host->addAddress("qh2", "fe80::a/64") && peerHost->addAddress("qp0", "fe80::1/64")) {
            fake::Knobs knobs;
            knobs.name = "Silent";
            knobs.discoveryOnly = true;
            peerHost->runInThread([&] {
                peer = std::make_unique<fake::FakeTarget>(
                    knobs, std::vector<uint32_t>{peerHost->interfaceIndex("qp0")});
            });
        }
        if (peer && peer->ok()) {
            Status status(0, 0, {}, TargetEntry(), 0, false, "all interfaces");
            ok = shoot(loaded(status), folder + "/status-silent-peer.png") && ok;
        } else {
            ok = false;
        }
    }
    {
        // The device stops under the open dialog: the next tick says so.
        Status status(0, 0, {}, TargetEntry(), index, false, interfaceText);
        loaded(status);
        device->stop();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!status.refreshNow() && std::chrono::steady_clock::now() < end)
            settle(50);
        ok = shoot(loaded(status), folder + "/status-not-answering.png") && ok;
        ok = device->start(showcase()) && ok;
    }
    {
        TargetConfig config(false, 0, 0, {}, TargetEntry(), index, false, interfaceText);
        loaded(config);
        ok = shoot(config, folder + "/targetconfig.png") && ok;
        // The rows' end: both sinks' groups under their headings.
        auto* area = config.findChild<QScrollArea*>("scrollArea");
        config.show();
        settle(200);
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        ok = shoot(config, folder + "/targetconfig-sinks.png") && ok;
    }
    {
        // An option longer than its box: elided in the middle, whole in the tool tip.
        qvtest::TestDeviceConfig longOption = showcase();
        longOption.setup.settingItems[4].options[1] = "Minimum phase, slow roll-off (apodizing)";
        longOption.setup.settingItems[4].value = 1;
        device->stop();
        if (device->start(longOption)) {
            TargetConfig config(false, 0, 0, {}, TargetEntry(), index, false, interfaceText);
            loaded(config);
            QComboBox* filter = nullptr;
            for (const SettingRow& row : config.rows())
                if (row.name == "Filter") filter = qobject_cast<QComboBox*>(row.editor);
            if (filter != nullptr)
                ok = shootToolTip(config, filter, folder + "/targetconfig-option.png") && ok;
            else
                ok = false;
            config.hide();
        } else {
            ok = false;
        }
        device->stop();
        ok = device->start(showcase()) && ok;
    }
    {
        // The console as a user has it: without the program's "staging"
        // argument, which adds buttons only a device's maker uses.
        Dmesg dmesg(device->address(), false);
        dmesg.show();
        console.waitClient(3000);
        console.write("[    0.000000] Booting Linux on physical CPU 0x0\n"
                      "[    0.000000] Machine model: Quorvel test device\n"
                      "[    1.204113] eth0: link up, 1000 Mbps, full duplex\n"
                      "[    2.318890] qv-sink: analog out ready, 44100 Hz 2 ch\n"
                      "[    2.319402] qv-amp: volume -3.50 dB\n"
                      "[    2.400000] qv-net: discovery answered on eth0 (fe80::2)\n");
        // The style draws the focus only once the keys moved it: Tab and back
        // again leave it where the console opened with it.
        dmesg.activateWindow();
        settle(300);
        for (int key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            if (QWidget* focus = QApplication::focusWidget()) {
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(focus, &press);
            }
        }
        ok = shoot(dmesg, folder + "/dmesg.png") && ok;
    }
    {
        // A target whose version text is empty: the read ends with its error on the status line.
        qvtest::TestDeviceConfig broken = showcase();
        broken.setup.versionText.clear();
        device->stop();
        if (device->start(broken)) {
            TargetConfig config(false, 0, 0, {}, TargetEntry(), index, false, interfaceText);
            loaded(config);
            ok = shoot(config, folder + "/targetconfig-error.png") && ok;
        } else {
            ok = false;
        }
    }
    {
        // A save whose target never comes back: the status line counts the wait down.
        device->stop();
        ok = device->start(showcase()) && ok;
        qvtest::RestartPlan gone;
        gone.comesBack = false;
        device->setRestartPlan(gone);
        TargetConfig config(false, 0, 0, {}, TargetEntry(), index, false, interfaceText);
        loaded(config);
        config.show();
        settle(300);
        for (const SettingRow& row : config.rows()) {
            if (row.name == "Output Delay") static_cast<QSpinBox*>(row.editor)->setValue(240);
        }
        config.findChild<QPushButton*>("saveButton")->click();
        settle(3000);
        ok = shoot(config, folder + "/targetconfig-wait.png") && ok;
    }
    {
        // A second device at the same address behind another link, with a long
        // name: the rows carry the interface, and a long row is elided in the
        // middle so the address and interface stay in view.
        device->setRestartPlan(qvtest::RestartPlan());
        device->stop();
        ok = device->start(showcase()) && ok;
        auto twin = qvtest::TestDevice::create(*host, "qh1", "fe80::1", "fe80::2", &why);
        qvtest::TestDeviceConfig tower = qvtest::TestDevice::standard();
        tower.setup.targetName = "Living Room Left Channel Floor-Standing Tower Speaker";
        if (!twin || !twin->start(tower)) {
            std::fprintf(stderr, "target_dialog_shots: no second device (%s)\n", why.c_str());
            return 1;
        }
        HostConfig::Options options;
        options.programFolder = QCoreApplication::applicationDirPath().toStdString() + "/";
        HostConfig main(options);
        if (!main.ready()) {
            std::fprintf(stderr, "target_dialog_shots: the main dialog found no driver\n");
            return 1;
        }
        // Discovery fills the list as answers come: the long row is chosen
        // once it is there, or the shot would show "AUTO".
        QComboBox* targets = main.form()->targetList;
        const QString towerName = QString::fromStdString(tower.setup.targetName);
        int towerRow = -1;
        for (int i = 0; i < 200 && towerRow < 0; ++i) {
            settle(50);
            towerRow = targets->findText(towerName, Qt::MatchStartsWith);
        }
        if (towerRow < 0) {
            std::fprintf(stderr, "target_dialog_shots: the main dialog did not list \"%s\"\n",
                         tower.setup.targetName.c_str());
            return 1;
        }
        targets->setCurrentIndex(towerRow);
        ok = shootToolTip(main, targets, folder + "/hostconfig-twins.png") && ok;
        ok = shootOpenList(main, targets, folder + "/hostconfig-twins-list.png") && ok;
        main.hide();

        Status status(0, 0, {}, main.selectedTarget(), 0, false, "AUTO");
        loaded(status);
        QComboBox* sinks = status.findChild<QComboBox*>("sinkList");
        ok = shootToolTip(status, sinks, folder + "/status-twins.png") && ok;
        ok = shootOpenList(status, sinks, folder + "/status-twins-list.png") && ok;
    }
    return ok ? 0 : 1;
}
