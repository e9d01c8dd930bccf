#pragma once
// The Update dialog: the firmware of a target and the driver on this host.
//
// The firmware section lists the targets of the main dialog's interface,
// each row as soon as its reads end, and reads the chosen row's version; both
// reads run on an UpdateReadWorker beside the dialog, which shows at once and
// never waits on a target (a new row choice supersedes the read under way).
// The dialog fetches a target's firmware lists from the update server (staging, preview
// and stable channels, as the run asks), downloads the chosen file (the
// compressed copy first, then the plain one), checks its CRC-16 and hands it
// to an UpdateWorker, which moves it into the target, has it written and
// waits for the target's restart. The driver section fetches the driver list,
// downloads the installer offered, checks it and starts the installer on it;
// the dialog and then the main dialog close, so nothing holds the driver
// while it is replaced.
//
// Every request goes through UpdateServer: its authorization only to the
// configured server over HTTPS, time-outs, bounded bodies and whole times,
// checked TLS, no redirect down to plain HTTP and no cookies. While a list
// chain or a download runs the target cannot change, and a reply to an older
// request is dropped. While the firmware is downloaded or the worker runs, no
// driver update starts. Closing the dialog cancels every request on its way
// and drops what it received; only the worker holds the dialog open. Each
// button is enabled only in the states where its action can run; why a check
// cannot run (settings that cannot be used, a target that does not answer)
// stays on the status line until the target changes. What a target, a list or
// the server says is shown as plain text.

#include "common/TargetEntry.h"
#include "common/WorkerThreads.h"
#include "common/WorkerTimes.h"
#include "update/UpdateFile.h"
#include "update/UpdateForm.h"
#include "update/UpdateReadWorker.h"
#include "update/UpdateServer.h"
#include "update/UpdateSettings.h"
#include "update/UpdateTarget.h"
#include "update/UpdateTimes.h"

#include "quorvel/find/TransferTimes.h"
#include "quorvel/message/ProtocolTimes.h"

#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

// The times of the update dialog's work: the update's pauses and the server's
// bounds, the bounds of the target's restart, and the times of its exchanges
// with the target (the program's own unless a test gives others).
struct UpdateDialogTimes {
    UpdateTimes update;
    WorkerTimes restart;
    // The answer times of every exchange with a target, and the transfer's.
    QUORVEL::ProtocolTimes protocol;
    QUORVEL::TransferTimes transfer;
};

class Update : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kWidth = UpdateForm::kWidth;
    static constexpr int kHeight = UpdateForm::kHeight;
    static constexpr int kDriverOnlyHeight = UpdateForm::kDriverOnlyHeight;
    static constexpr char kListName[] = "updatelist3";
    // Largest update list taken, and largest driver installer.
    static constexpr qint64 kListLimit = qint64{1} << 20;
    static constexpr qint64 kInstallerLimit = qint64{1} << 30;
    // The start of the name of a folder made for the installer in a shared
    // download folder.
    static constexpr char kInstallerFolder[] = "quorvel-installer";

    Update(bool notOem, bool staging, bool preview, uint64_t productTag, uint64_t filterValue,
           const std::vector<uint64_t>& allowedIds, const TargetEntry& selected, int32_t interfaceIndex,
           bool interLoopback, const QString& interfaceText, const std::string& versionName,
           const std::string& updatePath, const UpdateSettings& settings, QWidget* parent = nullptr,
           const UpdateDialogTimes& times = {});
    ~Update() override;

    // The driver installer was started: the main dialog closes after this one.
    bool closeMainDialog() const { return closeMainDialog_; }

    // The list's file field as a file name in the download folder: the field
    // itself when it is one plain name; empty when it is empty, "." or "..",
    // holds a "/", a "\", a control character or a character that Windows
    // does not take in a name (":", "*", "?", a quote, "<", ">", "|"), ends in
    // a dot or a blank, or is a device name of Windows (CON, NUL, COM1 ...)
    // with or without an extension.
    static QString installerFileName(const std::string& file);
    static bool windowsDevice(const QString& name);
    // The amount of a download's progress: in megabytes, kilobytes below a
    // megabyte and bytes below a kilobyte (the larger count chooses), the
    // received amount alone when the total is not known (below 0).
    static QString progressAmount(qint64 received, qint64 total);

    // For tests.
    const std::vector<UpdateTarget>& targets() const { return targets_; }
    const std::vector<UpdateFile>& firmwareFiles() const { return firmwareFiles_; }
    const UpdateFile& driverFile() const { return driverFile_; }
    const std::string& driverBase() const { return driverBase_; }
    // A firmware download or the worker runs.
    bool firmwareBusy() const;
    // A list chain, a firmware download or the worker runs.
    bool busy() const;
    // A driver list or installer is on its way.
    bool driverBusy() const { return !drvListReply_.isNull() || !drvDownloadReply_.isNull(); }
    // The discovery or the current row's read is under way.
    bool reading() const { return discovering_ || targetReading_; }
    bool discovering() const { return discovering_; }

  public slots:
    void update_message(const QString& status, const QString& popup);
    // Escape and the window's close cancel the requests on their way; they do
    // nothing while the worker runs.
    void reject() override;

  private slots:
    void replyFinishedList(QNetworkReply* reply);
    void replyFinishedDownload(QNetworkReply* reply);
    void replyFinishedDrvList(QNetworkReply* reply);
    void replyFinishedDrvDownload(QNetworkReply* reply);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void on_checkButton_clicked();
    void on_targetList_currentIndexChanged(int index);
    void on_updateButton_clicked();
    void on_closeButton_clicked();
    void on_checkDrvButton_clicked();
    void on_updateDrvButton_clicked();

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Takes the keyboard as it opens (on "close").
    void showEvent(QShowEvent* event) override;

  private:
    // The discovery's rows as they come, in the discovery's order, and its end.
    void addTarget(const UpdateTarget& row);
    void refreshRowTexts();
    void discoveryEnded(const QString& note);
    void setStatus(const QString& text);
    void setStatus(const char* text) { setStatus(QString::fromLatin1(text)); }
    // Enables each button by the state: only where its action can run.
    void refreshButtons();
    // The driver list can be asked for, the installer offered can be fetched.
    bool driverUsable() const;
    bool driverInstallable() const;
    // Starts the read of a row's version and query (the target change's
    // second half), and shows its result when it is still the current read.
    void readTarget(int index);
    void showRead(uint64_t generation, const UpdateReadWorker::TargetRead& result);
    // The status line after the first read (or a discovery with no row):
    // what the discovery's bounds left out, or why the driver cannot be checked.
    void firstStatus();
    const std::string& firstBase(const UpdateTarget& target) const;

    // Firmware lists.
    void requestList(int channel);
    const std::string& channelBase(int channel) const;
    void endListChain();
    // Firmware download.
    void requestFirmware();
    void firmwareFailed(const char* status);
    void firmwareFailed(const QString& status);
    void endFirmware();
    // The firmware worker ended (after its last message, if any).
    void firmwareEnded();
    // A close while the worker runs: stops a transfer under way and closes
    // once the worker ended; refused while the target writes or restarts.
    bool closeRefusedWhileWorking();
    // Aborts and drops every request in flight.
    void cancelRequests();
    bool checkImage(const QByteArray& body, QByteArray& image);
    void startWorker(const QByteArray& image);
    // Driver.
    const std::string& driverChannelBase() const;
    void installDriver(const QByteArray& body, const QUrl& from);
    // Starts the installer on the file; process: the id of the process started.
    bool startInstaller(const QString& path, qint64& process);

    // A reply of a manager: false when it is an old one (dropped) or was
    // redirected (its follow-up is now the current one).
    bool takeReply(QNetworkReply* reply, QPointer<QNetworkReply>& current, bool progress);

    bool notOem_ = true;
    bool staging_ = false;
    bool preview_ = false;
    bool closeMainDialog_ = false;
    QNetworkAccessManager* listManager_ = nullptr;
    QNetworkAccessManager* downloadManager_ = nullptr;
    QNetworkAccessManager* drvListManager_ = nullptr;
    QNetworkAccessManager* drvDownloadManager_ = nullptr;
    QString progressTitle_;
    std::string versionName_;
    std::string driverBase_;
    std::string driverPreviewBase_;
    std::string driverStagingBase_;
    std::vector<UpdateTarget> targets_;
    UpdateTarget selected_;
    // The targetList row of the chain or download that runs.
    int selectedRow_ = -1;
    int targetKind_ = 0;
    int listChannel_ = 0;
    int driverChannel_ = 0;
    std::vector<UpdateFile> firmwareFiles_;
    UpdateFile chosen_;
    bool compressedAttempt_ = false;
    UpdateFile driverFile_;
    const UpdateDialogTimes times_;
    UpdateServer server_;

    // The requests in flight (null when none).
    QPointer<QNetworkReply> listReply_;
    QPointer<QNetworkReply> downloadReply_;
    QPointer<QNetworkReply> drvListReply_;
    QPointer<QNetworkReply> drvDownloadReply_;
    // The firmware worker, the discovery and the row reads (the latest one
    // and those it superseded).
    WorkerThreads firmwareThreads_{this};
    WorkerThreads discoveryThreads_{this};
    WorkerThreads readThreads_{this};
    // The worker runs until its last message (the one with a pop-up).
    bool workerRunning_ = false;
    // The worker's image is on its way to the target: a close stops it there
    // (nothing is written yet) and the dialog closes once the worker ended.
    bool transferring_ = false;
    bool closeWhenEnded_ = false;
    WorkerThreads::Stop transferStop_ = WorkerThreads::newStop();
    bool discovering_ = false;
    bool targetReading_ = false;
    // The row the read under way is for, and the generation of that read.
    int readRow_ = -1;
    uint64_t readGeneration_ = 0;
    // The target the main dialog had chosen: its row is chosen when it comes,
    // unless the user chose a row first.
    TargetEntry handedOver_;
    bool userChose_ = false;
    bool firstStatusShown_ = false;
    // The current row's version was read (its query built).
    bool targetReady_ = false;
    // Why the current row's lists cannot be asked for (empty when they can),
    // and why the driver's cannot.
    QString targetRefusal_;
    // What the bounds of the dialog's discovery left out (empty: nothing).
    QString discoveryNote_;
    QString driverRefusal_;
    // After an "ERROR:" line or a failed firmware download check waits for
    // the next target change.
    bool checkHeld_ = false;
    // The list chain ended after its last channel: its files can be fetched.
    bool firmwareReady_ = false;

    UpdateForm form_;
};
