// The library's headers come before Qt's: the log line type has an operation
// named emit, which Qt defines as a macro.
#include "common/ProgramLog.h"
#include "quorvel/message/Crc16.h"
#include "vorpa/LogSink.h"

#include "platform/savefile.h"
#include "platform/shell.h"

#include "update/Update.h"

#include "common/DialogFind.h"
#include "common/DialogKeyboard.h"
#include "common/TargetMatch.h"
#include "update/InstallerFolders.h"
#include "update/StatusLabel.h"
#include "update/UpdateBase.h"
#include "update/UpdateImage.h"
#include "update/UpdateList.h"
#include "update/UpdateWorker.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace {

constexpr qint64 kKilobyte = 1024;
constexpr qint64 kMegabyte = 1048576;
std::string_view view(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()));
}

uint16_t crcOf(const QByteArray& bytes) {
    QUORVEL::Crc16 crc;
    crc.update(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
    return crc.value();
}

QUrl address(const std::string& text) {
    return QUrl(QString::fromStdString(text));
}

// The path of a base, for the debug output: never its host.
QString pathOf(const std::string& base) {
    return address(base).path();
}

bool isHttps(const std::string& address) {
    return address.compare(0, 8, "https://") == 0;
}

void showPlain(QWidget* parent, const QString& text) {
    QMessageBox box(parent);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.exec();
}

} // namespace

Update::Update(bool notOem, bool staging, bool preview, uint64_t productTag, uint64_t filterValue,
               const std::vector<uint64_t>& allowedIds, const TargetEntry& selected, int32_t interfaceIndex,
               bool interLoopback, const QString& interfaceText, const std::string& versionName,
               const std::string& updatePath, const UpdateSettings& settings, QWidget* parent,
               const UpdateDialogTimes& times)
    : QDialog(parent), notOem_(notOem), staging_(staging), preview_(preview), versionName_(versionName),
      times_(times), server_(settings, times_.update) {
    form_.build(this, interfaceText);
    QMetaObject::connectSlotsByName(this);
    setWindowFlags(windowFlags() & ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint));
    drvListManager_ = new QNetworkAccessManager(this);
    drvDownloadManager_ = new QNetworkAccessManager(this);
    UpdateServer::prepare(*drvListManager_);
    UpdateServer::prepare(*drvDownloadManager_);
    connect(drvListManager_, &QNetworkAccessManager::finished, this, &Update::replyFinishedDrvList);
    connect(drvDownloadManager_, &QNetworkAccessManager::finished, this, &Update::replyFinishedDrvDownload);

    driverBase_ = UpdateBase::fromPath(updatePath, server_.baseHost());
    if (!driverBase_.empty()) {
        driverPreviewBase_ = UpdateBase::preview(driverBase_);
        driverStagingBase_ = UpdateBase::staging(driverBase_);
        qCDebug(lcConfigura).noquote() << "driver base" << pathOf(driverBase_);
        driverRefusal_ = QString::fromStdString(server_.refusal(false, isHttps(driverBase_)));
    } else if (UpdateBase::beginsWithCategory(updatePath)) {
        // A folder on the configured server, which cannot be used.
        driverRefusal_ = QString::fromStdString(server_.problem());
    }
    // The folders of earlier installers that have ended are cleared away.
    InstallerFolders::clearEnded(QString::fromStdString(platform::downloadFolder()),
                                 QString::fromLatin1(kInstallerFolder));
    form_.versionDrvEdit->setText(QString::fromStdString(versionName_));
    form_.versionDrvEdit->setCursorPosition(0);
    refreshButtons();

    if (!notOem_) {
        form_.removeFirmwareSection(this);
        if (!driverRefusal_.isEmpty()) setStatus(driverRefusal_);
        return;
    }
    listManager_ = new QNetworkAccessManager(this);
    downloadManager_ = new QNetworkAccessManager(this);
    UpdateServer::prepare(*listManager_);
    UpdateServer::prepare(*downloadManager_);
    connect(listManager_, &QNetworkAccessManager::finished, this, &Update::replyFinishedList);
    connect(downloadManager_, &QNetworkAccessManager::finished, this, &Update::replyFinishedDownload);
    LogSink::create(LogSink::kFacility, LogSink::kPort, true);
    setLogLevelAndPort(6, LogSink::kPort);
    qRegisterMetaType<UpdateTarget>();
    qRegisterMetaType<UpdateReadWorker::TargetRead>();
    handedOver_ = selected;
    discovering_ = true;
    setStatus("Find Targets");
    UpdateReadWorker::Discovery job;
    job.config = DialogFind::fromMainDialog(productTag, filterValue, allowedIds, "configure", interLoopback,
                                            times_.protocol);
    job.interfaceIndex = interfaceIndex;
    job.baseHost = server_.baseHost();
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    discoveryThreads_.start(
        new UpdateReadWorker(std::move(job), stop, times_.protocol), stop, [this](UpdateReadWorker* worker) {
            connect(worker, &UpdateReadWorker::found, this, &Update::addTarget, Qt::QueuedConnection);
            connect(worker, &UpdateReadWorker::discovered, this, &Update::discoveryEnded,
                    Qt::QueuedConnection);
        });
}

// The workers' threads are stopped and waited for by their WorkerThreads: a
// worker in the middle of a transfer must not outlive the dialog that owns it.
// A transfer under way ends at once, not after its last burst.
Update::~Update() {
    transferStop_->store(true);
}

void Update::setStatus(const QString& text) {
    form_.statuslabel->setStatus(text);
}

// Each button is enabled only while its action can run.
void Update::refreshButtons() {
    const bool firmware = firmwareBusy();
    const bool anything = busy();
    form_.closeButton->setEnabled(!workerRunning_);
    form_.targetList->setEnabled(!anything);
    form_.FwList->setEnabled(!firmware);
    form_.checkButton->setEnabled(!anything && targetReady_ && targetRefusal_.isEmpty() && !checkHeld_);
    form_.updateButton->setEnabled(!anything && firmwareReady_ && !firmwareFiles_.empty() &&
                                   drvDownloadReply_.isNull());
    form_.checkDrvButton->setEnabled(driverUsable() && !driverBusy());
    form_.updateDrvButton->setEnabled(driverInstallable() && !driverBusy() && !firmware);
}

bool Update::driverUsable() const {
    return !driverBase_.empty() && driverRefusal_.isEmpty();
}

bool Update::driverInstallable() const {
    return !driverFile_.empty() && driverFile_.name != form_.versionDrvEdit->text() &&
           !installerFileName(driverFile_.file).isEmpty();
}

bool Update::firmwareBusy() const {
    return !downloadReply_.isNull() || workerRunning_;
}

bool Update::busy() const {
    return !listReply_.isNull() || firmwareBusy();
}

// ---- targets ----

// A row takes its place in the discovery's order, whenever its reads end.
// The main dialog's target is chosen when it comes, the first row until then,
// unless the user chose a row or a check runs.
void Update::addTarget(const UpdateTarget& found) {
    UpdateTarget entry = found;
    for (UpdateTarget& earlier : targets_) {
        if (TargetMatch::sameAddress(earlier.address, entry.address)) {
            earlier.addressShared = entry.addressShared = true;
        } else if (!entry.addressShared && earlier.name == entry.name) {
            earlier.nameShared = entry.nameShared = true;
        }
    }
    const auto at = std::find_if(targets_.begin(), targets_.end(),
                                 [&](const UpdateTarget& t) { return t.order > entry.order; });
    const int row = static_cast<int>(at - targets_.begin());
    targets_.insert(at, std::move(entry));
    if (selectedRow_ >= row) ++selectedRow_;
    if (readRow_ >= row) ++readRow_;
    {
        const QSignalBlocker blocker(form_.targetList);
        form_.targetList->insertItem(row, QString());
        refreshRowTexts();
    }
    const int current = form_.targetList->currentIndex();
    const auto handedOver = [this](int k) {
        return k >= 0 &&
               TargetMatch::sameTarget(targets_[static_cast<size_t>(k)].address, handedOver_.address);
    };
    if (userChose_ || busy()) return;
    // Until the main dialog's target comes, the first row in the discovery's order.
    if (targets_.size() == 1 || (!handedOver(current) && (handedOver(row) || row < current))) {
        {
            const QSignalBlocker blocker(form_.targetList);
            form_.targetList->setCurrentIndex(row);
        }
        on_targetList_currentIndexChanged(row);
        userChose_ = false;
    }
}

void Update::refreshRowTexts() {
    for (size_t row = 0; row < targets_.size(); ++row) {
        const UpdateTarget& t = targets_[row];
        std::string text = t.name;
        if (t.nameShared || t.addressShared) {
            text += " [";
            if (t.nameShared) text += t.address.toText();
            if (t.nameShared && t.addressShared) text += "%";
            if (t.addressShared) text += std::to_string(t.address.scope());
            text += "]";
        }
        form_.targetList->setItemText(static_cast<int>(row), QString::fromStdString(text));
    }
}

void Update::discoveryEnded(const QString& note) {
    discovering_ = false;
    discoveryNote_ = note;
    if (targets_.empty() || firstStatusShown_) {
        if (targets_.empty()) setStatus("Status");
        firstStatus();
    }
    refreshButtons();
}

// What keeps a check from running stays on the status line at the start,
// after the target's version; a target that could not be read says so. What
// the discovery's bounds left out follows in brackets.
void Update::firstStatus() {
    firstStatusShown_ = true;
    if (discovering_) return;
    if ((targets_.empty() || targetReady_) && targetRefusal_.isEmpty() && !driverRefusal_.isEmpty())
        setStatus(driverRefusal_);
    if (!discoveryNote_.isEmpty()) {
        setStatus(form_.statuslabel->text().isEmpty()
                      ? discoveryNote_
                      : form_.statuslabel->text() + " (" + discoveryNote_ + ")");
        discoveryNote_.clear();
    }
}

void Update::on_targetList_currentIndexChanged(int index) {
    userChose_ = true;
    // The list stays on the target whose lists or firmware are on their way.
    if (busy()) {
        if (index != selectedRow_) {
            const QSignalBlocker blocker(form_.targetList);
            form_.targetList->setCurrentIndex(selectedRow_);
        }
        return;
    }
    // Nothing of the target before stays: its version, its files, what held
    // its check. The check comes back once this target's version was read.
    selected_ = UpdateTarget();
    chosen_ = UpdateFile();
    firmwareFiles_.clear();
    form_.FwList->clear();
    form_.versionEdit->clear();
    firmwareReady_ = false;
    checkHeld_ = false;
    targetReady_ = false;
    targetRefusal_.clear();
    readTarget(index);
    refreshButtons();
}

void Update::readTarget(int index) {
    ++readGeneration_;
    readThreads_.stop();
    targetReading_ = false;
    readRow_ = -1;
    if (index < 0 || static_cast<size_t>(index) >= targets_.size()) return;
    readRow_ = index;
    targetReading_ = true;
    setStatus("Get Target Version");
    const uint64_t generation = readGeneration_;
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    auto* worker = new UpdateReadWorker(targets_[static_cast<size_t>(index)], stop, times_.protocol);
    readThreads_.start(worker, stop, [this, generation](UpdateReadWorker* w) {
        connect(
            w, &UpdateReadWorker::read, this,
            [this, generation](const UpdateReadWorker::TargetRead& result) { showRead(generation, result); },
            Qt::QueuedConnection);
    });
}

void Update::showRead(uint64_t generation, const UpdateReadWorker::TargetRead& result) {
    if (generation != readGeneration_ || readRow_ < 0 || static_cast<size_t>(readRow_) >= targets_.size())
        return;
    targetReading_ = false;
    UpdateTarget& row = targets_[static_cast<size_t>(readRow_)];
    row.address = result.address;
    const bool first = !firstStatusShown_;
    if (!result.error.isEmpty()) {
        setStatus(result.error);
    } else {
        row.query = result.query;
        row.version = result.version;
        row.slotRead = result.slotRead;
        row.slot = result.slot;
        targetReady_ = true;
        targetRefusal_ =
            QString::fromStdString(server_.refusal(row.onConfiguredServer, isHttps(firstBase(row))));
        if (result.version.empty()) {
            setStatus("Error Get Target Version");
        } else {
            form_.versionEdit->setText(QString::fromStdString(result.version));
            form_.versionEdit->setCursorPosition(0);
            const QString cutNote = result.queryCut ? QStringLiteral(" (target info cut)") : QString();
            if (targetRefusal_.isEmpty())
                setStatus("Complete Get Target Version" + cutNote);
            else
                setStatus(targetRefusal_ + cutNote);
        }
    }
    if (first) firstStatus();
    refreshButtons();
}

// The base of the first list of a check: staging, preview or stable.
const std::string& Update::firstBase(const UpdateTarget& target) const {
    if (staging_) return target.stagingBase;
    if (preview_) return target.previewBase;
    return target.base;
}

// ---- replies ----

bool Update::takeReply(QNetworkReply* reply, QPointer<QNetworkReply>& current, bool progress) {
    reply->deleteLater();
    if (reply != current) return false;
    if (QNetworkReply* next = server_.follow(reply)) {
        current = next;
        if (progress) connect(next, &QNetworkReply::downloadProgress, this, &Update::downloadProgress);
        return false;
    }
    current = nullptr;
    return true;
}

void Update::downloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
    setStatus(progressTitle_ + QLatin1Char(' ') + progressAmount(bytesReceived, bytesTotal));
}

QString Update::progressAmount(qint64 received, qint64 total) {
    const qint64 larger = std::max(received, total);
    const qint64 unit = larger >= kMegabyte ? kMegabyte : larger >= kKilobyte ? kKilobyte : 1;
    const QLatin1String name = unit == kMegabyte   ? QLatin1String("MB")
                               : unit == kKilobyte ? QLatin1String("KB")
                                                   : QLatin1String("B");
    // A reply without a length gives a total below 0: the amount alone.
    if (total < 0) return QString::number(received / unit) + name;
    return QString::number(received / unit) + QLatin1Char('/') + QString::number(total / unit) + name;
}

// ---- firmware lists ----

const std::string& Update::channelBase(int channel) const {
    if (channel == UpdateList::kStaging) return selected_.stagingBase;
    if (channel == UpdateList::kPreview) return selected_.previewBase;
    return selected_.base;
}

void Update::on_checkButton_clicked() {
    if (busy() || !form_.checkButton->isEnabled()) return;
    const int row = form_.targetList->currentIndex();
    if (row < 0 || static_cast<size_t>(row) >= targets_.size()) return;
    setStatus("Start Download Update List");
    selectedRow_ = row;
    selected_ = targets_[static_cast<size_t>(row)];
    if (selected_.stagingBase.find("/usb/") != std::string::npos)
        targetKind_ = UpdateList::kUsbTarget;
    else if (selected_.model == "Tarvel")
        targetKind_ = UpdateList::kTarvelTarget;
    else
        targetKind_ = UpdateList::kPlainTarget;
    firmwareFiles_.clear();
    form_.FwList->clear();
    requestList(staging_ ? UpdateList::kStaging : preview_ ? UpdateList::kPreview : UpdateList::kStable);
}

void Update::requestList(int channel) {
    listChannel_ = channel;
    const std::string& base = channelBase(channel);
    const std::string refused = server_.refusal(selected_.onConfiguredServer, isHttps(base));
    if (!refused.empty()) {
        setStatus(QString::fromStdString(refused));
        endListChain();
        return;
    }
    listReply_ = server_.get(*listManager_, address(base + kListName + "?" + selected_.query), kListLimit);
    refreshButtons();
}

void Update::endListChain() {
    refreshButtons();
}

void Update::replyFinishedList(QNetworkReply* reply) {
    if (!takeReply(reply, listReply_, false)) return;
    const int error = UpdateServer::errorCode(reply);
    if (error != 0) {
        setStatus(QStringLiteral("Error Download Update List %1").arg(error));
        endListChain();
        return;
    }
    setStatus("Complete Download Update List");
    const QByteArray body = reply->readAll();
    const UpdateList::Firmware list =
        UpdateList::parseFirmware(view(body), listChannel_, targetKind_, selected_.model);
    const std::string& base = channelBase(listChannel_);
    for (const UpdateList::Line& line : list.files) {
        UpdateFile file;
        file.name = QString::fromStdString(line.name);
        file.crc = line.crc;
        file.file = line.file;
        file.address = base + UpdateBase::percentEncode(line.file, true);
        file.query = selected_.query;
        firmwareFiles_.push_back(file);
        form_.FwList->addItem(file.name);
    }
    if (list.error) {
        // The server's word ends the chain; check stays off until the target changes.
        setStatus(QStringLiteral("Error Download Update List ") + QString::fromStdString(list.errorText));
        checkHeld_ = true;
        endListChain();
        return;
    }
    if (listChannel_ != UpdateList::kStable) {
        setStatus("Start Download Update List");
        selected_ = targets_[static_cast<size_t>(selectedRow_)];
        requestList(listChannel_ - 1);
        return;
    }
    firmwareReady_ = true;
    endListChain();
}

// ---- firmware download ----

void Update::on_updateButton_clicked() {
    const int row = form_.FwList->currentIndex();
    if (row < 0 || static_cast<size_t>(row) >= firmwareFiles_.size()) return;
    if (firmwareBusy() || drvDownloadReply_) return;
    compressedAttempt_ = true;
    chosen_ = firmwareFiles_[static_cast<size_t>(row)];
    requestFirmware();
}

// The compressed copy first; the plain one only after that failed. Both are
// the file that was chosen, whatever form_.FwList shows meanwhile.
void Update::requestFirmware() {
    const uint64_t limit = server_.settings().firmwareLimit;
    // A compressed body may be a little larger than an incompressible image.
    const uint64_t bodyLimit = compressedAttempt_ ? limit + (limit >> 7) + 4096 : limit;
    const std::string text = chosen_.address + (compressedAttempt_ ? ".zst" : "") + "?" + chosen_.query;
    downloadReply_ = server_.get(*downloadManager_, address(text),
                                 static_cast<qint64>(std::min<uint64_t>(bodyLimit, INT64_MAX)));
    refreshButtons();
    progressTitle_ = QStringLiteral("FW Download");
    setStatus("Start FW Download");
    connect(downloadReply_, &QNetworkReply::downloadProgress, this, &Update::downloadProgress);
}

void Update::replyFinishedDownload(QNetworkReply* reply) {
    if (!takeReply(reply, downloadReply_, true)) return;
    const int error = UpdateServer::errorCode(reply);
    if (error != 0 && compressedAttempt_) {
        compressedAttempt_ = false;
        requestFirmware();
        return;
    }
    if (error != 0) {
        firmwareFailed(QStringLiteral("Error FW Download %1").arg(error));
        return;
    }
    const QByteArray body = reply->readAll();
    QByteArray image;
    if (!checkImage(body, image)) return;
    if (crcOf(image) != chosen_.crc) {
        firmwareFailed("Error FW CRC");
        return;
    }
    setStatus("Complete Fw Download");
    startWorker(image);
}

// A compressed body is one zstd frame whose recorded size fits the target's
// slot 0 and the configured limit; nothing is allocated for it before that
// is known.
bool Update::checkImage(const QByteArray& body, QByteArray& image) {
    if (!compressedAttempt_) {
        image = body;
        return true;
    }
    // The slot's size came with the target's read.
    if (!selected_.slotRead) {
        firmwareFailed("Error FW Slot");
        return false;
    }
    const uint64_t limit = std::min(server_.settings().firmwareLimit, selected_.slot);
    uint64_t size = 0;
    UpdateImage::Result result =
        UpdateImage::check(body.constData(), static_cast<size_t>(body.size()), limit, size);
    if (result == UpdateImage::Result::TooLarge) {
        firmwareFailed("Error FW Size");
        return false;
    }
    if (result != UpdateImage::Result::Ok) {
        firmwareFailed("Error FW Format");
        return false;
    }
    image = QByteArray(static_cast<qsizetype>(size), Qt::Uninitialized);
    result = UpdateImage::decompress(body.constData(), static_cast<size_t>(body.size()), image.data(), size);
    if (result != UpdateImage::Result::Ok) {
        image.clear();
        firmwareFailed("Error FW Decompress");
        return false;
    }
    return true;
}

void Update::firmwareFailed(const char* status) {
    firmwareFailed(QString::fromLatin1(status));
}

// The pop-up waits until the reply's own handlers have run: a reply that
// ended in error is aborted and released only once its finished signal
// returns, and while a modal box held that signal open, the network layer
// sent the request again each time the server dropped the connection.
void Update::firmwareFailed(const QString& status) {
    setStatus(status);
    checkHeld_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (isVisible()) showPlain(this, QStringLiteral("Error"));
            endFirmware();
        },
        Qt::QueuedConnection);
}

// The firmware section is free again (check comes back with the next target change).
void Update::endFirmware() {
    refreshButtons();
}

void Update::startWorker(const QByteArray& image) {
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    workerRunning_ = true;
    refreshButtons();
    // The image's name as the list gives it, without its channel's prefix.
    const QString name = chosen_.name.mid(chosen_.name.lastIndexOf(QLatin1Char(':')) + 1);
    QUORVEL::FindConfig client = DialogFind::forAction(times_.protocol);
    client.transfer = times_.transfer;
    auto* worker = new UpdateWorker(selected_.address, selected_.serial, image, stop, client, times_.update,
                                    times_.restart);
    worker->setVersions(selected_.version, name.toStdString());
    transferring_ = false;
    closeWhenEnded_ = false;
    transferStop_ = WorkerThreads::newStop();
    worker->setTransferStop(transferStop_);
    firmwareThreads_.start(worker, stop, [this](UpdateWorker* w) {
        connect(w, &UpdateWorker::message, this, &Update::update_message, Qt::QueuedConnection);
        connect(
            w, &UpdateWorker::transferring, this, [this](bool running) { transferring_ = running; },
            Qt::QueuedConnection);
        connect(w, &UpdateWorker::processEnd, this, &Update::firmwareEnded, Qt::QueuedConnection);
    });
}

void Update::firmwareEnded() {
    transferring_ = false;
    if (!closeWhenEnded_) return;
    // Stopped by a close: no pop-up came, and the dialog goes as asked.
    workerRunning_ = false;
    closeWhenEnded_ = false;
    close();
}

bool Update::closeRefusedWhileWorking() {
    if (!workerRunning_) return false;
    // The transfer ends where it is; a target that already writes the image
    // or restarts is waited for, and the dialog closes then.
    if (!closeWhenEnded_) {
        closeWhenEnded_ = true;
        transferStop_->store(true);
        if (transferring_) setStatus(QStringLiteral("Stopping FW Transfer"));
    }
    return true;
}

// Every worker path ends with a pop-up; the worker is done once it shows.
void Update::update_message(const QString& status, const QString& popup) {
    setStatus(status);
    if (popup.isEmpty()) return;
    workerRunning_ = false;
    // The pop-up may hold the target's version: plain text.
    showPlain(this, popup);
    on_targetList_currentIndexChanged(form_.targetList->currentIndex());
}

void Update::on_closeButton_clicked() {
    close();
}

// Closing cancels what is on its way; the worker holds the dialog open until
// it ends: a transfer under way is stopped first, a target that writes the
// image or restarts is waited for (each of those waits is bounded).
void Update::reject() {
    if (closeRefusedWhileWorking()) return;
    cancelRequests();
    QDialog::reject();
}

void Update::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    DialogKeyboard::takeOnShow(this, form_.closeButton);
}

void Update::closeEvent(QCloseEvent* event) {
    if (closeRefusedWhileWorking()) {
        event->ignore();
        return;
    }
    cancelRequests();
    QDialog::closeEvent(event);
}

// Each request in flight is forgotten first, so that its finished signal,
// which the abort sends at once, is dropped as an old reply: no follow-up
// request, no pop-up, no installer stored. What it received goes with it.
void Update::cancelRequests() {
    for (QPointer<QNetworkReply>* current :
         {&listReply_, &downloadReply_, &drvListReply_, &drvDownloadReply_}) {
        QNetworkReply* reply = current->data();
        *current = nullptr;
        if (reply == nullptr) continue;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    refreshButtons();
}

// ---- driver ----

const std::string& Update::driverChannelBase() const {
    if (driverChannel_ == UpdateList::kStaging) return driverStagingBase_;
    if (driverChannel_ == UpdateList::kPreview) return driverPreviewBase_;
    return driverBase_;
}

void Update::on_checkDrvButton_clicked() {
    // Not while a driver list or installer is on its way: the installer is
    // checked against the entry this list replaces.
    if (driverBusy() || !driverUsable()) return;
    setStatus("Start Drv Download Update List");
    driverChannel_ = staging_ ? UpdateList::kStaging : preview_ ? UpdateList::kPreview : UpdateList::kStable;
    const std::string& base = driverChannelBase();
    const std::string refused = server_.refusal(false, isHttps(base));
    if (!refused.empty()) {
        setStatus(QString::fromStdString(refused));
        return;
    }
    driverFile_ = UpdateFile();
    form_.DrvEdit->clear();
    drvListReply_ = server_.get(*drvListManager_, address(base + kListName), kListLimit);
    refreshButtons();
}

void Update::replyFinishedDrvList(QNetworkReply* reply) {
    if (!takeReply(reply, drvListReply_, false)) return;
    const int error = UpdateServer::errorCode(reply);
    if (error != 0) {
        setStatus(QStringLiteral("Error Drv Download Update List %1").arg(error));
        refreshButtons();
        return;
    }
    setStatus("Complete Drv Download Update List");
    UpdateList::Line line;
    if (UpdateList::firstDriverLine(view(reply->readAll()), line)) {
        const std::string& base = driverChannelBase();
        driverFile_.name = QString::fromStdString(line.name);
        driverFile_.crc = line.crc;
        driverFile_.file = line.file;
        driverFile_.address = base + UpdateBase::percentEncode(line.file, true);
        form_.DrvEdit->setText(driverFile_.name);
        form_.DrvEdit->setCursorPosition(0);
        // An installer is stored only under a plain file name: update stays off.
        if (installerFileName(driverFile_.file).isEmpty()) setStatus("Error Drv File Name");
    }
    refreshButtons();
}

void Update::on_updateDrvButton_clicked() {
    if (!driverInstallable()) return;
    // The installer closes both dialogs: not while a firmware update runs.
    if (firmwareBusy() || driverBusy()) return;
    progressTitle_ = QStringLiteral("Drv Download");
    setStatus("Start Drv Download");
    drvDownloadReply_ = server_.get(*drvDownloadManager_, address(driverFile_.address), kInstallerLimit);
    refreshButtons();
    connect(drvDownloadReply_, &QNetworkReply::downloadProgress, this, &Update::downloadProgress);
}

void Update::replyFinishedDrvDownload(QNetworkReply* reply) {
    if (!takeReply(reply, drvDownloadReply_, true)) return;
    const int error = UpdateServer::errorCode(reply);
    if (error != 0) {
        setStatus(QStringLiteral("Error Drv Download %1").arg(error));
    } else {
        setStatus("Complete Drv Download");
        const QByteArray body = reply->readAll();
        if (crcOf(body) == driverFile_.crc)
            installDriver(body, reply->url());
        else
            setStatus("Error Drv CRC");
    }
    refreshButtons();
}

// The installer is stored under its plain name in the download folder and
// started only when it came over HTTPS with the listed CRC. It is written and
// started only where no other user can change or replace it in between: the
// download folder when it is the user's alone, else a folder made in it for
// the user alone when others cannot move what is the user's there (a sticky
// folder); a folder that others can change is refused. A file that cannot be
// written, or an installer that does not start, leaves nothing behind; the
// status line names the file or folder and why.
void Update::installDriver(const QByteArray& body, const QUrl& from) {
    if (from.scheme() != QLatin1String("https")) {
        setStatus("Error Drv HTTPS");
        return;
    }
    const QString name = installerFileName(driverFile_.file);
    if (name.isEmpty()) {
        setStatus("Error Drv File Name");
        return;
    }
    const std::string downloads = platform::downloadFolder();
    if (downloads.empty()) {
        setStatus("Error Drv Write");
        return;
    }
    InstallerFolders::clearEnded(QString::fromStdString(downloads), QString::fromLatin1(kInstallerFolder));
    const platform::PrivateFolder folder = platform::privateFolderIn(downloads, kInstallerFolder);
    if (folder.path.empty()) {
        setStatus(QStringLiteral("Error Drv Write (%1)").arg(QString::fromStdString(folder.problem)));
        return;
    }
    auto removeFolder = [&folder] {
        if (folder.made) QDir().rmdir(QString::fromStdString(folder.path));
    };
    const QString path = QDir(QString::fromStdString(folder.path)).filePath(name);
    // Written beside its name and renamed over it: a link planted under that
    // name is replaced, never followed, and the path started is the file written.
    std::string why;
    if (!platform::replaceFileContents(path.toStdString(), body.constData(), static_cast<size_t>(body.size()),
                                       &why)) {
        removeFolder();
        setStatus(QStringLiteral("Error Drv Write (%1: %2)").arg(path, QString::fromStdString(why)));
        return;
    }
    qint64 process = 0;
    if (!startInstaller(path, process)) {
        QFile::remove(path);
        removeFolder();
        setStatus("Error Drv Start");
        return;
    }
    // The installer may read its file for as long as it runs: its folder
    // stays until a later open finds the process ended.
    if (folder.made && !InstallerFolders::noteStarted(QString::fromStdString(folder.path), process))
        qCDebug(lcConfigura).noquote()
            << "installer folder kept, no note written:" << QString::fromStdString(folder.path);
    closeMainDialog_ = true;
    close();
}

bool Update::startInstaller(const QString& path, qint64& process) {
    const QString command = QString::fromStdString(server_.settings().installer);
    QString program;
    if (command.contains(QLatin1Char('/'))) {
        const QFileInfo info(command);
        if (info.isFile() && info.isExecutable()) program = info.absoluteFilePath();
    } else if (!command.isEmpty()) {
        program = QStandardPaths::findExecutable(command);
    }
    if (program.isEmpty()) return false;
    qCDebug(lcConfigura).noquote() << "start" << program << "/i" << path;
    return QProcess::startDetached(program, {QStringLiteral("/i"), QDir::toNativeSeparators(path)}, QString(),
                                   &process);
}

QString Update::installerFileName(const std::string& file) {
    const QString name = QString::fromStdString(file);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return QString();
    // Folders, and what Windows does not take in a name: ":" names a stream
    // of a file, the rest are wildcards, redirections and quotes.
    static const QString kRefused = QStringLiteral("/\\:*?\"<>|");
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control ||
            kRefused.contains(c))
            return QString();
    // Windows drops a trailing dot or blank: the file written would not be the one named.
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) return QString();
    if (windowsDevice(name)) return QString();
    return name;
}

// A device name of Windows, whatever extension follows it (and blanks before
// that): CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM and LPT with a digit or a
// superscript 1, 2 or 3.
bool Update::windowsDevice(const QString& name) {
    QString base = name.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (base == QLatin1String(device)) return true;
    if (base.size() != 4 || !(base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))))
        return false;
    const char16_t last = base[3].unicode();
    return (last >= u'0' && last <= u'9') || last == u'\u00B9' || last == u'\u00B2' || last == u'\u00B3';
}
