#include "target/Status.h"
#include "common/ProgramLog.h"

#include "common/DialogFind.h"
#include "common/ElidingComboBox.h"
#include "common/IconCanvas.h"
#include "common/OutsideText.h"
#include "common/TargetMatch.h"

#include "quorvel/find/Find.h"
#include "quorvel/sync/StreamFormat.h"

#include "vorpa/LogSink.h"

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
#include <QTimerEvent>

#include <algorithm>

namespace {

constexpr int kRefreshMilliseconds = 5000;
constexpr int kVolumeStep = 50; // hundredths of a dB
constexpr int kInterfaceFieldX = 116;
constexpr uint32_t kStatusIcon = 0x20004;
constexpr uint32_t kOutputIcon = 0x10004;
// The form's size, and its status text's and frame's heights.
constexpr int kWidth = 391;
constexpr int kHeight = 128;
constexpr int kStatusHeight = 41;
constexpr int kFrameHeight = 51;
constexpr int kFrameBottom = 70 + kFrameHeight;

} // namespace

Status::Status(uint64_t productTag, uint64_t filterValue, const std::vector<uint64_t>& allowedIds,
               const TargetEntry& target, int32_t interfaceIndex, bool interLoopback,
               const QString& interfaceText, QWidget* parent)
    : QDialog(parent), control_("ASIO Control", ~uint64_t{0}), icons_(std::make_unique<IconLoader>()) {
    connect(icons_.get(), &IconLoader::iconLoaded, this, &Status::showIcon);
    buildForm(interfaceText);
    LogSink::create(LogSink::kFacility, LogSink::kPort, true);
    setLogLevelAndPort(6, LogSink::kPort);
    // The scenes are in place before the first sink selection draws into them.
    outputScene_ = new QGraphicsScene(this);
    statusScene_ = new QGraphicsScene(this);
    IconCanvas::prepare(outputkView_, outputScene_);
    IconCanvas::prepare(statusView_, statusScene_);

    discover(productTag, filterValue, allowedIds, target, interfaceIndex, interLoopback);
    control_.open();
    timerId_ = startTimer(kRefreshMilliseconds, Qt::CoarseTimer);
    selectSink(sinkList_->currentIndex());
    if (sinks_.empty()) showStatusText();
}

Status::~Status() {
    icons_.reset(); // stops the icon fetch and waits for its thread
    if (timerId_ != 0) killTimer(timerId_);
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

void Status::discover(uint64_t productTag, uint64_t filterValue, const std::vector<uint64_t>& allowedIds,
                      const TargetEntry& target, int32_t interfaceIndex, bool interLoopback) {
    QUORVEL::Find find(DialogFind::fromMainDialog(productTag, filterValue, allowedIds, "ASIO Control", interLoopback));
    QUORVEL::DiscoveryMap found;
    QUORVEL::TargetMap sinkMap;
    const bool opened =
        DialogFind::usableInterfaceIndex(interfaceIndex) && find.open(static_cast<uint16_t>(interfaceIndex));
    if (opened && find.find(found) && !found.empty())
        find.findSinks(found, sinkMap, QUORVEL::Find::kDriverFlags);
    // Answers that come too late count as none: the list stays empty, and
    // the status says at which step nothing came.
    if (!opened)
        noSinkReason_ = "the interface cannot be opened";
    else if (found.empty())
        noSinkReason_ = "no target answered";
    else if (sinkMap.empty())
        noSinkReason_ = "no sink answered (targets found: " + QString::number(found.size()) + ")";

    // One row per target: per address on one interface (the same address on
    // two interfaces is two targets). A target's row is its first sink in the
    // map's order, or the sink the main dialog names when it is one of them.
    const auto configured = [&](const VORPA::IPAddress& address, const QUORVEL::TargetInfo& info) {
        return !target.isZero() && TargetMatch::sameTarget(address, target.address) &&
               info.sinkNumber == target.sinkNumber;
    };
    std::vector<QUORVEL::TargetMap::const_iterator> chosenSinks;
    for (auto it = sinkMap.begin(); it != sinkMap.end(); ++it) {
        auto same = std::find_if(chosenSinks.begin(), chosenSinks.end(), [&](const auto& taken) {
            return TargetMatch::sameAddress(taken->first, it->first) &&
                   taken->first.scope() == it->first.scope();
        });
        if (same == chosenSinks.end()) {
            chosenSinks.push_back(it);
        } else if (configured(it->first, it->second) && !configured((*same)->first, (*same)->second)) {
            *same = it;
        }
    }

    // Rows are filled with the list's signals held: the sink selection runs
    // once, below, after the control-table client is open.
    const QSignalBlocker hold(sinkList_);
    QUORVEL::StatusMap status;
    if (!chosenSinks.empty()) find.getStatus(found, status);
    // What the bounds of the discovery, the sink listing and the status read
    // left out stays under the status text.
    for (const std::string& note : DialogFind::cutNotes(find.findCut()))
        discoveryNotes_.append(QString::fromStdString(note));
    int chosen = -1;
    for (const auto& it : chosenSinks) {
        const VORPA::IPAddress& address = it->first;
        const QUORVEL::TargetInfo& info = it->second;
        const bool addressShared =
            std::any_of(chosenSinks.begin(), chosenSinks.end(), [&](const auto& other) {
                return other != it && TargetMatch::sameAddress(other->first, address);
            });
        QString text = QString::fromStdString(info.targetName) + ":" + QString::number(info.sinkNumber);
        if (!info.registrationText.empty()) text += "(" + QString::fromStdString(info.registrationText) + ")";
        text += " " + QString::fromStdString(addressShared ? address.toTextWithScope() : address.toText());
        OutsideText::addRow(sinkList_, text);

        SinkRecord record;
        record.address = address;
        QUORVEL::Find::listStatus(address, info.sinkNumber, true, status, record.links);
        sinks_.push_back(std::move(record));
        const int row = static_cast<int>(sinks_.size()) - 1;
        // The configured sink, on the configured interface when the address is on several.
        if (configured(address, info) && (chosen < 0 || address.scope() == target.address.scope())) chosen = row;
    }
    find.close();
    if (chosen < 0 && !sinks_.empty()) chosen = 0;
    if (chosen >= 0) sinkList_->setCurrentIndex(chosen);
}

void Status::on_sinkList_currentIndexChanged(int index) {
    selectSink(index);
}

void Status::selectSink(int index) {
    if (index < 0 || static_cast<size_t>(index) >= sinks_.size()) return;
    const SinkRecord& record = sinks_[static_cast<size_t>(index)];
    volumeUpButton_->setEnabled(false);
    volumeDownButton_->setEnabled(false);
    notes_.clear();
    volumeNote_.clear();
    int16_t volume = 0;
    const bool read = control_.readTable(record.links);
    if (control_.tableCut())
        notes_.append("Table cut : " + QString::number(control_.table().size()) + " of " +
                      QString::number(control_.announcedEntries()) + " entries");
    if (read && control_.volume(volume)) {
        volumeUpButton_->setEnabled(true);
        volumeDownButton_->setEnabled(true);
    }
    showStatusText();
    loadIcons(record);
}

void Status::showStatusText() {
    QStringList all = discoveryNotes_ + notes_;
    if (!volumeNote_.isEmpty()) all.append(volumeNote_);
    const QString notes = all.isEmpty() ? QString() : all.join("\n") + "\n";
    // Without a sink there is no table to tell of: "no status" stays, with
    // the reason and what the discovery left out below it.
    if (sinks_.empty()) {
        QStringList lines{QStringLiteral("no status")};
        if (!noSinkReason_.isEmpty()) lines << noSinkReason_;
        lines << all;
        fitStatusText(lines.join("\n"));
        statusLable_->setToolTip(OutsideText::toolTip(all.join("\n")));
        return;
    }
    statusLable_->setToolTip(OutsideText::toolTip(notes));
    if (control_.table().empty()) {
        fitStatusText("No Connect Status" + (notes.isEmpty() ? QString() : "\n" + notes));
        return;
    }
    QString text;
    QTextStream out(&text);
    bool playing = false;
    if (control_.isPlaying(playing)) {
        if (playing) {
            const QUORVEL::StreamFormat format(control_.statusValue());
            const uint32_t kind = format.sampleFormat();
            out << "PLAY";
            if (kind == 0x100 || kind == 0x200) out << " PCM";
            if (kind == 0x400 || kind == 0x800) out << " DSD";
            out << " " << format.rate() << "Hz " << format.channels() << "ch";
            if (format.isDirectStream()) out << "\n" << "Quorvel Direct Stream (QDS)";
        } else {
            out << "STOP";
        }
        out << "\n";
    }
    int16_t volume = 0;
    if (control_.volume(volume)) out << "VOl : " << volume / 100.0 << "db" << "\n";
    out << notes;
    out.flush();
    fitStatusText(text);
}

void Status::fitStatusText(const QString& text) {
    statusLable_->setText(text);
    const int height = std::max(kStatusHeight, statusLable_->heightForWidth(statusLable_->width()));
    statusLable_->resize(statusLable_->width(), height);
    infoFrame_->resize(infoFrame_->width(), height + kFrameHeight - kStatusHeight);
    setFixedSize(kWidth, std::max(kHeight, infoFrame_->geometry().bottom() + 1 + kHeight - kFrameBottom));
}

void Status::changeVolume(int step) {
    int16_t volume = 0;
    if (control_.table().empty() || !control_.volume(volume)) return;
    // Never above 0 dB; never below the lowest volume the 16-bit value holds
    // (one step lower would wrap to a loud positive volume).
    const int next = std::clamp(volume + step, -32768, 0);
    // The set is bounded in time like a table read: what it left as it was
    // is said under the status until the next volume change.
    volumeNote_.clear();
    if (!control_.setVolume(static_cast<int16_t>(next)) &&
        control_.volumeEntriesSet() < control_.volumeEntries())
        volumeNote_ = "Volume cut : " + QString::number(control_.volumeEntriesSet()) + " of " +
                      QString::number(control_.volumeEntries()) + " entries set";
    showStatusText();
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
    if (event->timerId() != timerId_) {
        QDialog::timerEvent(event);
        return;
    }
    control_.refresh();
    showStatusText();
}

void Status::loadIcons(const SinkRecord& record) {
    std::vector<IconWorker::Request> requests;
    iconViews_.clear();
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
    icons_->load(std::move(requests));
}

void Status::showIcon(int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped) {
    if (index < 0 || static_cast<size_t>(index) >= iconViews_.size()) return;
    QGraphicsView* view = iconViews_[static_cast<size_t>(index)];
    if (loaded && icon.width != 0 && !icon.pixels.empty())
        qCDebug(lcConfigura) << "Status icon Detect" << icon.width << icon.pixels.size() / icon.width
                             << view->width();
    IconCanvas::show(view, view == statusView_ ? statusScene_ : outputScene_, loaded, icon);
    if (!dropped.isEmpty()) {
        notes_.append((view == statusView_ ? "Status icon dropped : " : "Output icon dropped : ") + dropped);
        showStatusText();
    }
}
