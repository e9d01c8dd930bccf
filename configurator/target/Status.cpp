/*
 * Shows the live status of sinks found by a StatusWorker on its own thread: rows arrive through
 * addRow, the chosen row is asked for through selectRequested, and each report comes back as a
 * View that showStatusText turns into the wrapped status label, with fitStatusText growing the
 * dialog to fit. jobs_ counts requests sent to the worker and not yet answered, and the refresh
 * timer sends a tick only when none is outstanding. An IconLoader fetches the output and status
 * icons of the chosen row. Closing, done and the destructor all stop the worker through the shared
 * stop flag.
 */
#include "target/Status.h"
#include "common/ProgramLog.h"

#include "common/DialogFind.h"
#include "common/DialogKeyboard.h"
#include "common/ElidingComboBox.h"
#include "common/IconCanvas.h"
#include "common/OutsideText.h"
#include "common/TargetMatch.h"

#include "quorvel/sync/StreamFormat.h"

#include "vorpa/LogSink.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QFrame>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextStream>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>

namespace {

// Period of the refresh timer; a tick is skipped while an earlier request is unanswered.
constexpr int kRefreshMilliseconds = 5000;
// One press moves the volume by half a dB; showStatusText divides by 100 for display.
constexpr int kVolumeStep = 50; // hundredths of a dB
constexpr int kInterfaceFieldX = 116;
const char* const kSearching = "searching";
constexpr uint32_t kStatusIcon = 0x20004;
constexpr uint32_t kOutputIcon = 0x10004;
// The form's size, and its status text's and frame's heights.
constexpr int kWidth = 391;
constexpr int kHeight = 128;
constexpr int kStatusHeight = 41;
constexpr int kFrameHeight = 51;
// Bottom of the frame at its base height (70 + 51 = 121), the point fitStatusText grows the dialog
// from.
constexpr int kFrameBottom = 70 + kFrameHeight;

} // namespace

Status::Status(uint64_t productTag, uint64_t filterValue, const std::vector<uint64_t>& allowedIds,
               const TargetEntry& target, int32_t interfaceIndex, bool interLoopback,
               const QString& interfaceText, QWidget* parent, const QUORVEL::ProtocolTimes& times)
    : QDialog(parent), stop_(std::make_shared<std::atomic<bool>>(false)),
      icons_(std::make_unique<IconLoader>(times)) {
    // Registered so the queued connections to and from the worker can carry these types across
    // threads.
    qRegisterMetaType<StatusWorker::Row>();
    qRegisterMetaType<StatusWorker::View>();
    qRegisterMetaType<QUORVEL::StatusLinkList>();
    connect(icons_.get(), &IconLoader::iconLoaded, this, &Status::showIcon);
    buildForm(interfaceText);
    LogSink::create(LogSink::kFacility, LogSink::kPort, true);
    setLogLevelAndPort(6, LogSink::kPort);
    // The scenes are in place before the first sink selection draws into them.
    outputScene_ = new QGraphicsScene(this);
    statusScene_ = new QGraphicsScene(this);
    IconCanvas::prepare(outputkView_, outputScene_);
    IconCanvas::prepare(statusView_, statusScene_);
    // Both views stay hidden until a row's icon arrives.
    outputkView_->hide();
    statusView_->hide();

    StatusWorker::Setup setup;
    setup.productTag = productTag;
    setup.filterValue = filterValue;
    setup.allowedIds = allowedIds;
    setup.target = target;
    setup.interfaceIndex = interfaceIndex;
    setup.loopback = interLoopback;
    setup.times = times;
    fitStatusText(kSearching);
    startWorker(std::move(setup));
    // The timer starts last; refreshNow still sends no tick until the first discovery report has
    // come.
    timerId_ = startTimer(kRefreshMilliseconds, Qt::CoarseTimer);
}

Status::~Status() {
    icons_.reset(); // stops the icon fetch and waits for its thread
    // stopWorker may already have run from closeEvent or done; timerId_ is zeroed the first time,
    // so the timer is killed only once.
    stopWorker();
    worker_.waitAll();
}

void Status::startWorker(StatusWorker::Setup setup) {
    // A zero target means the main dialog named none, so addRow may select the first row itself.
    targetNamed_ = !setup.target.isZero();
    worker_.start(new StatusWorker(std::move(setup), stop_), stop_, [this](StatusWorker* w) {
        connect(w, &StatusWorker::rowFound, this, &Status::addRow, Qt::QueuedConnection);
        connect(w, &StatusWorker::discovered, this, &Status::showDiscovered, Qt::QueuedConnection);
        connect(w, &StatusWorker::viewChanged, this, &Status::showView, Qt::QueuedConnection);
        connect(
            w, &StatusWorker::linksChanged, this,
            [this](int row, const QUORVEL::StatusLinkList& links) {
                // Links for a row index outside sinks_ are dropped.
                if (row >= 0 && static_cast<size_t>(row) < sinks_.size())
                    sinks_[static_cast<size_t>(row)].links = links;
            },
            Qt::QueuedConnection);
        // These queued requests run on the worker's thread in the order they are emitted.
        connect(this, &Status::selectRequested, w, &StatusWorker::select, Qt::QueuedConnection);
        connect(this, &Status::tickRequested, w, &StatusWorker::tick, Qt::QueuedConnection);
        connect(this, &Status::volumeRequested, w, &StatusWorker::changeVolume, Qt::QueuedConnection);
        connect(this, &Status::finishRequested, w, &StatusWorker::finish, Qt::QueuedConnection);
    });
}

// The worker ends at its next check between two exchanges; what it has queued
// returns at once. Its thread's loop ends once the work in hand has.
void Status::stopWorker() {
    // The flag is set first, so addRow, refreshNow and the worker's checks see the stop before
    // anything else happens.
    stop_->store(true);
    if (timerId_ != 0) {
        killTimer(timerId_);
        timerId_ = 0;
    }
    worker_.stop();
    emit finishRequested();
}

void Status::closeEvent(QCloseEvent* event) {
    stopWorker();
    QDialog::closeEvent(event);
}

void Status::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    DialogKeyboard::takeOnShow(this, closeButton_);
}

void Status::done(int result) {
    stopWorker();
    QDialog::done(result);
}

void Status::buildForm(const QString& interfaceText) {
    setObjectName("Status");
    setWindowTitle("Status");
    setFixedSize(kWidth, kHeight);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint);

    labelMenu_ = new QLabel("Interface Ethernet", this);
    labelMenu_->setObjectName("label_menu_2");
    labelMenu_->setGeometry(10, 10, 101, 16);
    interfaceEdit_ = new QLineEdit(this);
    interfaceEdit_->setObjectName("interfaceEdit");
    // The field leaves a gap after the label's text, which fills its 101 pixels.
    interfaceEdit_->setGeometry(kInterfaceFieldX, 10, 381 - kInterfaceFieldX, 20);
    interfaceEdit_->setReadOnly(true);
    interfaceEdit_->setText(interfaceText);
    interfaceEdit_->setCursorPosition(0);
    // A long row is elided in the middle: the address and interface at its end tell rows apart.
    sinkList_ = new ElidingComboBox(this);
    sinkList_->setObjectName("sinkList");
    sinkList_->setGeometry(10, 40, 291, 20);
    closeButton_ = new QPushButton("close", this);
    closeButton_->setObjectName("closeButton");
    closeButton_->setGeometry(310, 40, 75, 23);
    infoFrame_ = new QFrame(this);
    infoFrame_->setObjectName("infoFrame");
    infoFrame_->setGeometry(10, 70, 191, kFrameHeight);
    infoFrame_->setFrameShape(QFrame::Box);
    infoFrame_->setFrameShadow(QFrame::Plain);
    infoFrame_->setLineWidth(1);
    statusLable_ = new QLabel("no status", infoFrame_);
    statusLable_->setObjectName("statusLable");
    statusLable_->setGeometry(5, 5, 181, kStatusHeight);
    statusLable_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    OutsideText::plain(statusLable_);
    statusLable_->setWordWrap(true);
    outputkView_ = new QGraphicsView(this);
    outputkView_->setObjectName("outputkView");
    statusView_ = new QGraphicsView(this);
    statusView_->setObjectName("statusView");
    outputkView_->setGeometry(202, 70, 50, 50);
    statusView_->setGeometry(252, 70, 50, 50);
    for (QGraphicsView* view : {outputkView_, statusView_}) {
        view->setFrameShape(QFrame::NoFrame);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setAlignment(Qt::AlignCenter);
    }
    volumeUpButton_ = new QPushButton("Vol UP", this);
    volumeUpButton_->setObjectName("volumeUpButton");
    volumeUpButton_->setGeometry(310, 70, 75, 23);
    // The volume buttons stay disabled until a View says the volume is usable.
    volumeUpButton_->setEnabled(false);
    volumeDownButton_ = new QPushButton("Vol Down", this);
    volumeDownButton_->setObjectName("volumeDownButton");
    volumeDownButton_->setGeometry(310, 100, 75, 23);
    volumeDownButton_->setEnabled(false);
    // Return presses no button: the volume buttons change the target, and a
    // key meant for the list must not press one.
    for (QPushButton* button : {closeButton_, volumeUpButton_, volumeDownButton_})
        button->setAutoDefault(false);
    QMetaObject::connectSlotsByName(this);
}

void Status::addRow(const StatusWorker::Row& row) {
    // After a stop, rows still queued by the worker are ignored.
    if (stop_->load()) return;
    {
        // Rows are added with the list's signals held: the sink selection runs below.
        const QSignalBlocker hold(sinkList_);
        OutsideText::addRow(sinkList_, row.text);
    }
    // sinks_ grows in step with the list, so a list index picks the same sink record.
    sinks_.push_back({row.address, row.links});
    const int index = static_cast<int>(sinks_.size()) - 1;
    // The row the main dialog named, or (when it named none) the first row:
    // no other target is asked anything before the user picks it.
    if (!chosenByHand_ && !configuredShown_ && (row.configured || (index == 0 && !targetNamed_))) {
        configuredShown_ = row.configured;
        {
            const QSignalBlocker hold(sinkList_);
            sinkList_->setCurrentIndex(index);
        }
        // Called directly because the blocker kept the index change from the slot, which would
        // mark the choice as made by hand.
        selectSink(index);
    } else if (sinkList_->currentIndex() != index && !configuredShown_ && !chosenByHand_ && targetNamed_) {
        // Until the named target's row comes no row is current.
        const QSignalBlocker hold(sinkList_);
        // Adding the first item makes a combo current at 0, so the index is reset to -1 while the
        // named row is awaited.
        sinkList_->setCurrentIndex(-1);
    }
}

void Status::showDiscovered(const QString& reason, const QStringList& notes) {
    discovered_ = true;
    noSinkReason_ = reason;
    discoveryNotes_ = notes;
    // The named target did not answer: the rows wait for the user's pick.
    targetMissing_ = targetNamed_ && !configuredShown_ && !chosenByHand_ && !sinks_.empty();
    showStatusText();
}

void Status::showView(const StatusWorker::View& view) {
    // jobs_ is lowered only by replies and never below zero.
    if (view.reply && jobs_ > 0) --jobs_;
    // A report of a row no longer selected is not shown.
    if (view.row != sinkList_->currentIndex()) return;
    view_ = view;
    viewShown_ = true;
    volumeUpButton_->setEnabled(view.volumeUsable);
    volumeDownButton_->setEnabled(view.volumeUsable);
    showStatusText();
}

void Status::on_sinkList_currentIndexChanged(int index) {
    // -1 means no row, which has nothing to select.
    if (index < 0) return;
    // Any pick by hand ends the automatic selection in addRow and clears the missing-target note.
    chosenByHand_ = true;
    targetMissing_ = false;
    selectSink(index);
}

void Status::selectSink(int index) {
    if (index < 0 || static_cast<size_t>(index) >= sinks_.size()) return;
    volumeUpButton_->setEnabled(false);
    volumeDownButton_->setEnabled(false);
    notes_.clear();
    viewShown_ = false;
    // The select request counts as outstanding until its reply View arrives, so no tick is sent
    // meanwhile.
    ++jobs_;
    emit selectRequested(index);
    showStatusText();
    loadIcons(sinks_[static_cast<size_t>(index)]);
}

QStringList Status::viewNotes() const {
    QStringList lines;
    const StatusWorker::View& v = view_;
    const auto count = [](const char* what, uint64_t done, uint64_t all, const char* unit) {
        return QString(what) + " : " + QString::number(done) + " of " + QString::number(all) + " " + unit;
    };
    // statusWhole false means the status list was not fully read; true with fewer read than
    // announced means it was cut, e.g. 3 of 5 gives "Status read : 3 of 5 entries" or "Status cut
    // : 3 of 5 entries".
    if (!v.statusWhole)
        lines << count("Status read", v.statusRead, v.statusAnnounced, "entries");
    else if (v.statusRead < v.statusAnnounced)
        lines << count("Status cut", v.statusRead, v.statusAnnounced, "entries");
    if (!v.tableRead)
        lines << count("Table read", v.tableSize, v.announced, "entries");
    else if (v.announced > v.tableSize)
        lines << count("Table cut", v.tableSize, v.announced, "entries");
    if (v.statusPending) lines << "Status not read yet";
    if (v.volumePendingRead) lines << "Volume not read yet";
    if (v.volumePending) lines << count("Volume set", v.volumeSet, v.volumeEntries, "entries");
    if (v.silent) lines << "Target not answering";
    if (v.answersAgain) lines << "Target answers again";
    return lines;
}

void Status::showStatusText() {
    // Without a sink there is no table to tell of: "searching" while the
    // discovery runs, then "no status" with the reason and what the discovery
    // left out below it.
    if (sinks_.empty()) {
        QStringList lines{discovered_ ? QStringLiteral("no status") : QString(kSearching)};
        if (!noSinkReason_.isEmpty()) lines << noSinkReason_;
        lines << discoveryNotes_;
        fitStatusText(lines.join("\n"));
        // The tooltip carries only the discovery notes, since no reason or table applies here.
        statusLable_->setToolTip(OutsideText::toolTip(discoveryNotes_.join("\n")));
        return;
    }
    if (sinkList_->currentIndex() < 0) {
        // A target was named and its row has not come: nothing is read yet.
        QStringList lines{discovered_ ? QStringLiteral("no status") : QString(kSearching)};
        if (targetMissing_) lines << QStringLiteral("The chosen target did not answer: pick a row");
        lines << discoveryNotes_;
        fitStatusText(lines.join("\n"));
        return;
    }
    // Notes run in this order: discovery, then the View's own, then icon drops collected in
    // notes_.
    const QStringList all = discoveryNotes_ + (viewShown_ ? viewNotes() : QStringList()) + notes_;
    const QString notes = all.isEmpty() ? QString() : all.join("\n") + "\n";
    statusLable_->setToolTip(OutsideText::toolTip(notes));
    if (!viewShown_) {
        fitStatusText(kSearching + (notes.isEmpty() ? QString() : "\n" + notes));
        return;
    }
    // A zero table size shows only "No Connect Status" and the notes, with no play or volume line.
    if (view_.tableSize == 0) {
        fitStatusText("No Connect Status" + (notes.isEmpty() ? QString() : "\n" + notes));
        return;
    }
    QString text;
    QTextStream out(&text);
    if (view_.statusFound) {
        if (view_.playing) {
            // The stream format is read from statusValue; sample formats other than the four
            // listed add no PCM or DSD word.
            const QUORVEL::StreamFormat format(view_.statusValue);
            const uint32_t kind = format.sampleFormat();
            out << "PLAY";
            if (kind == 0x100 || kind == 0x200) out << " PCM";
            if (kind == 0x400 || kind == 0x800) out << " DSD";
            out << " " << format.rate() << "Hz " << format.channels() << "ch";
            if (format.isDirectStream())
                out << "\n"
                    << "Quorvel Direct Stream (QDS)";
        } else {
            out << "STOP";
        }
        out << "\n";
    }
    if (view_.volumeFound)
        out << "VOl : " << view_.volume / 100.0 << "db"
            << "\n";
    out << notes;
    out.flush();
    fitStatusText(text);
}

void Status::fitStatusText(const QString& text) {
    statusLable_->setText(text);
    // heightForWidth gives the wrapped text's height at the label's width; the label never shrinks
    // below its base 41 pixels.
    const int height = std::max(kStatusHeight, statusLable_->heightForWidth(statusLable_->width()));
    statusLable_->resize(statusLable_->width(), height);
    // The frame stays 10 pixels taller than the label (51 - 41), keeping its margin around the
    // text.
    infoFrame_->resize(infoFrame_->width(), height + kFrameHeight - kStatusHeight);
    // The dialog grows by as much as the frame's bottom passes 121: a 61-pixel label makes the
    // frame 71 high with its bottom at 140, and the dialog 140 + 1 + 128 - 121 = 148 high; at the
    // base size this gives 128.
    setFixedSize(kWidth, std::max(kHeight, infoFrame_->geometry().bottom() + 1 + kHeight - kFrameBottom));
}

void Status::changeVolume(int step) {
    // Without a usable volume nothing is counted or sent, so jobs_ is not left raised.
    if (!view_.volumeUsable) return;
    ++jobs_;
    emit volumeRequested(step);
}

void Status::on_volumeUpButton_clicked() {
    changeVolume(kVolumeStep);
}

void Status::on_volumeDownButton_clicked() {
    changeVolume(-kVolumeStep);
}

void Status::on_closeButton_clicked() {
    close();
}

void Status::timerEvent(QTimerEvent* event) {
    // Timer events other than the refresh timer's go to the base class.
    if (event->timerId() != timerId_) {
        QDialog::timerEvent(event);
        return;
    }
    refreshNow();
}

bool Status::refreshNow() {
    // A tick comes only after the work before it was reported: ticks never pile up.
    if (!discovered_ || jobs_ > 0 || stop_->load()) return false;
    ++jobs_;
    emit tickRequested();
    // The return value tells whether a tick was sent.
    return true;
}

void Status::loadIcons(const SinkRecord& record) {
    std::vector<IconWorker::Request> requests;
    iconViews_.clear();
    // The status icon is asked for only when the row has links, from the first link's status
    // address; the output icon always is. iconViews_ follows the request order, so index 0 is the
    // status view when it was requested and the output view otherwise.
    if (!record.links.empty()) {
        requests.push_back(
            {record.links.front().statusAddress, kStatusIcon, static_cast<uint16_t>(statusView_->width())});
        iconViews_.push_back(statusView_);
    } else {
        statusView_->hide();
    }
    requests.push_back({record.address, kOutputIcon, static_cast<uint16_t>(outputkView_->width())});
    iconViews_.push_back(outputkView_);
    // Both views stay hidden until their icon arrives.
    for (QGraphicsView* view : iconViews_)
        view->hide();
    // Each new load replaces the views showIcon answers for, since iconViews_ was rebuilt above.
    icons_->load(std::move(requests));
}

void Status::showIcon(int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped) {
    // Indices beyond the current iconViews_ are dropped.
    if (index < 0 || static_cast<size_t>(index) >= iconViews_.size()) return;
    QGraphicsView* view = iconViews_[static_cast<size_t>(index)];
    // The row count is pixels divided by width, so a zero width or empty image is not logged.
    if (loaded && icon.width != 0 && !icon.pixels.empty())
        qCDebug(lcConfigura) << "Status icon Detect" << icon.width << icon.pixels.size() / icon.width
                             << view->width();
    IconCanvas::show(view, view == statusView_ ? statusScene_ : outputScene_, loaded, icon);
    if (!dropped.isEmpty()) {
        // Drop notes gather in notes_ until the next selection clears them.
        notes_.append((view == statusView_ ? "Status icon dropped : " : "Output icon dropped : ") + dropped);
        showStatusText();
    }
}
