// Screenshots of the Update dialog during a firmware download and during the
// transfer into a device, after the server answered with a long "ERROR:"
// text, and opened without a usable update server: the test update server
// (HTTPS on [::1], sending the image slowly) and a slow firmware device in a
// namespace of its own, joined to this one by a veth pair.
//
//     update_dialog_shots <folder>    writes update-download.png, update-transfer.png,
//                                     update-error.png, update-not-configured.png and
//                                     update-long-path.png
//
// Run it as root inside a private network namespace with a display
// (docs/make-screenshots.sh does both); it refuses to make test hosts elsewhere.

#include "common/AppFont.h"
#include "common/WorkerTimes.h"
#include "update/Update.h"
#include "update/UpdateSettings.h"
#include "update/UpdateTimes.h"

#include "quorvel/message/Crc16.h"
#include "quorvel/message/ProtocolTimes.h"

#include "support/FirmwareDevice.h"
#include "support/HttpsTestServer.h"
#include "support/TestHost.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

namespace {

bool waitFor(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

QString status(const Update& d) {
    return d.findChild<QLabel*>(QStringLiteral("statuslabel"))->text();
}

// The whole number after prefix in the status line, -1 when it shows something else.
int numberAfter(const Update& d, const QString& prefix) {
    const QString text = status(d);
    if (!text.startsWith(prefix)) return -1;
    bool ok = false;
    const int n =
        text.mid(prefix.size()).section(QRegularExpression(QStringLiteral("[^0-9]")), 0, 0).toInt(&ok);
    return ok ? n : -1;
}

bool shoot(Update& d, const QString& path) {
    d.raise();
    QCoreApplication::processEvents();
    const bool ok = d.grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "screenshots:" : "could not write", path.toLocal8Bit().constData());
    return ok;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "update_dialog_shots: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppFont::install();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    std::string why;
    auto here = qvtest::TestHost::current(&why);
    if (!here) return fail(why);
    qvtest::HttpsTestServer server;
    if (!server.start()) return fail(server.error());

    // 4 MiB in slot 0 (256 blocks of 16 KiB), 3 ms for every packet.
    qvtest::FirmwareDevice::Options options;
    options.name = "Living Room";
    options.slot = {1023, 15, 255};
    options.packetTime = std::chrono::microseconds(3000);
    qvtest::FirmwareDevice device(*here, 1, options);
    if (!device.ok() || !device.reachable()) return fail("the device does not answer: " + device.error());

    // Three megabytes that hardly compress, sent at 400 kB a second.
    std::string image(3u << 20, '\0');
    std::mt19937 random(5);
    for (char& c : image)
        c = static_cast<char>(random() & 0x3F);
    QUORVEL::Crc16 crc;
    crc.update(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    const std::string plain = server.scratch() + "/fw.bin";
    std::ofstream(plain, std::ios::binary) << image;
    if (std::system(("zstd -q -f '" + plain + "' -o '" + plain + ".zst'").c_str()) != 0) return fail("zstd");
    std::ifstream packed(plain + ".zst", std::ios::binary);
    std::ostringstream body;
    body << packed.rdbuf();
    char crcText[5];
    std::snprintf(crcText, sizeof crcText, "%04X", crc.value());
    server.put("PLAVENOR/fw/unit/updatelist3", std::string("Tarvel/3_2_0\t") + crcText + "\tfw_3_2_0.bin\n");
    server.put("PLAVENOR/fw/unit/fw_3_2_0.bin.zst", body.str());
    server.put("PLAVENOR/asio_sync/updatelist3", "PLAVENOR_ASIO_3_149_0\t1234\tsetup.msi\n");
    server.setRules(R"({"/PLAVENOR/fw/unit/fw_3_2_0.bin.zst": {"rate": 400000}})");

    UpdateSettings settings;
    settings.host = server.host();
    settings.user = "shots";
    settings.password = "shots";
    settings.caFile = server.caFile();
    Update dialog(true, false, false, 0, 0, {}, TargetEntry(), 0, false, QStringLiteral("[qc1]qc1"),
                  "PLAVENOR_ASIO_3_148_9", "PlavenorAudio/PLAVENOR/asio_sync/", settings, nullptr,
                  UpdateDialogTimes{.update = {.pause = PicoTime::fromMilliseconds(300)},
                                    .protocol = {.answer = PicoTime::fromMilliseconds(100)}});
    dialog.show();
    if (!waitFor([&] { return !dialog.reading(); }, 30)) return fail("the target was not read");
    // Every message box is answered, so the update runs to its end.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible())
                box->buttons().first()->click();
    });
    answer.start(50);

    dialog.findChild<QPushButton*>(QStringLiteral("checkDrvButton"))->click();
    if (!waitFor([&] { return !dialog.driverBusy(); }, 30)) return fail("no driver list");
    dialog.findChild<QPushButton*>(QStringLiteral("checkButton"))->click();
    if (!waitFor([&] { return !dialog.busy(); }, 30) || dialog.firmwareFiles().empty())
        return fail("no firmware list");
    dialog.findChild<QPushButton*>(QStringLiteral("updateButton"))->click();

    bool ok = waitFor([&] { return numberAfter(dialog, QStringLiteral("FW Download ")) >= 1; }, 60) &&
              shoot(dialog, folder + QStringLiteral("/update-download.png"));
    ok = ok && waitFor([&] { return numberAfter(dialog, QStringLiteral("FW Transfer ")) >= 20; }, 120) &&
         shoot(dialog, folder + QStringLiteral("/update-transfer.png"));
    if (!ok) return fail("the update did not get there: " + status(dialog).toStdString());
    // The target is read again after its restart.
    if (!waitFor([&] { return !dialog.busy() && !dialog.reading(); }, 120))
        return fail("the update did not end");

    // The server's word as a user meets it, longer than the status line: cut
    // in its middle (the whole text is the line's tooltip); check waits for a
    // target change.
    server.put("PLAVENOR/fw/unit/updatelist3",
               "ERROR:maintenance until 14:00 UTC; the firmware of this unit is being rebuilt\n");
    dialog.findChild<QPushButton*>(QStringLiteral("checkButton"))->click();
    if (!waitFor([&] { return !dialog.busy(); }, 30)) return fail("no error list");
    if (!shoot(dialog, folder + QStringLiteral("/update-error.png"))) return 1;
    dialog.close();

    // Opened without the server's user and password: the reason stays on
    // the status line, both checks are off.
    UpdateSettings missing = settings;
    missing.password.clear();
    // The status line names the file to complete, where a user's settings are.
    missing.filePath = "/home/user/.config/PLAVENOR Quorvel/" + std::string(UpdateSettings::kFileName);
    Update unconfigured(true, false, false, 0, 0, {}, TargetEntry(), 0, false, QStringLiteral("[qc1]qc1"),
                        "PLAVENOR_ASIO_3_148_9", "PlavenorAudio/PLAVENOR/asio_sync/", missing);
    unconfigured.show();
    if (!waitFor([&] { return !unconfigured.reading(); }, 30)) return fail("the target was not read");
    if (!shoot(unconfigured, folder + QStringLiteral("/update-not-configured.png"))) return 1;
    unconfigured.close();

    // A CA file deep in the user's folders that is not there: the status line
    // keeps the words, the file's name and the reason whole and elides the
    // folders between.
    UpdateSettings deep = settings;
    deep.caFile = "/home/a-user-with-a-long-name/.config/PLAVENOR Quorvel/certificates/a-rather-long-folder/"
                  "company-authority.pem";
    Update longPath(true, false, false, 0, 0, {}, TargetEntry(), 0, false, QStringLiteral("[qc1]qc1"),
                    "PLAVENOR_ASIO_3_148_9", "PlavenorAudio/PLAVENOR/asio_sync/", deep);
    longPath.show();
    if (!waitFor([&] { return !longPath.reading(); }, 30)) return fail("the target was not read");
    if (!shoot(longPath, folder + QStringLiteral("/update-long-path.png"))) return 1;
    return 0;
}
