// The main dialog's discovery: the extra addresses, the discovery client's
// configuration and the target list.

#include "hostconfig/HostConfig.h"
#include "hostconfig/HostConfigFindWorker.h"

#include "common/DialogFind.h"
#include "common/OutsideText.h"
#include "common/ProgramLog.h"
#include "common/TargetMatch.h"

#include "target/Status.h"
#include "target/TargetConfig.h"
#include "update/Update.h"
#include "update/UpdateSettings.h"

#include "quorvel/find/Find.h"
#include "quorvel/find/FindConfig.h"

#include "vorpa/PathUtil.h"

#include <QComboBox>
#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QThread>

#include <algorithm>

TargetEntry HostConfig::selectedTarget() const {
    if (!form_) return {};
    const int row = form_->targetList->currentIndex();
    if (row < 0 || static_cast<size_t>(row) >= targetRows_.size()) return {};
    return targetRows_[static_cast<size_t>(row)];
}

int32_t HostConfig::selectedInterfaceIndex() const {
    if (!form_) return 0;
    const int row = form_->interfaceList->currentIndex();
    if (row < 0 || static_cast<size_t>(row) >= interfaceIndexes_.size()) return 0;
    return interfaceIndexes_[static_cast<size_t>(row)];
}

// Each piece of findIPEdit is parsed into an address of its own; pieces that
// do not parse are dropped (and named in the status line). The driver queries
// these addresses; this dialog's discovery does not.
std::vector<std::string> HostConfig::normaliseFindIP() {
    QStringList kept;
    std::vector<std::string> dropped;
    const QStringList pieces = form_->findIPEdit->text().split(QLatin1Char(';'));
    for (const QString& piece : pieces) {
        if (piece.isEmpty()) continue;
        VORPA::IPAddress address;
        if (address.parseV6(piece.toStdString()))
            kept << QString::fromStdString(address.toText());
        else
            dropped.push_back(piece.toStdString());
    }
    form_->findIPEdit->setText(kept.join(QLatin1Char(';')));
    return dropped;
}

// A line of its own at the dialog's foot, right-aligned on the row of the
// preview mark, which keeps the left end.
void HostConfig::showStatus(const std::string& text) {
    if (statusLabel_ == nullptr) {
        statusLabel_ = new QLabel(this);
        statusLabel_->setObjectName(QStringLiteral("statusLabel"));
        statusLabel_->setTextFormat(Qt::PlainText);
        statusLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    const QLabel* mark = form_->preLabel;
    statusLabel_->setGeometry(mark->x(), mark->y(), width() - 2 * mark->x(), mark->height());
    statusLabel_->setText(QString::fromStdString(text));
    statusLabel_->raise();
    statusLabel_->show();
}

// A new search: the list back to "AUTO", the extra addresses normalised, the
// worker started on the selected interface. A search that still runs is
// stopped; what it reports later is dropped by its generation.
void HostConfig::findTargets() {
    stopSearch();
    const uint64_t generation = ++searchGeneration_;
    foundSinks_.clear();
    fillTargetRows(false);
    droppedFindIP_ = normaliseFindIP();

    const QUORVEL::FindConfig config = DialogFind::fromMainDialog(
        driver_.productTag, driver_.findValue, driver_.productIds, "configure", interLoopback_, times_);

    searching_ = true;
    showStatus("searching");
    qCDebug(lcConfigura) << "find start";
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    searches_.start(
        new HostConfigFindWorker(config, static_cast<uint16_t>(selectedInterfaceIndex()), stop,
                                 savedTarget_.address),
        stop, [this, generation](HostConfigFindWorker* worker) {
            connect(
                worker, &HostConfigFindWorker::sinksFound, this,
                [this, generation](const QUORVEL::TargetMap& sinks) { showSinks(generation, sinks); },
                Qt::QueuedConnection);
            connect(
                worker, &HostConfigFindWorker::searchEnd, this,
                [this, generation](const QStringList& notes) { endSearch(generation, notes); },
                Qt::QueuedConnection);
        });
}

void HostConfig::stopSearch() {
    searches_.stop();
    searching_ = false;
}

void HostConfig::showSinks(uint64_t generation, const QUORVEL::TargetMap& sinks) {
    if (generation != searchGeneration_ || !searching_) return;
    for (const auto& [address, info] : sinks)
        foundSinks_[address] = info;
    fillTargetRows(false);
}

// The status line says what was dropped, found and cut. After the first
// search, a settings mismatch or a configured target that was not found is
// put to the user; a declined box ends the dialog.
void HostConfig::endSearch(uint64_t generation, const QStringList& notes) {
    if (generation != searchGeneration_ || !searching_) return;
    searching_ = false;
    const bool found = fillTargetRows(true);
    std::string status;
    if (!droppedFindIP_.empty()) {
        status = "Find IP: not an address:";
        for (const std::string& piece : droppedFindIP_)
            status += " " + piece;
    }
    if (foundSinks_.empty()) status += std::string(status.empty() ? "" : "; ") + "no target found";
    for (const QString& note : notes)
        status += std::string(status.empty() ? "" : "; ") + note.toStdString();
    showStatus(status);
    std::string message;
    if (!started_) {
        showPickedInterface();
        message = startMismatch_ + (found ? "" : "NotFoundTarget");
    }
    // One line: the rows, the status line and the box that follows when there is one.
    QStringList shown;
    for (int row = 0; row < form_->targetList->count(); ++row)
        shown << form_->targetList->itemText(row);
    qCDebug(lcConfigura).noquote() << "find end :" << shown.join(QStringLiteral(" | "))
                                   << "; status:" << QString::fromStdString(status)
                                   << QString::fromStdString(
                                          message.empty() ? "" : "; reset config(" + message + ")");
    if (started_) return;
    if (!message.empty()) askMismatch(message);
    started_ = true;
    if (!ready_) close();
}

bool HostConfig::fillTargetRows(bool final) {
    QComboBox* list = form_->targetList;
    // Every target but the local host first, then those on the loopback address.
    std::vector<TargetEntry> entries;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [address, info] : foundSinks_) {
            if (address.isLoopback() != (pass == 1)) continue;
            TargetEntry entry;
            entry.address = address;
            entry.sinkNumber = info.sinkNumber;
            entry.name = info.targetName;
            if (QUORVEL::Find::hasOtherPort(foundSinks_, address))
                entry.name += ":" + std::to_string(info.sinkNumber);
            if (!info.registrationText.empty()) entry.name += "(" + info.registrationText + ")";
            for (TargetEntry& earlier : entries) {
                if (earlier.name == entry.name) {
                    earlier.addressShown = true;
                    entry.addressShown = true;
                }
            }
            entries.push_back(entry);
        }
    }
    int match = -1;
    {
        // Rebuilt with its signals held: the first row would otherwise replace
        // the saved target before it is looked for.
        const QSignalBlocker blocker(list);
        list->clear();
        targetRows_.clear();
        list->addItem(QStringLiteral("AUTO"));
        targetRows_.emplace_back();
        targetRows_.insert(targetRows_.end(), entries.begin(), entries.end());
        // One address on several interfaces is several devices: their rows show
        // the address with its interface, as alike as their names may be.
        for (size_t row = 1; row < targetRows_.size(); ++row) {
            TargetEntry& entry = targetRows_[row];
            const bool interfaceShown = onSeveralInterfaces(entry);
            if (interfaceShown) entry.addressShown = true;
            std::string text = entry.name;
            if (entry.addressShown)
                text +=
                    " [" + (interfaceShown ? entry.address.toTextWithScope() : entry.address.toText()) + "]";
            OutsideText::addRow(list, QString::fromStdString(text));
        }
        // The settings file keeps the target without its interface: of the
        // devices at its address, the one behind the interface the file
        // names (the one the driver searches) is taken first.
        const uint32_t scope = savedTarget_.address.scope() != 0
                                   ? savedTarget_.address.scope()
                                   : static_cast<uint32_t>(selectedInterfaceIndex());
        int onInterface = -1;
        for (size_t row = 0; row < targetRows_.size(); ++row) {
            if (!targetRows_[row].sameTarget(savedTarget_)) continue;
            match = static_cast<int>(row);
            if (scope != 0 && targetRows_[row].address.scope() == scope) onInterface = match;
        }
        if (onInterface >= 0) match = onInterface;
        list->setCurrentIndex(std::max(match, 0));
    }
    // Once the search ended, the saved target takes the matched row's current
    // address and port; before, a twin found later may still be the better match.
    if (final && match > 0) savedTarget_ = targetRows_[static_cast<size_t>(match)];
    return savedTarget_.isZero() || match >= 0;
}

// The file names the interface of a device whose address is on several
// interfaces only so that the driver searches that device's own (see
// saveSettings): the user's pick was every interface, and the box says so
// again. The rows stay; the next search takes every interface.
void HostConfig::showPickedInterface() {
    const TargetEntry target = selectedTarget();
    if (target.isZero() || !onSeveralInterfaces(target)) return;
    if (selectedInterfaceIndex() != static_cast<int32_t>(target.address.scope())) return;
    const QSignalBlocker blocker(form_->interfaceList);
    form_->interfaceList->setCurrentIndex(0);
}

bool HostConfig::onSeveralInterfaces(const TargetEntry& entry) const {
    return !entry.isZero() &&
           std::any_of(targetRows_.begin(), targetRows_.end(), [&](const TargetEntry& other) {
               return TargetMatch::sameAddress(other.address, entry.address) &&
                      other.address.scope() != entry.address.scope();
           });
}

void HostConfig::on_findButton_clicked() {
    findTargets();
}

// Discovery during construction runs once, after the settings are loaded; the
// list's filling and the selection of the stored interface do not start one.
void HostConfig::on_interfaceList_currentIndexChanged(int index) {
    if (constructing_) return;
    if (index >= 0 && index < form_->interfaceList->count()) findTargets();
}

void HostConfig::on_targetList_currentIndexChanged(int index) {
    if (index >= 0 && static_cast<size_t>(index) < targetRows_.size())
        savedTarget_ = targetRows_[static_cast<size_t>(index)];
}

// Status and TargetConfig get the selected row's target, as Update does: the
// saved target may name one that was not found (the list then shows "AUTO").
void HostConfig::on_tstatusButton_clicked() {
    Status dialog(driver_.productTag, driver_.findValue, driver_.productIds, selectedTarget(),
                  selectedInterfaceIndex(), interLoopback_, form_->interfaceList->currentText(), this,
                  times_);
    dialog.exec();
}

void HostConfig::on_tconfigButton_clicked() {
    TargetConfig dialog(staging_, driver_.productTag, driver_.findValue, driver_.productIds, selectedTarget(),
                        selectedInterfaceIndex(), interLoopback_, form_->interfaceList->currentText(), this,
                        WorkerTimes{}, times_);
    dialog.exec();
}

// The Update dialog gets the selected target and interface, the driver's
// identity, version name and update path, and the update server's settings
// from the program's file beside the settings file. When it started the
// driver installer, this dialog closes too, so that nothing holds the driver.
void HostConfig::on_updateButton_clicked() {
    form_->updateButton->setEnabled(false);
    const UpdateSettings settings = UpdateSettings::load(directoryOf(driver_.settingsPath));
    Update dialog(notOem_, staging_, preview_, driver_.productTag, driver_.findValue, driver_.productIds,
                  selectedTarget(), selectedInterfaceIndex(), interLoopback_,
                  form_->interfaceList->currentText(), versionName_, updatePath_, settings, this,
                  UpdateDialogTimes{.protocol = times_});
    // Modal from its first show (see runDebugMonitor).
    dialog.setModal(true);
    dialog.show();
    dialog.exec();
    form_->updateButton->setEnabled(true);
    if (dialog.closeMainDialog()) close();
}
