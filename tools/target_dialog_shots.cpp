// Screenshots of the target dialogs (Status, TargetConfig, Dmesg) against a
// test device: a namespace of its own joined to this one by a veth pair, with
// a responder, its sink and amplifier programs and a console on port 23.
//
//     target_dialog_shots <folder>      writes status.png, targetconfig.png, dmesg.png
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
    if (!device || !device->start(qvtest::TestDevice::standard())) {
        std::fprintf(stderr, "target_dialog_shots: no test device (%s)\n", why.c_str());
        return 2;
    }
    qvtest::ConsoleListener console;
    device->ns().runInThread([&] { console.start(); });

    const int32_t index = static_cast<int32_t>(device->hostIndex());
    const QString interfaceText = "qh0 fe80::1";
    bool ok = true;
    {
        Status status(0, 0, {}, TargetEntry(), index, false, interfaceText);
        ok = shoot(status, folder + "/status.png") && ok;
    }
    {
        TargetConfig config(false, 0, 0, {}, TargetEntry(), index, false, interfaceText);
        ok = shoot(config, folder + "/targetconfig.png") && ok;
    }
    {
        Dmesg dmesg(device->address(), true);
        dmesg.show();
        console.waitClient(3000);
        console.write("[    0.000000] Booting Linux on physical CPU 0x0\n"
                      "[    0.000000] Machine model: Quorvel test device\n"
                      "[    1.204113] eth0: link up, 1000 Mbps, full duplex\n"
                      "[    2.318890] qv-sink: analog out ready, 44100 Hz 2 ch\n"
                      "[    2.319402] qv-amp: volume -3.50 dB\n");
        ok = shoot(dmesg, folder + "/dmesg.png") && ok;
    }
    return ok ? 0 : 1;
}
