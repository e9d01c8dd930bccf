#pragma once
// Fixtures of the Update dialog's tests: the update server (HTTPS on [::1] of
// the test's namespace), firmware devices (support/FirmwareDevice.h) each in
// a namespace of its own joined to the test's by a veth pair, and the dialog
// made with the server's settings.

#include "ConfiguratorFixture.h"

#include "common/WorkerTimes.h"
#include "update/Update.h"
#include "update/UpdateSettings.h"
#include "update/UpdateTimes.h"

#include "quorvel/find/Find.h"
#include "quorvel/find/FindConfig.h"
#include "quorvel/message/Crc16.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/target/Target.h"
#include "quorvel/target/TargetTimes.h"

#include "support/FirmwareDevice.h"
#include "support/HttpsTestServer.h"
#include "support/TestHost.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updtest {

using namespace cfgtest;
using qvtest::HttpsTestServer;
using qvtest::TestHost;

constexpr char kUser[] = "update-user";
constexpr char kPassword[] = "pass:word&more";
// "Basic " and the Base64 text of "update-user:pass:word&more".
constexpr char kAuthorization[] = "Basic dXBkYXRlLXVzZXI6cGFzczp3b3JkJm1vcmU=";
constexpr char kVersionName[] = "PLAVENOR_ASIO_3_148_9";
constexpr char kUpdatePath[] = "PlavenorAudio/PLAVENOR/asio_sync/";

inline uint16_t crcOf(const std::string& bytes) {
    QUORVEL::Crc16 crc;
    crc.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return crc.value();
}

// The four hexadecimal digits of a list's CRC field.
inline std::string hex4(uint16_t v) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

// Runs the event loop until done() holds; false after the bound (a bound for
// a broken build, not a measure of speed).
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using UpdateDevice = qvtest::FirmwareDevice;

// Answers every message box, noting its text and whether it shows it as
// plain text.
class PlainBoxes {
  public:
    struct Box {
        std::string text;
        bool plain;
    };
    PlainBoxes() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box == nullptr || !box->isVisible()) continue;
                boxes_.push_back({box->text().toStdString(), box->textFormat() == Qt::PlainText});
                box->buttons().first()->click();
            }
        });
        timer_.start(10);
    }
    const std::vector<Box>& boxes() const { return boxes_; }

  private:
    QTimer timer_;
    std::vector<Box> boxes_;
};

// The server started, devices made on demand, the protocol's and the update's
// times shortened.
class UpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TestHost::refusal().empty()) GTEST_SKIP() << TestHost::refusal();
        here = TestHost::current();
        ASSERT_TRUE(here);
        ASSERT_TRUE(server.start()) << server.error();
        // Room for a loaded machine; nothing here measures the answer time.
        times.protocol.answer = PicoTime::fromMilliseconds(100);
        times.update.pause = PicoTime::fromMilliseconds(50);
        times.update.retryPause = PicoTime::fromMilliseconds(100);
        times.update.writeStep = PicoTime::fromMilliseconds(20);
        times.update.request = PicoTime::fromSeconds(10);
        times.restart = {.poll = PicoTime::fromMilliseconds(200),
                         .goSilent = PicoTime::fromSeconds(10),
                         .comeBack = PicoTime::fromSeconds(20)};
    }
    void TearDown() override { devices.clear(); }

    UpdateDevice& device(int k, UpdateDevice::Options options = {}) {
        options.times.wait = PicoTime::fromMilliseconds(50);
        devices.push_back(std::make_unique<UpdateDevice>(*here, k, std::move(options)));
        UpdateDevice& d = *devices.back();
        EXPECT_TRUE(d.ok()) << d.error();
        EXPECT_TRUE(d.reachable()) << "device " << k << " never answered";
        return d;
    }

    UpdateSettings settings() const {
        UpdateSettings s;
        s.host = server.host();
        s.user = kUser;
        s.password = kPassword;
        s.caFile = server.caFile();
        return s;
    }

    std::unique_ptr<Update> dialog(const UpdateSettings& s, bool staging = false, bool preview = false,
                                   bool notOem = true, const std::string& updatePath = kUpdatePath,
                                   const TargetEntry& selected = TargetEntry()) {
        auto d = openDialog(s, staging, preview, notOem, updatePath, selected);
        EXPECT_TRUE(waitFor([&] { return !d->reading(); })) << status(*d);
        return d;
    }
    // The dialog as it shows at once, its reads still under way.
    std::unique_ptr<Update> openDialog(const UpdateSettings& s, bool staging = false, bool preview = false,
                                       bool notOem = true, const std::string& updatePath = kUpdatePath,
                                       const TargetEntry& selected = TargetEntry()) {
        auto d = std::make_unique<Update>(notOem, staging, preview, 0, 0, std::vector<uint64_t>{}, selected,
                                          0, false, QStringLiteral("AUTO"), kVersionName, updatePath, s,
                                          nullptr, times);
        d->show();
        return d;
    }
    // Chooses a row as a person would and waits for its read.
    static bool choose(Update& d, int row) {
        child<QComboBox>(d, "targetList")->setCurrentIndex(row);
        return waitFor([&] { return !d.reading(); });
    }
    std::unique_ptr<Update> dialog(bool staging = false, bool preview = false) {
        return dialog(settings(), staging, preview);
    }

    template <typename W> static W* child(const Update& d, const char* name) {
        W* w = d.findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static QPushButton* button(const Update& d, const char* name) { return child<QPushButton>(d, name); }
    static std::string status(const Update& d) {
        return child<QLabel>(d, "statuslabel")->text().toStdString();
    }
    // The states of the named buttons, as "name" for an enabled one and
    // "-name" for a disabled one, joined by blanks.
    static std::string states(const Update& d, std::initializer_list<const char*> names) {
        std::string out;
        for (const char* name : names) {
            if (!out.empty()) out += ' ';
            out += std::string(button(d, name)->isEnabled() ? "" : "-") + name;
        }
        return out;
    }
    static std::vector<std::string> rows(const Update& d, const char* list) {
        std::vector<std::string> out;
        const QComboBox* box = child<QComboBox>(d, list);
        for (int i = 0; i < box->count(); ++i)
            out.push_back(box->itemText(i).toStdString());
        return out;
    }
    // Closes the dialog as a person would: "button" (its close button),
    // "escape" (the key) or "window" (the window's own close).
    static void closeBy(Update& d, const std::string& how) {
        if (how == "button") {
            button(d, "closeButton")->click();
        } else if (how == "escape") {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(&d, &escape);
        } else {
            d.close();
        }
    }
    // Clicks a button and runs the loop until no list chain or download runs.
    static bool clickAndWait(Update& d, const char* name) {
        button(d, name)->click();
        return waitFor([&] { return !d.busy(); });
    }

    std::unique_ptr<TestHost> here;
    HttpsTestServer server;
    // The times of the dialogs (and the workers) the case makes.
    UpdateDialogTimes times;
    std::vector<std::unique_ptr<UpdateDevice>> devices;
};

} // namespace updtest
