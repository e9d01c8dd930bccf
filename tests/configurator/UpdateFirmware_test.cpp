// labels: net root threaded slow
// The firmware update against devices in namespaces and the HTTPS update
// server: images made by the zstd tool; a whole update into a device's slot
// with its write steps and a restart on a new link-local address found again
// by serial; the plain file after a missing compressed one, for the row that
// was chosen; downloads refused before anything is allocated or sent (no
// recorded size, a forged terabyte header, two frames, above the slot or the
// limit, damaged, a wrong CRC, nothing on the server); lost acknowledgements
// through a relay leading to the retry; a device that never comes back.

#include "UpdateFixture.h"
#include "XDisplay.h"
#include "common/DialogFind.h"
#include "update/UpdateWorker.h"

#include "quorvel/ContentLink.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace updtest;

namespace {

constexpr char kFolder[] = "PLAVENOR/fw/unit/";

std::string pattern(size_t n, uint32_t seed = 11) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(i % 4 == 0 ? static_cast<char>(seed >> 16) : 'q');
    }
    return s;
}

std::string listLine(const std::string& name, uint16_t crc, const std::string& file) {
    return name + "\t" + hex4(crc) + "\t" + file + "\n";
}

class UpdateFirmware : public UpdateTest {
  protected:
    // The image compressed by the zstd tool (extra options such as --no-content-size).
    std::string zstd(const std::string& image, const std::string& options = "") {
        const std::string in = server.scratch() + "/image.bin", out = in + ".zst";
        std::ofstream(in, std::ios::binary) << image;
        const std::string command = "zstd -q -f " + options + " '" + in + "' -o '" + out + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream read(out, std::ios::binary);
        std::ostringstream bytes;
        bytes << read.rdbuf();
        return bytes.str();
    }
    // The stable list of the device's folder.
    void putList(const std::string& lines) { server.put(std::string(kFolder) + "updatelist3", lines); }
    void putFile(const std::string& name, const std::string& bytes) { server.put(kFolder + name, bytes); }
    // The list offers new.bin, there as the compressed and the plain file.
    void putImage(const std::string& image) {
        putList(listLine("3_new", crcOf(image), "new.bin"));
        putFile("new.bin.zst", zstd(image));
        putFile("new.bin", image);
    }

    // The dialog with its list fetched.
    std::unique_ptr<Update> listed(const UpdateSettings& s) {
        auto d = dialog(s);
        EXPECT_TRUE(clickAndWait(*d, "checkButton"));
        EXPECT_FALSE(rows(*d, "FwList").empty());
        return d;
    }
    std::unique_ptr<Update> listed() { return listed(settings()); }

    static std::vector<uint8_t> bytes(const std::string& s) {
        return std::vector<uint8_t>(s.begin(), s.end());
    }
};

// While the firmware update runs, the driver update (which closes both
// dialogs) cannot start; it can again afterwards. A dialog destroyed while its
// worker runs stops the worker and waits for its thread.
TEST_F(UpdateFirmware, DriverUpdateWaitsAndDestructionStopsTheWorker) {
    UpdateDevice::Options slow;
    slow.packetTime = std::chrono::microseconds(2000);
    UpdateDevice& device = this->device(1, slow);
    ASSERT_FALSE(HasFatalFailure());
    const std::string image = pattern(300000);
    putList(listLine("3_new", crcOf(image), "new.bin"));
    putFile("new.bin.zst", zstd(image));
    server.put("PLAVENOR/asio_sync/updatelist3", "PLAVENOR_ASIO_3_149_0\t1234\tsetup.msi\n");
    auto d = listed();
    ASSERT_TRUE(clickAndWait(*d, "checkDrvButton"));
    ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }));
    ASSERT_TRUE(button(*d, "updateDrvButton")->isEnabled());
    BoxAnswerer boxes(QMessageBox::Ok);
    button(*d, "updateButton")->click();
    EXPECT_FALSE(button(*d, "updateDrvButton")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return status(*d).rfind("FW Transfer", 0) == 0; })) << status(*d);
    server.clearRequests();
    QMetaObject::invokeMethod(d.get(), "on_updateDrvButton_clicked");
    EXPECT_FALSE(d->driverBusy());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(button(*d, "updateDrvButton")->isEnabled());

    const auto start = std::chrono::steady_clock::now();
    d.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(device.restartsNow(), 0) << "stopped before the restart";
}

// A whole update: the compressed file, the transfer into slot 0 (its block
// count of 65,536 arrives as 0 and still shows a percentage), three write
// steps, the restart on a new address found again by serial, "Ready : " with
// the new version read there. Its close button is off while the worker runs.
TEST_F(UpdateFirmware, WholeUpdateRestartsOnANewAddress) {
    UpdateDevice::Options marked;
    marked.nextVersion = "<b>2_0</b>";
    UpdateDevice& device = this->device(1, marked);
    ASSERT_FALSE(HasFatalFailure());
    const std::string image = pattern(200000);
    putList(listLine("Tarvel/3_new", crcOf(image), "fw/new.bin"));
    putFile("fw/new.bin.zst", zstd(image));
    auto d = listed();
    server.clearRequests();
    const std::string query = d->targets()[0].query;
    PlainBoxes boxes;
    button(*d, "updateButton")->click();
    EXPECT_TRUE(button(*d, "closeButton")->isEnabled()) << "closing cancels the download";
    EXPECT_FALSE(button(*d, "checkButton")->isEnabled());
    EXPECT_FALSE(child<QComboBox>(*d, "targetList")->isEnabled());
    // The worker's steps (transfer, write, restart) take seconds: one of them is seen.
    ASSERT_TRUE(waitFor([&] {
        const std::string text = status(*d);
        return text.find("Transfer") != std::string::npos || text.find("Write") != std::string::npos ||
               text.find("Reboot") != std::string::npos || !boxes.boxes().empty();
    }));
    ASSERT_TRUE(d->firmwareBusy()) << status(*d) << " "
                                   << (boxes.boxes().empty() ? "" : boxes.boxes()[0].text);
    EXPECT_FALSE(button(*d, "closeButton")->isEnabled());

    ASSERT_TRUE(waitFor([&] { return !boxes.boxes().empty(); }, std::chrono::seconds(90))) << status(*d);
    EXPECT_EQ(boxes.boxes()[0].text, "Ready : <b>2_0</b>");
    EXPECT_TRUE(boxes.boxes()[0].plain) << "the target's version as its characters";
    ASSERT_TRUE(waitFor([&] { return status(*d) == "Complete Get Target Version"; }));
    EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->text(), "<b>2_0</b>");
    EXPECT_EQ(d->targets()[0].address, device.address(2)) << "the row keeps the new address";
    EXPECT_TRUE(rows(*d, "FwList").empty());
    EXPECT_FALSE(button(*d, "updateButton")->isEnabled());
    EXPECT_TRUE(button(*d, "checkButton")->isEnabled());
    EXPECT_TRUE(button(*d, "closeButton")->isEnabled());

    EXPECT_EQ(device.imageNow(), bytes(image));
    EXPECT_EQ(device.writeCrcsNow(), std::vector<uint16_t>(3, crcOf(image)));
    EXPECT_EQ(device.restartsNow(), 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/PLAVENOR/fw/unit/fw/new.bin.zst");
    EXPECT_EQ(requests[0].query, query);
    EXPECT_EQ(requests[0].authorization, kAuthorization);
    EXPECT_TRUE(waitFor([&] { return !d->busy(); }));
    d->close();
    EXPECT_FALSE(d->isVisible());
}

// A close while the worker runs: during the transfer, by Escape or by the
// window, it stops the transfer where it is (on a slow device, long before
// its end) and the dialog closes as the worker ends, with nothing written and
// no pop-up; once the device writes the image or restarts, the dialog stays
// until the update ended and then closes by itself, the image whole.
TEST_F(UpdateFirmware, CloseStopsATransferUnderWayAndWaitsForAWrite) {
    UpdateDevice::Options slow;
    slow.packetTime = std::chrono::microseconds(2000);
    UpdateDevice& device = this->device(1, slow);
    ASSERT_FALSE(HasFatalFailure());
    const std::string image = pattern(4000000); // some 4,000 packets of 2 ms each
    putImage(image);
    for (const char* how : {"escape", "window"}) {
        SCOPED_TRACE(how);
        auto d = listed();
        PlainBoxes boxes;
        button(*d, "updateButton")->click();
        ASSERT_TRUE(waitFor([&] { return status(*d).rfind("FW Transfer", 0) == 0; })) << status(*d);
        if (std::string(how) == "escape") {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(d.get(), &escape);
        } else {
            d->close();
        }
        ASSERT_TRUE(waitFor([&] { return !d->isVisible(); })) << "still open: " << status(*d);
        EXPECT_FALSE(d->firmwareBusy());
        EXPECT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].text;
        EXPECT_TRUE(device.imageNow().empty()) << "the transfer ended before its last packet";
        EXPECT_TRUE(device.writeCrcsNow().empty());
        EXPECT_EQ(device.restartsNow(), 0);
    }
}

TEST_F(UpdateFirmware, CloseDuringTheWriteWaitsForTheUpdate) {
    UpdateDevice& device = this->device(1, {});
    ASSERT_FALSE(HasFatalFailure());
    const std::string image = pattern(200000);
    putImage(image);
    auto d = listed();
    PlainBoxes boxes;
    button(*d, "updateButton")->click();
    ASSERT_TRUE(
        waitFor([&] { return status(*d).find("Reboot") != std::string::npos; }, std::chrono::seconds(90)))
        << status(*d);
    d->close();
    EXPECT_TRUE(d->isVisible()) << "closed while the target restarts";
    ASSERT_TRUE(waitFor([&] { return !d->isVisible(); }, std::chrono::seconds(90))) << status(*d);
    EXPECT_EQ(device.imageNow(), bytes(image));
    EXPECT_EQ(device.restartsNow(), 1);
}

// A device that takes the image, restarts and comes back with the version it
// had: the update did not take, and the status line and the pop-up say so
// rather than "Ready".
TEST_F(UpdateFirmware, ATargetBackWithItsOldVersionIsReportedAsNotUpdated) {
    UpdateDevice::Options stays;
    stays.nextVersion = stays.version;
    UpdateDevice& device = this->device(1, stays);
    ASSERT_FALSE(HasFatalFailure());
    const std::string image = pattern(20000);
    putImage(image);
    auto d = listed();
    // Each box's text and the status line beside it, then the box closed.
    std::vector<std::pair<std::string, std::string>> boxes;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) continue;
            boxes.emplace_back(box->text().toStdString(), status(*d));
            box->buttons().first()->click();
        }
    });
    look.start(10);
    button(*d, "updateButton")->click();
    ASSERT_TRUE(waitFor([&] { return !boxes.empty(); }, std::chrono::seconds(90))) << status(*d);
    EXPECT_EQ(device.restartsNow(), 1);
    EXPECT_EQ(boxes[0].first, "Error : the update did not take, the target still reports 1_0");
    EXPECT_EQ(boxes[0].second, std::string(UpdateWorker::kOldVersion) + " : the target still reports 1_0");
}

// What the version read after the restart makes of the update.
TEST(UpdateWorkerOutcome, TheVersionAfterTheRestartDecides) {
    struct Case {
        const char* name;
        const char* before;
        const char* image;
        bool read;
        const char* after;
        const char* status;
        const char* popup;
    };
    const Case cases[] = {
        {"a new version", "1_0", "3_new", true, "2_0", "Complete Reboot Target", "Ready : 2_0"},
        {"the old version", "1_0", "3_new", true, "1_0",
         "Error FW Not Updated : the target still reports 1_0",
         "Error : the update did not take, the target still reports 1_0"},
        {"the same version installed again", "1_0", "1_0", true, "1_0", "Complete Reboot Target",
         "Ready : 1_0"},
        {"no version before the update", "", "3_new", true, "1_0", "Complete Reboot Target", "Ready : 1_0"},
        {"the version not read", "1_0", "3_new", false, "", "Complete Reboot Target", "Ready : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [text, popup] = UpdateWorker::outcome(c.before, c.image, c.read, c.after);
        EXPECT_EQ(text.toStdString(), c.status);
        EXPECT_EQ(popup.toStdString(), c.popup);
    }
}

// No compressed copy: the plain file is fetched, the one that was chosen even
// when another row is selected meanwhile.
TEST_F(UpdateFirmware, PlainFileAfterTheCompressedOneFailed) {
    UpdateDevice& device = this->device(1);
    ASSERT_FALSE(HasFatalFailure());
    const std::string a = pattern(30000, 1), b = pattern(30000, 2);
    putList(listLine("3_a", crcOf(a), "a file.bin") + listLine("3_b", crcOf(b), "b.bin"));
    putFile("a file.bin", a);
    putFile("b.bin", b);
    auto d = listed();
    server.clearRequests();
    const std::string query = d->targets()[0].query;
    server.setRules(
        R"({"/PLAVENOR/fw/unit/a%20file.bin.zst": {"delay": 0.5, "status": 404, "cookie": "s=1"}})");
    BoxAnswerer boxes(QMessageBox::Ok);
    child<QComboBox>(*d, "FwList")->setCurrentIndex(0);
    button(*d, "updateButton")->click();
    child<QComboBox>(*d, "FwList")->setCurrentIndex(1);
    ASSERT_TRUE(waitFor([&] { return !boxes.seen().empty(); }, std::chrono::seconds(90))) << status(*d);
    EXPECT_EQ(boxes.seen()[0].text, "Ready : 2_0");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/PLAVENOR/fw/unit/a%20file.bin.zst");
    EXPECT_EQ(requests[1].path, "/PLAVENOR/fw/unit/a%20file.bin");
    EXPECT_EQ(requests[1].query, query);
    EXPECT_EQ(requests[1].authorization, kAuthorization);
    EXPECT_EQ(requests[1].cookie, "") << "the cookie the first reply set is not sent back";
    EXPECT_EQ(device.imageNow(), bytes(a));
}

// The download's progress in kilobytes below a megabyte; without a length
// the amount received alone. (The CRC is wrong, so no worker starts.)
TEST_F(UpdateFirmware, DownloadProgressBelowAMegabyte) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    const std::string image = pattern(150000);
    putList(listLine("3_fw", static_cast<uint16_t>(crcOf(image) ^ 1), "fw.bin"));
    putFile("fw.bin", image);
    const std::pair<const char*, const char*> cases[] = {
        {R"({"/PLAVENOR/fw/unit/fw.bin": {"rate": 100000}})", "^FW Download ([0-9]+)/146KB$"},
        {R"({"/PLAVENOR/fw/unit/fw.bin": {"rate": 100000, "nolength": true}})", "^FW Download ([0-9]+)KB$"},
    };
    for (const auto& [rules, form] : cases) {
        SCOPED_TRACE(rules);
        auto d = listed();
        server.setRules(rules);
        PlainBoxes boxes;
        button(*d, "updateButton")->click();
        const QRegularExpression shape(QString::fromLatin1(form));
        std::vector<int> amounts;
        ASSERT_TRUE(waitFor([&] {
            const QRegularExpressionMatch match = shape.match(child<QLabel>(*d, "statuslabel")->text());
            if (match.hasMatch() && (amounts.empty() || amounts.back() != match.captured(1).toInt()))
                amounts.push_back(match.captured(1).toInt());
            return !boxes.boxes().empty();
        }));
        EXPECT_EQ(status(*d), "Error FW CRC");
        EXPECT_TRUE(boxes.boxes()[0].plain);
        ASSERT_GE(amounts.size(), 2u) << "the amount grows while the image comes";
        EXPECT_TRUE(std::is_sorted(amounts.begin(), amounts.end()));
        EXPECT_LE(amounts.back(), 146);
    }
}

// Each refused download ends with its status, the pop-up "Error", update and
// close usable again (check only with a new list), and nothing sent to the
// device. The forged header announces a terabyte: under ASan an attempt to
// allocate it would end the test.
TEST_F(UpdateFirmware, RefusedDownloads) {
    UpdateDevice& big = this->device(1);
    UpdateDevice::Options small;
    small.name = "Small";
    small.infoText = "PlavenorAudio/PLAVENOR/fw/small";
    small.slot = {99, 3, 2}; // 1,200 bytes
    UpdateDevice& tiny = this->device(2, small);
    ASSERT_FALSE(HasFatalFailure());

    const std::string image = pattern(5000);
    std::string terabyte = "\x28\xB5\x2F\xFD\xE0";
    for (int i = 0; i < 8; ++i)
        terabyte += static_cast<char>(1000000000000ull >> (8 * i));
    terabyte += std::string("\x21\x00\x00", 3) + "data";
    std::string damaged = zstd(pattern(50000));
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);

    struct Case {
        const char* name;
        std::string zst;   // empty: none on the server
        std::string plain; // empty: none on the server
        uint16_t crc;
        int row; // targetList row
        uint64_t limit;
        const char* status;
        size_t requests;
        std::string rules = std::string();
    };
    const std::string plainHttp = "http://" + server.plainHost() + "/PLAVENOR/fw/unit/fw.bin";
    const Case cases[] = {
        {"no recorded size", zstd(image, "--no-content-size"), "", crcOf(image), 0, 0, "Error FW Format", 1},
        {"terabyte header", terabyte, "", crcOf(image), 0, 0, "Error FW Size", 1},
        {"two frames", zstd(image) + zstd(image), "", crcOf(image), 0, 0, "Error FW Format", 1},
        {"above the limit", zstd(image), "", crcOf(image), 0, 4999, "Error FW Size", 1},
        {"above the slot", zstd(image), "", crcOf(image), 1, 0, "Error FW Size", 1},
        {"damaged", damaged, "", crcOf(pattern(50000)), 0, 0, "Error FW Decompress", 1},
        {"wrong CRC", zstd(image), "", static_cast<uint16_t>(crcOf(image) ^ 1), 0, 0, "Error FW CRC", 1},
        {"wrong CRC, plain", "", image, static_cast<uint16_t>(crcOf(image) ^ 1), 0, 0, "Error FW CRC", 2},
        {"nothing there", "", "", crcOf(image), 0, 0, "Error FW Download 203", 2},
        // Never down to plain HTTP, for the compressed file nor the plain one.
        {"redirect to plain HTTP", zstd(image), image, crcOf(image), 0, 0, "Error FW Download 11", 2,
         R"({"/PLAVENOR/fw/unit/fw.bin.zst": {"redirect": ")" + plainHttp + R"(.zst"},
             "/PLAVENOR/fw/unit/fw.bin": {"redirect": ")" +
             plainHttp + "\"}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.row == 0 ? "PLAVENOR/fw/unit/" : "PLAVENOR/fw/small/";
        server.put(folder + "updatelist3", listLine("3_fw", c.crc, "fw.bin"));
        std::remove((server.root() + "/" + folder + "fw.bin").c_str());
        std::remove((server.root() + "/" + folder + "fw.bin.zst").c_str());
        if (!c.zst.empty()) server.put(folder + "fw.bin.zst", c.zst);
        if (!c.plain.empty()) server.put(folder + "fw.bin", c.plain);
        UpdateSettings s = settings();
        if (c.limit != 0) s.firmwareLimit = c.limit;
        auto d = dialog(s);
        EXPECT_TRUE(choose(*d, c.row));
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        server.setRules(c.rules.empty() ? "{}" : c.rules);
        server.clearRequests();
        BoxAnswerer boxes(QMessageBox::Ok);
        button(*d, "updateButton")->click();
        ASSERT_TRUE(waitFor([&] { return !boxes.seen().empty(); }));
        EXPECT_EQ(boxes.seen()[0].text, "Error");
        ASSERT_TRUE(waitFor([&] { return !d->busy(); }));
        EXPECT_EQ(status(*d), c.status);
        EXPECT_EQ(server.requests().size(), c.requests);
        for (const auto& r : server.requests())
            EXPECT_EQ(r.listener, "tls") << r.path;
        EXPECT_TRUE(button(*d, "updateButton")->isEnabled());
        EXPECT_TRUE(button(*d, "closeButton")->isEnabled());
        EXPECT_FALSE(button(*d, "checkButton")->isEnabled());
        EXPECT_TRUE(child<QComboBox>(*d, "targetList")->isEnabled());
    }
    EXPECT_TRUE(big.imageNow().empty());
    EXPECT_TRUE(tiny.imageNow().empty());
    EXPECT_TRUE(big.writeCrcsNow().empty());
}

// A firmware list or image trickled a byte at a time ends at the lowest
// rate: the list with its status, the image (compressed, then plain) with its
// status and the pop-up; nothing reaches the device.
TEST_F(UpdateFirmware, TrickledListAndImageEnd) {
    UpdateDevice& device = this->device(1);
    ASSERT_FALSE(HasFatalFailure());
    putImage(pattern(3000));
    times.update.rateSpan = PicoTime::fromSeconds(1);
    server.setRules(
        R"({"/PLAVENOR/fw/unit/updatelist3": {"file": "PLAVENOR/fw/unit/updatelist3", "trickle": 0.3}})");
    {
        auto d = dialog();
        ASSERT_TRUE(clickAndWait(*d, "checkButton")) << status(*d);
        EXPECT_EQ(status(*d), "Error Download Update List 5");
        EXPECT_TRUE(rows(*d, "FwList").empty());
    }
    server.setRules("{}");
    auto d = listed();
    server.setRules(
        R"({"/PLAVENOR/fw/unit/new.bin.zst": {"file": "PLAVENOR/fw/unit/new.bin.zst", "trickle": 0.3},
                        "/PLAVENOR/fw/unit/new.bin": {"file": "PLAVENOR/fw/unit/new.bin", "trickle": 0.3}})");
    server.clearRequests();
    BoxAnswerer boxes(QMessageBox::Ok);
    button(*d, "updateButton")->click();
    ASSERT_TRUE(waitFor([&] { return !boxes.seen().empty(); }, std::chrono::seconds(30))) << status(*d);
    EXPECT_EQ(status(*d), "Error FW Download 5");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(device.imageNow().empty());
}

// Closing the dialog, by its button, by Escape or by the window, while the
// image trickles in: it closes at once, the download is cancelled (no plain
// request follows, no pop-up shows) and nothing reaches the device.
TEST_F(UpdateFirmware, CloseCancelsTheDownload) {
    UpdateDevice& device = this->device(1);
    ASSERT_FALSE(HasFatalFailure());
    putImage(pattern(3000));
    for (const char* how : {"button", "escape", "window"}) {
        SCOPED_TRACE(how);
        server.setRules("{}");
        auto d = listed();
        server.setRules(
            R"({"/PLAVENOR/fw/unit/new.bin.zst": {"file": "PLAVENOR/fw/unit/new.bin.zst", "trickle": 0.1}})");
        server.clearRequests();
        BoxAnswerer boxes(QMessageBox::Ok);
        button(*d, "updateButton")->click();
        ASSERT_TRUE(waitFor([&] { return status(*d).rfind("FW Download ", 0) == 0; })) << status(*d);
        EXPECT_TRUE(button(*d, "closeButton")->isEnabled());
        closeBy(*d, how);
        EXPECT_FALSE(d->isVisible());
        EXPECT_FALSE(d->busy());
        waitFor([] { return false; }, std::chrono::seconds(2));
        EXPECT_TRUE(boxes.seen().empty());
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(device.imageNow().empty());
}

// The real program in a real window (Xvfb), driven by clicks. Its update
// button opens the Update dialog twice: first "check" and "update" of the
// driver section start an installer, then "check" and "update" of the
// firmware section start the device's image; the server trickles each a byte
// every 0.2 s, and a click on "close" closes the dialog while the download
// runs. Nothing is stored in the download folder or started, then or once the
// body would have come, and nothing more is sent. The time from each click
// until the window is gone is printed.
TEST_F(UpdateFirmware, RealWindowClosesWhileDownloadsTrickle) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putImage(pattern(3000));
    server.put("PLAVENOR/asio_sync/updatelist3",
               "PLAVENOR_ASIO_3_149_0\t" + hex4(crcOf(std::string(60, 'i'))) + "\tsetup.msi\n");
    server.put("PLAVENOR/asio_sync/setup.msi", std::string(60, 'i'));
    server.setRules(
        R"({"/PLAVENOR/asio_sync/setup.msi": {"file": "PLAVENOR/asio_sync/setup.msi", "trickle": 0.2},
                        "/PLAVENOR/fw/unit/new.bin.zst": {"file": "PLAVENOR/fw/unit/new.bin.zst", "trickle": 0.2}})");
    Installation inst;
    inst.addStandard();
    inst.addProgram();
    const std::string downloads = inst.root() + "/Downloads", record = inst.root() + "/installer-arguments";
    fs::create_directories(downloads);
    writeFile(inst.configFolder() + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads + "\"\n");
    const std::string bin = inst.root() + "/bin";
    writeFile(bin + "/msiexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n");
    fs::permissions(bin + "/msiexec", fs::perms::owner_all);
    const std::string settingsFile = inst.settingsFolder() + "update.inf";
    writeFile(settingsFile, "[global]\r\nUpdateHost=" + server.host() + "\r\nUpdateUser=" + kUser +
                                "\r\nUpdatePassword=" + kPassword + "\r\nUpdateCAFile=" + server.caFile() +
                                "\r\n");
    fs::permissions(settingsFile, fs::perms::owner_read | fs::perms::owner_write);
    const std::string runtime = inst.root() + "/runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string log = inst.root() + "/program.log";
    Child program({inst.file("quorvel_asio_configura")},
                  environmentWith({{"DISPLAY", display.name()},
                                   {"XDG_CONFIG_HOME", inst.configFolder()},
                                   {"XDG_RUNTIME_DIR", runtime},
                                   {"QT_QPA_PLATFORM", "xcb"},
                                   {"QT_LOGGING_RULES", ""},
                                   {"PATH", bin + ":" + (path != nullptr ? path : "")}}),
                  log);
    const std::string main = display.waitForWindow("^Quorvel ASIO configure$");
    ASSERT_FALSE(main.empty()) << readFile(log);
    auto sent = [&](const std::string& p) {
        for (const auto& r : server.requests())
            if (r.path == p) return true;
        return false;
    };
    const char* shots = std::getenv("QV_SHOT_FOLDER");
    auto shoot = [&](const std::string& window, const std::string& name) {
        if (shots != nullptr)
            runTool({"import", "-window", window, std::string(shots) + "/" + name},
                    environmentWith({{"DISPLAY", display.name()}}), nullptr);
    };
    // Opens the dialog, clicks check and update of a section (the y of each
    // button), waits for the download to run and clicks close; the seconds
    // until the window is gone, -1 when it stays.
    auto closeWhileDownloading = [&](int checkY, int updateY, const std::string& list,
                                     const std::string& file, const std::string& shot) -> double {
        // The main dialog's update button (410, 70, 81 x 23).
        if (!display.click(main, 450, 81)) return -2;
        const std::string update = display.waitForWindow("^Update$");
        if (update.empty()) return -2;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        display.click(update, 347, checkY);
        if (!waitFor([&] { return sent(list); }, std::chrono::seconds(30))) return -2;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        display.click(update, 347, updateY);
        if (!waitFor([&] { return sent(file); }, std::chrono::seconds(30))) return -2;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        shoot(update, shot);
        const auto start = std::chrono::steady_clock::now();
        // The close button (310, 40, 75 x 23).
        display.click(update, 347, 51);
        std::string visible = update;
        while (!visible.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            visible.clear();
            display.xdotool({"search", "--onlyvisible", "--name", "^Update$"}, &visible);
            visible = visible.substr(0, visible.find('\n'));
        }
        if (!visible.empty()) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double driver = closeWhileDownloading(171, 201, "/PLAVENOR/asio_sync/updatelist3",
                                                "/PLAVENOR/asio_sync/setup.msi", "update-trickle-driver.png");
    std::printf("[   info   ] installer download: the dialog was gone %.3f s after the click on close\n",
                driver);
    EXPECT_GE(driver, 0.0) << readFile(log);
    const size_t afterDriver = server.requests().size();
    const double firmware =
        closeWhileDownloading(81, 111, "/PLAVENOR/fw/unit/updatelist3", "/PLAVENOR/fw/unit/new.bin.zst",
                              "update-trickle-firmware.png");
    std::printf("[   info   ] firmware download: the dialog was gone %.3f s after the click on close\n",
                firmware);
    EXPECT_GE(firmware, 0.0) << readFile(log);
    shoot(main, "update-closed-main.png");
    // Longer than the rest of the installer would take to come.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_FALSE(fs::exists(record));
    const auto requests = server.requests();
    EXPECT_GT(requests.size(), afterDriver);
    EXPECT_EQ(requests.back().path, "/PLAVENOR/fw/unit/new.bin.zst") << "no plain request after the close";
    EXPECT_EQ(program.wait(std::chrono::milliseconds(0)), -1) << "the main dialog stays";
}

// A firmware request that timed out is released before its pop-up shows:
// while the pop-up waits for its OK, the server drops each connection, and
// nothing is sent again (the compressed request and the plain one, nothing
// more).
TEST_F(UpdateFirmware, TimedOutRequestIsNotSentAgainWhileItsErrorShows) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putList(listLine("3_new", crcOf(pattern(3000)), "new.bin"));
    times.update.request = PicoTime::fromSeconds(1);
    auto d = listed();
    server.setRules(
        R"({"/PLAVENOR/fw/unit/new.bin.zst": {"drop": 2}, "/PLAVENOR/fw/unit/new.bin": {"drop": 2}})");
    server.clearRequests();
    size_t whenShown = 0, whenAnswered = 0;
    std::string statusShown;
    bool answered = false;
    QTimer look;
    std::chrono::steady_clock::time_point shown;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible() || answered) continue;
            if (whenShown == 0) {
                whenShown = server.requests().size();
                statusShown = status(*d);
                shown = std::chrono::steady_clock::now();
            }
            // Long enough for the server to drop the connection twice.
            if (std::chrono::steady_clock::now() - shown < std::chrono::seconds(6)) continue;
            whenAnswered = server.requests().size();
            answered = true;
            box->buttons().first()->click();
        }
    });
    look.start(20);
    button(*d, "updateButton")->click();
    ASSERT_TRUE(waitFor([&] { return answered; }, std::chrono::seconds(60))) << status(*d);
    EXPECT_EQ(statusShown, "Error FW Download 5");
    EXPECT_EQ(whenShown, 2u);
    EXPECT_EQ(whenAnswered, 2u) << "sent again while the pop-up showed";
    for (const auto& r : server.requests())
        EXPECT_EQ(r.authorization, kAuthorization) << r.path;
}

// The worker on its own, every status in order: every acknowledgement of the
// first transfer is lost on the relay (asked again, the device answers into
// the void), so it ends on its time-out and the retry (one packet per burst,
// its first packet the first to carry the last-of-burst mark) brings the
// image; then the write steps, the restart on a new address (the relay keeps
// forwarding to the old one) and the version read where the device was found
// again.
TEST_F(UpdateFirmware, LostAcknowledgementLeadsToTheRetry) {
    UpdateDevice& device = this->device(1);
    ASSERT_FALSE(HasFatalFailure());
    qvtest::Relay relay(device.address());
    ASSERT_TRUE(relay.ok());
    auto lost = std::make_shared<std::atomic<int>>(0);
    auto retried = std::make_shared<std::atomic<bool>>(false);
    relay.setFault([lost, retried](qvtest::Way way, std::vector<uint8_t>& m) {
        using qvtest::word;
        if (way == qvtest::Way::ToTarget && word(m, 2) == 28 && (word(m, 4) & 0x8000) != 0 &&
            word(m, 5) == 0 && word(m, 6) == 0 && word(m, 7) == 0)
            *retried = true;
        if (way == qvtest::Way::ToHost && word(m, 2) == 29 && !*retried) return ++*lost, 0;
        return 1;
    });
    const std::string image = pattern(20000);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    QUORVEL::FindConfig client = DialogFind::forAction(times.protocol);
    client.transfer.acknowledgement = PicoTime::fromMilliseconds(300);
    UpdateWorker worker(relay.address(), "SN-1", QByteArray::fromStdString(image), stop, client, times.update,
                        times.restart);
    std::vector<std::pair<std::string, std::string>> messages;
    int ends = 0;
    QObject::connect(&worker, &UpdateWorker::message, [&](const QString& s, const QString& p) {
        messages.emplace_back(s.toStdString(), p.toStdString());
    });
    QObject::connect(&worker, &UpdateWorker::processEnd, [&] { ++ends; });
    worker.process();
    relay.setFault(nullptr);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              (std::pair<std::string, std::string>{"Complete Reboot Target", "Ready : 2_0"}));
    EXPECT_EQ(ends, 1);
    // The waits' countdowns depend on the machine's pace: left out here.
    std::vector<std::string> steps;
    for (const auto& [text, popup] : messages)
        if ((steps.empty() || steps.back() != text) && text.find(" s left") == std::string::npos)
            steps.push_back(text);
    // 20,000 bytes are two blocks of 16 KiB: the second starts at 81 % of the image.
    const std::vector<std::string> expected = {
        "Start FW Transfer",   "FW Transfer 0%",   "Sleep Transfer",    "Retry Transfer",
        "FW Transfer 0%",      "FW Transfer 81%",  "Complete Transfer", "Start Write FW",
        "Write FW 2step",      "Write FW 1step",   "Write FW 0step",    "Complete Write FW",
        "Start Reboot Target", "Do Reboot Target", "End Reboot Target", "Complete Reboot Target"};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(device.imageNow(), bytes(image));
    EXPECT_GE(lost->load(), 1);
}

// A device that never answers again ends the wait within its bound; the
// status line counts the seconds left down meanwhile.
TEST_F(UpdateFirmware, DeviceThatNeverComesBack) {
    UpdateDevice::Options gone;
    gone.comesBack = false;
    UpdateDevice& device = this->device(1, gone);
    ASSERT_FALSE(HasFatalFailure());
    times.restart.comeBack = PicoTime::fromSeconds(2);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    UpdateWorker worker(device.address(), "SN-1", QByteArray::fromStdString(pattern(3000)), stop,
                        DialogFind::forAction(times.protocol), times.update, times.restart);
    std::vector<std::pair<std::string, std::string>> messages;
    QObject::connect(&worker, &UpdateWorker::message, [&](const QString& s, const QString& p) {
        messages.emplace_back(s.toStdString(), p.toStdString());
    });
    const auto start = std::chrono::steady_clock::now();
    worker.process();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (std::pair<std::string, std::string>{UpdateWorker::kNotFound, "Error"}));
    EXPECT_EQ(device.restartsNow(), 1);
    std::vector<int> left;
    bool waiting = false;
    for (const auto& [text, popup] : messages) {
        if (text == "Do Reboot Target") waiting = true;
        int seconds = -1;
        if (std::sscanf(text.c_str(), "Do Reboot Target, %d s left", &seconds) == 1) {
            EXPECT_TRUE(waiting) << "after the wait began";
            left.push_back(seconds);
        }
    }
    ASSERT_FALSE(left.empty());
    EXPECT_LE(left.front(), 2);
    EXPECT_TRUE(std::is_sorted(left.rbegin(), left.rend())) << "counts down";
    EXPECT_EQ(std::adjacent_find(left.begin(), left.end()), left.end()) << "each second once";
}

// The share of the image sent, not the block against the slot's capacity.
TEST(UpdateWorkerText, ProgressIsTheShareOfTheImage) {
    struct Case {
        uint64_t slotBytes;
        uint16_t blocks, blockIndex;
        uint64_t image;
        const char* text;
    };
    const Case cases[] = {
        // 4,096 blocks of 16 KiB; an image of four blocks.
        {uint64_t{4096} << 14, 4096, 0, 65536, "FW Transfer 0%"},
        {uint64_t{4096} << 14, 4096, 1, 65536, "FW Transfer 25%"},
        {uint64_t{4096} << 14, 4096, 3, 65536, "FW Transfer 75%"},
        // 65,536 blocks arrive as a count of 0.
        {uint64_t{65536} << 14, 0, 1, 20000, "FW Transfer 81%"},
        // Never beyond the image, and nothing to send shows 0 %.
        {uint64_t{16} << 14, 16, 15, 20000, "FW Transfer 100%"},
        {uint64_t{16} << 14, 16, 3, 0, "FW Transfer 0%"},
    };
    for (const Case& c : cases) {
        const uint64_t sent = c.blockIndex * UpdateWorker::blockBytes(c.slotBytes, c.blocks);
        EXPECT_EQ(UpdateWorker::progressText(sent, c.image).toStdString(), c.text)
            << c.blockIndex << " " << c.image;
    }
    EXPECT_EQ(UpdateWorker::waitText("Do Reboot Target", 175).toStdString(), "Do Reboot Target, 175 s left");
}

} // namespace
