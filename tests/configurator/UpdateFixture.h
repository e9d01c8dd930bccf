#pragma once
// Fixtures of the Update dialog's tests: the update server (HTTPS on [::1] of
// the test's namespace), playback devices each in a namespace of its own
// joined to the test's by a veth pair, whose responder keeps what a firmware
// transfer brought, answers write steps and restarts on command 1 (on a new
// link-local address, or never), and the dialog made with the server's
// settings.

#include "ConfiguratorFixture.h"

#include "Update.h"
#include "UpdateSettings.h"
#include "UpdateTimes.h"
#include "WorkerTimes.h"

#include "quorvel/Find.h"
#include "quorvel/FindConfig.h"
#include "quorvel/ProtocolTimes.h"
#include "quorvel/Target.h"
#include "quorvel/TargetTimes.h"
#include "quorvel/TransferTimes.h"

#include "support/FindLan.h"
#include "support/HttpsTestServer.h"
#include "support/TestHost.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// Runs the event loop until done() holds; false after the bound (a bound for
// a broken build, not a measure of speed).
inline bool waitFor(const std::function<bool()>& done, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a device saw of a firmware update.
struct DeviceLog {
    mutable std::mutex mutex;
    std::vector<uint8_t> image; // the last image that passed the check
    std::vector<uint16_t> writeCrcs;
    int restarts = 0;

    std::vector<uint8_t> imageNow() const {
        std::lock_guard<std::mutex> lock(mutex);
        return image;
    }
    std::vector<uint16_t> writeCrcsNow() const {
        std::lock_guard<std::mutex> lock(mutex);
        return writeCrcs;
    }
    int restartsNow() const {
        std::lock_guard<std::mutex> lock(mutex);
        return restarts;
    }
};

// A responder that keeps the image a transfer brought and writes it in
// `steps` write steps (answers steps-1 ... 0 to the requests).
class FirmwareTarget : public QUORVEL::Target {
  public:
    FirmwareTarget(const QUORVEL::TargetSetup& setup, std::shared_ptr<DeviceLog> log, int steps)
        : Target(setup), log_(std::move(log)), steps_(steps), left_(steps) {}
    ~FirmwareTarget() override { close(); }

    bool finishTransfer(uint64_t slotIndex, uint16_t& checkValue, uint16_t& step) override {
        if (step == 0xFFFF) {
            const bool ok = Target::finishTransfer(slotIndex, checkValue, step);
            if (ok) {
                std::lock_guard<std::mutex> lock(log_->mutex);
                log_->image.assign(transferBuffer().data(), transferBuffer().data() + transferBuffer().size());
                left_ = steps_;
            }
            return ok;
        }
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->writeCrcs.push_back(checkValue);
        left_ = left_ > 0 ? left_ - 1 : 0;
        step = static_cast<uint16_t>(left_);
        return true;
    }

  private:
    std::shared_ptr<DeviceLog> log_;
    const int steps_;
    int left_;
};

// One playback device at fe80::<k>:1 on link qc<k> (this side fe80::a). After
// command 1 its responder stops; the device comes back after `away` at
// fe80::<k>:2 with the version `nextVersion`, unless it is told not to.
class UpdateDevice {
  public:
    struct Options {
        std::string name = "Player";
        std::string infoText = "PlavenorAudio/PLAVENOR/fw/unit_Tarvel";
        std::string serial = "SN-1";
        std::string version = "1_0";
        std::string nextVersion = "2_0";
        std::string type = "T1";
        std::string number = "N7";
        // a - 1, b - 1, c - 1 of slot 0: 1024-byte packets, 16 a block, 65,536 blocks.
        std::array<uint16_t, 3> slot = {1023, 15, 0xFFFF};
        int writeSteps = 3;
        bool comesBack = true;
        std::chrono::milliseconds away{700};
    };

    UpdateDevice(TestHost& here, int k, Options options) : here_(here), k_(k), options_(std::move(options)) {
        std::string why;
        host_ = TestHost::create(&why);
        EXPECT_TRUE(host_) << why;
        if (!host_) return;
        const std::string mine = "qc" + std::to_string(k);
        EXPECT_TRUE(TestHost::link(here, mine, *host_, "qt0"));
        EXPECT_TRUE(qvtest::FindLan::addr(here, mine, "fe80::a", 1500));
        EXPECT_TRUE(qvtest::FindLan::addr(*host_, "qt0", hostText(1), 1500));
        EXPECT_TRUE(open(options_.version));
        monitor_ = std::thread([this] { watch(); });
    }
    ~UpdateDevice() {
        stop_ = true;
        if (monitor_.joinable()) monitor_.join();
        std::lock_guard<std::mutex> lock(targetLock_);
        target_.reset();
    }

    std::string hostText(int n) const { return "fe80::" + std::to_string(k_) + ":" + std::to_string(n); }
    // As the test's namespace reaches it (first or second address).
    VORPA::IPAddress address(int n = 1) const {
        VORPA::IPAddress a = VORPA::IPAddress::loopback(QUORVEL::Target::kRequestPort);
        a.parseV6(hostText(n));
        a.setScope(here_.interfaceIndex("qc" + std::to_string(k_)));
        return a;
    }
    const DeviceLog& log() const { return *log_; }
    const Options& options() const { return options_; }

    // Discovery from the test's namespace reaches the responder.
    bool reachable(int n = 1) const {
        QUORVEL::FindConfig config;
        config.ownProductId = 0;
        QUORVEL::Find find(config);
        if (!find.openAll()) return false;
        for (int i = 0; i < 100; ++i) {
            if (find.ping(address(n))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

  private:
    bool open(const std::string& version) {
        QUORVEL::TargetSetup setup;
        setup.targetName = options_.name;
        setup.infoText = options_.infoText;
        setup.versionText = version;
        setup.selector0Text = options_.type;
        setup.selector1List = {options_.serial};
        setup.selector4Text = options_.number;
        setup.commandsAllowed = 1;
        setup.loopbackAllowed = 1;
        setup.synchronisationOn = 1;
        setup.slotCount = 1;
        setup.slotGeometry = {options_.slot};
        std::lock_guard<std::mutex> lock(targetLock_);
        target_.reset();
        target_ = std::make_unique<FirmwareTarget>(setup, log_, options_.writeSteps);
        return host_->runInThread([&] { return target_->open(host_->interfaceIndex("qt0"), false); });
    }
    // The restart: the responder's loop ended by command 1.
    void watch() {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bool restarted = false;
            {
                std::lock_guard<std::mutex> lock(targetLock_);
                restarted = target_ && target_->result() == QUORVEL::Target::EndedByCommand && target_->command() == 1;
            }
            if (!restarted) continue;
            {
                std::lock_guard<std::mutex> lock(log_->mutex);
                ++log_->restarts;
            }
            {
                std::lock_guard<std::mutex> lock(targetLock_);
                target_.reset();
            }
            if (!options_.comesBack) return;
            const auto back = std::chrono::steady_clock::now() + options_.away;
            while (!stop_ && std::chrono::steady_clock::now() < back)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stop_) return;
            qvtest::FindLan::addr(*host_, "qt0", hostText(2), 1500);
            open(options_.nextVersion);
        }
    }

    TestHost& here_;
    const int k_;
    const Options options_;
    std::unique_ptr<TestHost> host_;
    std::mutex targetLock_;
    std::unique_ptr<FirmwareTarget> target_;
    std::shared_ptr<DeviceLog> log_ = std::make_shared<DeviceLog>();
    std::atomic<bool> stop_{false};
    std::thread monitor_;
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
        QUORVEL::ProtocolTimes::setAnswer(PicoTime::fromMilliseconds(100));
        QUORVEL::TargetTimes::setWait(PicoTime::fromMilliseconds(50));
        UpdateTimes::setPause(PicoTime::fromMilliseconds(50));
        UpdateTimes::setRetryPause(PicoTime::fromMilliseconds(100));
        UpdateTimes::setWriteStep(PicoTime::fromMilliseconds(20));
        UpdateTimes::setRequest(PicoTime::fromSeconds(10));
        WorkerTimes::setPoll(PicoTime::fromMilliseconds(200));
        WorkerTimes::setGoSilent(PicoTime::fromSeconds(10));
        WorkerTimes::setComeBack(PicoTime::fromSeconds(20));
    }
    void TearDown() override {
        devices.clear();
        QUORVEL::ProtocolTimes::restoreDefaults();
        QUORVEL::TargetTimes::restoreDefaults();
        QUORVEL::TransferTimes::restoreDefaults();
        UpdateTimes::restoreDefaults();
        WorkerTimes::restoreDefaults();
    }

    UpdateDevice& device(int k, UpdateDevice::Options options = {}) {
        devices.push_back(std::make_unique<UpdateDevice>(*here, k, std::move(options)));
        UpdateDevice& d = *devices.back();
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
        auto d = std::make_unique<Update>(notOem, staging, preview, 0, 0, std::vector<uint64_t>{}, selected, 0,
                                          false, QStringLiteral("AUTO"), kVersionName, updatePath, s);
        d->show();
        return d;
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
    static std::string status(const Update& d) { return child<QLabel>(d, "statuslabel")->text().toStdString(); }
    static std::vector<std::string> rows(const Update& d, const char* list) {
        std::vector<std::string> out;
        const QComboBox* box = child<QComboBox>(d, list);
        for (int i = 0; i < box->count(); ++i)
            out.push_back(box->itemText(i).toStdString());
        return out;
    }
    // Clicks a button and runs the loop until no list chain or download runs.
    static bool clickAndWait(Update& d, const char* name) {
        button(d, name)->click();
        return waitFor([&] { return !d.busy(); });
    }

    std::unique_ptr<TestHost> here;
    HttpsTestServer server;
    std::vector<std::unique_ptr<UpdateDevice>> devices;
};

} // namespace updtest
