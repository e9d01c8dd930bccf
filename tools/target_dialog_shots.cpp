// Screenshots of the target dialogs (Status, TargetConfig, Dmesg) against a
// test device: a namespace of its own joined to this one by a veth pair, with
// a responder, its sink and amplifier programs and a console on port 23.
//
//     target_dialog_shots <folder>      writes status.png, targetconfig.png,
//         targetconfig-sinks.png, targetconfig-wait.png, targetconfig-error.png, dmesg.png
//
// Run it inside a private network namespace with a display (docs/target-dialog-shots.sh
// does both: unshare --net and Xvfb); it refuses to make test hosts elsewhere.
#include "common/AppFont.h"
#include "target/Dmesg.h"
#include "target/Status.h"
#include "target/TargetConfig.h"

#include "support/ConsoleListener.h"
#include "support/TestDevice.h"
#include "support/TestHost.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QThread>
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

bool shoot(QWidget& window, const QString& path) {
    window.show();
    window.raise();
    settle(400);
    const bool ok = window.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toLocal8Bit().constData());
    window.hide();
    return ok;
}

// The standard test device with what a real one can show: long setting
// names, a name with markup, a long version text and two sinks.
qvtest::TestDeviceConfig showcase() {
    qvtest::TestDeviceConfig c = qvtest::TestDevice::standard();
    auto& items = c.setup.settingItems;
    items[0].name = "Device Name";
    items[0].text = "Living room <b>left</b>";
    items[1].name = "Output Delay";
    items[2].name = "Sample Rate Limit";
    items[3].name = "Standby";
    items[4].name = "<b>Filter</b>";
    items[5].name = "Network Stream Buffer Depth Override";
    c.setup.versionText = "QV-R1 2.4.1 (build 311, 2026-11-30, channel preview <img src=/dev/zero>)";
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
        ok = shoot(status, folder + "/status.png") && ok;
    }
    {
        TargetConfig config(false, 0, 0, {}, TargetEntry(), index, false, interfaceText);
        ok = shoot(config, folder + "/targetconfig.png") && ok;
        // The rows' end: both sinks' groups under their headings.
        auto* area = config.findChild<QScrollArea*>("scrollArea");
        config.show();
        settle(200);
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        ok = shoot(config, folder + "/targetconfig-sinks.png") && ok;
    }
    {
        Dmesg dmesg(device->address(), true);
        dmesg.show();
        console.waitClient(3000);
        console.write("[    0.000000] Booting Linux on physical CPU 0x0\n"
                      "[    0.000000] Machine model: Quorvel test device\n"
                      "[    1.204113] eth0: link up, 1000 Mbps, full duplex\n"
                      "[    2.318890] qv-sink: analog out ready, 44100 Hz 2 ch\n"
                      "[    2.319402] qv-amp: volume -3.50 dB\n"
                      "[    2.400000] <b>markup</b> <img src=/dev/zero> stays text\n");
        ok = shoot(dmesg, folder + "/dmesg.png") && ok;
    }
    {
        // A target whose version text is empty: the read ends with its error on the status line.
        qvtest::TestDeviceConfig broken = showcase();
        broken.setup.versionText.clear();
        device->stop();
        if (device->start(broken)) {
            TargetConfig config(false, 0, 0, {}, TargetEntry(), index, false, interfaceText);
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
        config.show();
        settle(300);
        for (const SettingRow& row : config.rows()) {
            if (row.name == "Output Delay") static_cast<QSpinBox*>(row.editor)->setValue(240);
        }
        config.findChild<QPushButton*>("saveButton")->click();
        settle(3000);
        ok = shoot(config, folder + "/targetconfig-wait.png") && ok;
    }
    return ok ? 0 : 1;
}
