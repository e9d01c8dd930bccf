// labels: net threaded
// The driver update against the HTTPS update server: the driver list, the
// installer's download, its CRC, the plain name it is stored under in the
// download folder and the installer started on it, as a table of cases (file
// fields that leave the base or name a folder, a redirect to plain HTTP); the
// version already installed; an installer that came over plain HTTP; and the
// whole road from the main dialog, whose update button opens the dialog and
// which closes once the installer started.

#include "UpdateFixture.h"
#include "update/InstallerFolders.h"

#include "platform/process.h"

#include <QMessageBox>
#include <QTimer>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

using namespace updtest;

namespace {

constexpr char kListPath[] = "PLAVENOR/asio_sync/updatelist3";
constexpr char kNewVersion[] = "PLAVENOR_ASIO_3_149_0";

class UpdateDriver : public UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        downloads = inst.root() + "/Downloads";
        fs::create_directories(downloads);
        writeFile(inst.configFolder() + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads + "\"\n");
        // A recording installer first on PATH: it writes its arguments, one a line.
        bin = inst.root() + "/bin";
        record = inst.root() + "/installer-arguments";
        writeFile(bin + "/msiexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".part'\nmv '" +
                                        record + ".part' '" + record + "'\n");
        fs::permissions(bin + "/msiexec", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        oldPath = path != nullptr ? path : "";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        UpdateTest::TearDown();
    }

    // The driver list offers one installer; the server answers every other
    // path with the installer's bytes, wherever its file field points.
    void putInstaller(const std::string& name, uint16_t crc, const std::string& file,
                      const std::string& body) {
        server.put(kListPath, name + "\t" + hex4(crc) + "\t" + file + "\n");
        server.put("installer.bin", body);
        server.setRules(R"({"*": {"file": "installer.bin"}})");
    }
    std::unique_ptr<Update> driverDialog(const UpdateSettings& s,
                                         const std::string& updatePath = kUpdatePath) {
        return dialog(s, false, false, false, updatePath);
    }
    // The dialog once the installer offered (setup.msi with the body) was
    // listed and fetched by its update button.
    std::unique_ptr<Update> installOffered(const std::string& body) {
        putInstaller(kNewVersion, crcOf(body), "setup.msi", body);
        auto d = driverDialog(settings());
        EXPECT_TRUE(clickAndWait(*d, "checkDrvButton"));
        EXPECT_TRUE(waitFor([&] { return !d->driverBusy(); }));
        button(*d, "updateDrvButton")->click();
        EXPECT_TRUE(waitFor([&] { return !d->driverBusy(); }));
        return d;
    }
    std::vector<std::string> installerArguments() const {
        std::vector<std::string> out;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::vector<std::string> downloaded() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(downloads))
            out.push_back(entry.path().filename().string());
        return out;
    }

    Installation inst;
    std::string downloads, bin, record, oldPath;
};

// Without the firmware section the dialog is the driver section alone.
TEST_F(UpdateDriver, DriverSectionAlone) {
    auto d = driverDialog(settings());
    EXPECT_EQ(d->size(), QSize(391, 128));
    EXPECT_FALSE(child<QComboBox>(*d, "targetList")->isVisible());
    EXPECT_EQ(button(*d, "closeButton")->pos(), QPoint(310, 10));
    EXPECT_EQ(child<QLabel>(*d, "statuslabel")->pos(), QPoint(10, 100));
    EXPECT_TRUE(button(*d, "checkDrvButton")->isEnabled());
    EXPECT_EQ(d->driverBase(), "https://" + server.host() + "/PLAVENOR/asio_sync/");
    // No update path, no driver section.
    auto none = driverDialog(settings(), "");
    EXPECT_FALSE(button(*none, "checkDrvButton")->isEnabled());
}

TEST_F(UpdateDriver, InstallerCases) {
    const std::string body = "installer bytes \x01\x02\x03 for the test";
    // The list's status: the installer offered, a file field that is a bad
    // line (nothing offered), or a field that is no plain file name (offered,
    // but update stays off and nothing is fetched, stored or started).
    constexpr char kListed[] = "Complete Drv Download Update List";
    constexpr char kNotListed[] = "not listed";
    constexpr char kNoName[] = "Error Drv File Name";
    const std::string plainHttp = "http://" + server.plainHost() + "/PLAVENOR/asio_sync/setup.msi";
    struct Case {
        const char* name;
        std::string file;
        uint16_t crc;
        std::string installer; // empty: the default
        bool removeDownloads;
        const char* list;
        std::string status;
        const char* stored;                // the file in the download folder, empty: none
        std::string rules = std::string(); // of the installer's path; empty: its bytes
    };
    const Case cases[] = {
        {"correct CRC", "setup.msi", crcOf(body), "", false, kListed, "Complete Drv Download", "setup.msi"},
        {"wrong CRC", "setup.msi", static_cast<uint16_t>(crcOf(body) + 1), "", false, kListed,
         "Error Drv CRC", ""},
        {"parent folder", "../setup.msi", crcOf(body), "", false, kNotListed, kListed, ""},
        {"windows folders", "..\\..\\up.msi", crcOf(body), "", false, kNotListed, kListed, ""},
        {"backslash", "a\\b.msi", crcOf(body), "", false, kNotListed, kListed, ""},
        {"only dots", "sub/..", crcOf(body), "", false, kNotListed, kListed, ""},
        {"folder", "a/b.msi", crcOf(body), "", false, kNoName, kNoName, ""},
        {"absolute path", "/tmp/elsewhere/evil.msi", crcOf(body), "", false, kNoName, kNoName, ""},
        {"control character", "set\x01up.msi", crcOf(body), "", false, kNoName, kNoName, ""},
        {"no download folder", "setup.msi", crcOf(body), "", true, kListed,
         "Error Drv Write (" + downloads + ": No such file or directory)", ""},
        {"installer missing", "setup.msi", crcOf(body), "no-such-installer-here", false, kListed,
         "Error Drv Start", ""},
        {"installer not runnable", "setup.msi", crcOf(body), "/etc/hostname", false, kListed,
         "Error Drv Start", ""},
        // Never down to plain HTTP: the download ends with its error, nothing goes there.
        {"redirect to plain HTTP", "setup.msi", crcOf(body), "", false, kListed, "Error Drv Download 11", "",
         R"({"redirect": ")" + plainHttp + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(downloads);
        if (!c.removeDownloads) fs::create_directories(downloads);
        fs::remove(record);
        putInstaller(kNewVersion, c.crc, c.file, body);
        if (!c.rules.empty())
            server.setRules(R"({"*": {"file": "installer.bin"}, "/PLAVENOR/asio_sync/setup.msi": )" +
                            c.rules + "}");
        UpdateSettings s = settings();
        if (!c.installer.empty()) s.installer = c.installer;
        auto d = driverDialog(s);
        ASSERT_TRUE(clickAndWait(*d, "checkDrvButton"));
        ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }));
        server.clearRequests();
        const std::string list = c.list;
        if (list != kListed) {
            EXPECT_EQ(status(*d), list == kNotListed ? kListed : list);
            EXPECT_EQ(child<QLineEdit>(*d, "DrvEdit")->text(), list == kNotListed ? "" : kNewVersion);
            EXPECT_FALSE(button(*d, "updateDrvButton")->isEnabled());
            QMetaObject::invokeMethod(d.get(), "on_updateDrvButton_clicked");
            EXPECT_FALSE(d->driverBusy());
            EXPECT_TRUE(server.requests().empty());
            EXPECT_TRUE(downloaded().empty());
            EXPECT_FALSE(fs::exists(record));
            EXPECT_FALSE(d->closeMainDialog());
            continue;
        }
        EXPECT_EQ(status(*d), kListed);
        EXPECT_EQ(child<QLineEdit>(*d, "DrvEdit")->text(), kNewVersion);
        ASSERT_TRUE(button(*d, "updateDrvButton")->isEnabled());
        button(*d, "updateDrvButton")->click();
        ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }));
        EXPECT_EQ(status(*d), c.status);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].listener, "tls");
        EXPECT_EQ(requests[0].authorization, kAuthorization);
        EXPECT_EQ(requests[0].query, "");
        const bool started = std::string(c.stored).size() != 0;
        EXPECT_EQ(d->closeMainDialog(), started);
        EXPECT_EQ(d->isVisible(), !started);
        if (!c.removeDownloads) {
            EXPECT_EQ(downloaded(),
                      started ? std::vector<std::string>{c.stored} : std::vector<std::string>{});
        }
        if (started) {
            ASSERT_TRUE(waitFor([&] { return fs::exists(record); }, std::chrono::seconds(10)));
            EXPECT_EQ(installerArguments(), (std::vector<std::string>{"/i", downloads + "/" + c.stored}));
            EXPECT_EQ(readFile(downloads + "/" + c.stored), body);
        } else {
            EXPECT_TRUE(button(*d, "updateDrvButton")->isEnabled());
            EXPECT_FALSE(fs::exists(record));
        }
    }
    EXPECT_FALSE(fs::exists(inst.root() + "/setup.msi"));
    EXPECT_FALSE(fs::exists("/tmp/elsewhere/evil.msi"));
    EXPECT_FALSE(fs::exists(downloads + "/a"));
}

// Every driver request has a bound on its whole time and a lowest rate: a
// list or an installer trickled a byte at a time, and one that comes fast
// enough but for longer than the whole time, each end with their error and
// leave nothing in the download folder.
TEST_F(UpdateDriver, SlowListsAndInstallersEnd) {
    const std::string body(80000, 'i');
    times.update.rateSpan = PicoTime::fromSeconds(1);
    times.update.whole = PicoTime::fromSeconds(3);
    const std::string list = "/PLAVENOR/asio_sync/updatelist3", installer = "/PLAVENOR/asio_sync/setup.msi";
    struct Case {
        const char* name;
        std::string path;
        const char* rule;
        const char* status;
    };
    const Case cases[] = {
        {"list trickled", list, R"({"trickle": 0.3})", "Error Drv Download Update List 5"},
        {"installer trickled", installer, R"({"trickle": 0.3})", "Error Drv Download 5"},
        // 2,000 bytes a second, above the lowest rate: 40 s for the whole body.
        {"installer beyond its whole time", installer, R"({"rate": 2000})", "Error Drv Download 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        putInstaller(kNewVersion, crcOf(body), "setup.msi", body);
        const bool atList = c.path == list;
        if (atList)
            server.setRules("{\"" + c.path + "\": " + R"({"file": "PLAVENOR/asio_sync/updatelist3", )" +
                            std::string(c.rule).substr(1) + "}");
        auto d = driverDialog(settings());
        button(*d, "checkDrvButton")->click();
        if (!atList) {
            ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }));
            server.setRules(R"({"*": {"file": "installer.bin"}, ")" + c.path +
                            R"(": {"file": "installer.bin", )" + std::string(c.rule).substr(1) + "}");
            button(*d, "updateDrvButton")->click();
        }
        ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }, std::chrono::seconds(20))) << status(*d);
        EXPECT_EQ(status(*d), c.status);
        EXPECT_TRUE(downloaded().empty());
        EXPECT_FALSE(fs::exists(record));
        EXPECT_TRUE(d->isVisible());
    }
}

// Closing the dialog, by its button, by Escape or by the window, while the
// installer trickles in: it closes at once, the download is cancelled and
// what came is dropped; nothing is stored or started afterwards, and
// nothing more is sent.
TEST_F(UpdateDriver, CloseCancelsTheDownload) {
    const std::string body(40, 'i');
    for (const char* how : {"button", "escape", "window"}) {
        SCOPED_TRACE(how);
        fs::remove(record);
        putInstaller(kNewVersion, crcOf(body), "setup.msi", body);
        auto d = driverDialog(settings());
        ASSERT_TRUE(clickAndWait(*d, "checkDrvButton"));
        ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }));
        server.setRules(R"({"*": {"file": "installer.bin", "trickle": 0.1}})");
        server.clearRequests();
        button(*d, "updateDrvButton")->click();
        ASSERT_TRUE(waitFor([&] { return status(*d).rfind("Drv Download 1", 0) == 0; })) << status(*d);
        EXPECT_TRUE(button(*d, "closeButton")->isEnabled());
        closeBy(*d, how);
        EXPECT_FALSE(d->isVisible());
        EXPECT_FALSE(d->driverBusy());
        // Longer than the rest of the body takes to come.
        waitFor([] { return false; }, std::chrono::seconds(6));
        EXPECT_TRUE(downloaded().empty());
        EXPECT_FALSE(fs::exists(record));
        EXPECT_FALSE(d->closeMainDialog());
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A link planted under the installer's name in the download folder (here to
// a file in a folder open to everyone) is replaced by the installer; the file
// it pointed to keeps its bytes, and the installer is started on the file
// written.
TEST_F(UpdateDriver, InstallerReplacesALinkInTheDownloadFolder) {
    const std::string body = "the installer";
    const std::string shared = inst.root() + "/shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string victim = shared + "/victim.msi";
    writeFile(victim, "someone else's file");
    fs::permissions(victim, fs::perms::all);
    fs::create_symlink(victim, downloads + "/setup.msi");
    auto d = installOffered(body);
    EXPECT_EQ(status(*d), "Complete Drv Download");
    EXPECT_EQ(readFile(victim), "someone else's file");
    const std::string path = downloads + "/setup.msi";
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(readFile(path), body);
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
    ASSERT_TRUE(waitFor([&] { return fs::exists(record); }, std::chrono::seconds(10)));
    EXPECT_EQ(installerArguments(), (std::vector<std::string>{"/i", path}));
}

// The installer is written and started only where no other user can change
// it in between (another user is uid 65534 here, as files they own and, where
// setpriv is at hand, as a process of theirs). A download folder that others
// may write in without the sticky bit, one under such a folder, and one that
// belongs to another user are refused with the folder and the reason; in a
// sticky shared folder, where another user's setup.msi is planted, the
// installer goes into a folder made there for the user alone, which the other
// user can neither enter nor move; a write that fails names the file and why.
TEST_F(UpdateDriver, InstallerOnlyWhereNoOtherUserCanChangeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
    const std::string body = "the installer";
    constexpr uid_t kOther = 65534;
    const std::string open = inst.root() + "/open";
    const std::string theirs = "their installer";
    struct Case {
        const char* name;
        std::string folder; // the download folder
        std::function<void()> prepare;
        std::string status;
        bool started;
    };
    const auto modeOf = [](const std::string& path, fs::perms perms) { fs::permissions(path, perms); };
    const fs::perms shared = fs::perms::all;
    const fs::perms own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    const Case cases[] = {
        {"open to all, not sticky", downloads, [&] { modeOf(downloads, shared); },
         "Error Drv Write (" + downloads + ": other users can change it)", false},
        {"the group may write", downloads, [&] { modeOf(downloads, own | fs::perms::group_write); },
         "Error Drv Write (" + downloads + ": other users can change it)", false},
        {"below a folder open to all", open + "/Downloads",
         [&] {
             fs::create_directories(open + "/Downloads");
             modeOf(open, shared);
         },
         "Error Drv Write (" + open + ": other users can change it)", false},
        {"another user's folder", downloads,
         [&] { ASSERT_EQ(::chown(downloads.c_str(), kOther, kOther), 0); },
         "Error Drv Write (" + downloads + ": belongs to another user)", false},
        {"a folder in the way", downloads, [&] { fs::create_directories(downloads + "/setup.msi/inside"); },
         "Error Drv Write (" + downloads + "/setup.msi: Is a directory)", false},
        {"sticky and shared, another user's setup.msi planted", downloads,
         [&] {
             modeOf(downloads, shared | fs::perms::sticky_bit);
             for (const char* name : {"setup.msi", "theirs.msi"}) {
                 writeFile(downloads + "/" + name, theirs);
                 ASSERT_EQ(::chown((downloads + "/" + name).c_str(), kOther, kOther), 0);
             }
         },
         "Complete Drv Download", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(downloads);
        fs::remove_all(open);
        fs::create_directories(downloads);
        writeFile(inst.configFolder() + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + c.folder + "\"\n");
        c.prepare();
        ASSERT_FALSE(HasFatalFailure());
        fs::remove(record);
        auto d = installOffered(body);
        EXPECT_EQ(status(*d), c.status);
        EXPECT_EQ(d->closeMainDialog(), c.started);
        if (!c.started) {
            EXPECT_FALSE(fs::exists(record));
            for (const auto& entry : fs::directory_iterator(c.folder))
                EXPECT_EQ(entry.path().filename(), "setup.msi") << "only the folder in the way";
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return fs::exists(record); }, std::chrono::seconds(10)));
        const std::vector<std::string> arguments = installerArguments();
        ASSERT_EQ(arguments.size(), 2u);
        const std::string started = arguments[1];
        const fs::path folder = fs::path(started).parent_path();
        EXPECT_EQ(folder.parent_path(), downloads);
        EXPECT_EQ(folder.filename().string().rfind(std::string(Update::kInstallerFolder) + ".", 0), 0u)
            << started;
        EXPECT_EQ(fs::path(started).filename(), "setup.msi");
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(readFile(started), body);
        EXPECT_EQ(readFile(downloads + "/setup.msi"), theirs) << "their file is left as it is";
        if (!fs::exists("/usr/bin/setpriv")) continue;
        // The other user tries to rename their file over the installer, and
        // to move the installer's folder away.
        const auto asOther = [&](std::vector<std::string> command) {
            std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
            argv.insert(argv.end(), command.begin(), command.end());
            return HttpsTestServer::run(argv);
        };
        // Their own file they may move in the shared folder.
        ASSERT_EQ(asOther({"/bin/mv", "-f", downloads + "/theirs.msi", downloads + "/theirs2.msi"}), 0);
        EXPECT_NE(asOther({"/bin/mv", "-f", downloads + "/theirs2.msi", started}), 0);
        EXPECT_NE(asOther({"/bin/mv", "-f", "-T", folder.string(), downloads + "/moved"}), 0);
        EXPECT_EQ(readFile(started), body);
        EXPECT_FALSE(fs::exists(downloads + "/moved"));
    }
}

// The installed version offered again: nothing to do. An installer that came
// over plain HTTP is not started; a missing one shows its code.
TEST_F(UpdateDriver, NothingToInstall) {
    const std::string body = "installer";
    putInstaller(kVersionName, crcOf(body), "setup.msi", body);
    auto d = driverDialog(settings());
    ASSERT_TRUE(clickAndWait(*d, "checkDrvButton"));
    ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }));
    EXPECT_EQ(child<QLineEdit>(*d, "DrvEdit")->text(), kVersionName);
    EXPECT_FALSE(button(*d, "updateDrvButton")->isEnabled());
    server.clearRequests();
    QMetaObject::invokeMethod(d.get(), "on_updateDrvButton_clicked");
    EXPECT_FALSE(d->driverBusy());
    EXPECT_TRUE(server.requests().empty());

    server.put("drv/updatelist3", std::string(kNewVersion) + "\t" + hex4(crcOf(body)) + "\tsetup.msi\n");
    server.put("drv/setup.msi", body);
    auto plain = driverDialog(settings(), "http://" + server.plainHost() + "/drv");
    ASSERT_TRUE(clickAndWait(*plain, "checkDrvButton"));
    ASSERT_TRUE(waitFor([&] { return !plain->driverBusy(); }));
    button(*plain, "updateDrvButton")->click();
    ASSERT_TRUE(waitFor([&] { return !plain->driverBusy(); }));
    EXPECT_EQ(status(*plain), "Error Drv HTTPS");
    EXPECT_TRUE(downloaded().empty());
    for (const auto& r : server.requests())
        EXPECT_EQ(r.authorization, "") << r.path;

    putInstaller(kNewVersion, crcOf(body), "setup.msi", body);
    server.setRules(R"({"/PLAVENOR/asio_sync/setup.msi": {"status": 404}})");
    auto missing = driverDialog(settings());
    ASSERT_TRUE(clickAndWait(*missing, "checkDrvButton"));
    ASSERT_TRUE(waitFor([&] { return !missing->driverBusy(); }));
    button(*missing, "updateDrvButton")->click();
    ASSERT_TRUE(waitFor([&] { return !missing->driverBusy(); }));
    EXPECT_EQ(status(*missing), "Error Drv Download 203");
    EXPECT_TRUE(button(*missing, "updateDrvButton")->isEnabled());
    server.setRules(R"({"/PLAVENOR/asio_sync/updatelist3": {"status": 404}})");
    auto noList = driverDialog(settings());
    ASSERT_TRUE(clickAndWait(*noList, "checkDrvButton"));
    ASSERT_TRUE(waitFor([&] { return !noList->driverBusy(); }));
    EXPECT_EQ(status(*noList), "Error Drv Download Update List 203");
    EXPECT_TRUE(button(*noList, "checkDrvButton")->isEnabled());
    EXPECT_FALSE(button(*noList, "updateDrvButton")->isEnabled());
}

// From the main dialog over an installation with the real driver: the update
// server's settings come from update.inf beside the settings file (kept for
// the user alone), the dialog gets the driver's version name and update path,
// and after the installer started both dialogs close.
TEST_F(UpdateDriver, FromTheMainDialog) {
    inst.addStandard();
    const std::string body = "the new driver's installer";
    putInstaller(kNewVersion, crcOf(body), "setup.msi", body);
    const std::string settingsFile = inst.settingsFolder() + "update.inf";
    writeFile(settingsFile, "[global]\r\nUpdateHost=" + server.host() + "\r\nUpdateUser=" + kUser +
                                "\r\nUpdatePassword=" + kPassword + "\r\nUpdateCAFile=" + server.caFile() +
                                "\r\n");
    fs::permissions(settingsFile, fs::perms::owner_read | fs::perms::owner_write);
    auto main = makeDialog(inst);
    ASSERT_TRUE(main->ready());
    main->show();

    int step = 0;
    std::string version, seenStatus;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        Update* d = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* u = qobject_cast<Update*>(w); u != nullptr && u->isVisible()) d = u;
        if (d == nullptr || d->driverBusy()) return;
        if (std::chrono::steady_clock::now() > giveUp) {
            d->close();
            step = 4;
            return;
        }
        if (step == 0) {
            version = d->findChild<QLineEdit*>(QStringLiteral("versionDrvEdit"))->text().toStdString();
            d->findChild<QPushButton*>(QStringLiteral("checkDrvButton"))->click();
            step = 1;
        } else if (step == 1) {
            seenStatus = d->findChild<QLabel*>(QStringLiteral("statuslabel"))->text().toStdString();
            QPushButton* update = d->findChild<QPushButton*>(QStringLiteral("updateDrvButton"));
            if (!update->isEnabled()) {
                d->close();
                step = 3;
                return;
            }
            update->click();
            step = 2;
        } else if (step == 2) {
            // Still open after the download: it failed.
            seenStatus = d->findChild<QLabel*>(QStringLiteral("statuslabel"))->text().toStdString();
            d->close();
            step = 3;
        }
    });
    driver.start(20);
    main->form()->updateButton->click(); // runs the Update dialog until it closes
    driver.stop();
    EXPECT_EQ(version, kVersionName);
    EXPECT_EQ(step, 2) << seenStatus;
    EXPECT_FALSE(main->isVisible()) << "the main dialog closes after the installer started";
    ASSERT_TRUE(waitFor([&] { return fs::exists(record); }, std::chrono::seconds(10)));
    EXPECT_EQ(installerArguments(), (std::vector<std::string>{"/i", downloads + "/setup.msi"}));
    EXPECT_EQ(readFile(downloads + "/setup.msi"), body);
    EXPECT_EQ(server.requests().size(), 2u);
    for (const auto& r : server.requests())
        EXPECT_EQ(r.authorization, kAuthorization);
}

// The private folder made for an installer in a shared download folder stays
// while the installer runs (it may still read its file) and is cleared away
// by the next dialog once the installer has ended. Beside it, what is not
// plainly such a folder of an ended installer stays: one without a note, one
// whose noted process runs, one holding a folder, a link named like one.
TEST_F(UpdateDriver, FoldersOfEndedInstallersAreCleared) {
    const std::string body = "the installer";
    fs::permissions(downloads, fs::perms::all | fs::perms::sticky_bit);
    // This installer runs until the test lets it end (within a bound, so
    // that a broken test leaves no process behind for long).
    const std::string release = inst.root() + "/release-installer";
    writeFile(bin + "/msiexec", "#!/bin/sh\nn=0\nwhile [ ! -e '" + release +
                                    "' ] && [ $n -lt 1200 ]; do sleep 0.05; " +
                                    "n=$((n+1)); done\nprintf '%s\\n' \"$@\" > '" + record + ".part'\nmv '" +
                                    record + ".part' '" + record + "'\n");
    fs::permissions(bin + "/msiexec", fs::perms::owner_all);
    // An id no process has: a child that has ended and was reaped.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string prefix = downloads + "/" + Update::kInstallerFolder + ".";
    const auto plant = [&](const std::string& ending, const std::string& note) {
        fs::create_directories(prefix + ending);
        fs::permissions(prefix + ending, fs::perms::owner_all);
        writeFile(prefix + ending + "/setup.msi", "an earlier installer");
        if (!note.empty()) writeFile(prefix + ending + "/" + InstallerFolders::kNoteName, note + "\n");
    };
    struct Planted {
        const char* ending;
        std::string note;
        bool stays;
    };
    const Planted planted[] = {
        {"Ended1", std::to_string(ended), false},      {"NoNote", "", true},
        {"Running", std::to_string(::getpid()), true}, {"BadNote", "twelve", true},
        {"HoldsAFolder", std::to_string(ended), true},
    };
    for (const Planted& p : planted)
        plant(p.ending, p.note);
    fs::create_directories(prefix + "HoldsAFolder/inside");
    fs::create_directories(inst.root() + "/elsewhere");
    writeFile(inst.root() + "/elsewhere/" + InstallerFolders::kNoteName, std::to_string(ended));
    fs::create_directory_symlink(inst.root() + "/elsewhere", prefix + "Link");

    auto first = installOffered(body);
    ASSERT_EQ(status(*first), "Complete Drv Download");
    ASSERT_TRUE(first->closeMainDialog());
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.ending);
        EXPECT_EQ(fs::exists(prefix + p.ending), p.stays);
    }
    EXPECT_TRUE(fs::exists(inst.root() + "/elsewhere/" + InstallerFolders::kNoteName));
    EXPECT_TRUE(fs::is_symlink(prefix + "Link"));
    std::string made;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        const std::string name = entry.path().string();
        bool known = fs::is_symlink(entry.path());
        for (const Planted& p : planted)
            known = known || name == prefix + p.ending;
        if (!known) made = name;
    }
    ASSERT_FALSE(made.empty()) << "the installer's folder";
    const std::string noteText = readFile(made + "/" + InstallerFolders::kNoteName);
    const uint32_t installer = static_cast<uint32_t>(std::stoul(noteText));
    EXPECT_TRUE(platform::processRunning(installer));
    first.reset();

    // While the installer runs, a dialog that opens keeps its folder.
    driverDialog(settings()).reset();
    EXPECT_TRUE(fs::exists(made + "/setup.msi"));

    writeFile(release, "");
    ASSERT_TRUE(waitFor([&] { return fs::exists(record) && !platform::processRunning(installer); }));
    EXPECT_EQ(installerArguments(), (std::vector<std::string>{"/i", made + "/setup.msi"}));
    driverDialog(settings()).reset();
    EXPECT_FALSE(fs::exists(made));
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.ending);
        EXPECT_EQ(fs::exists(prefix + p.ending), p.stays);
    }
    EXPECT_TRUE(fs::is_symlink(prefix + "Link"));
}

} // namespace
