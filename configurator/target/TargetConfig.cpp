/*
 * A dialog that discovers targets on a TargetFindWorker thread and inserts each one into entries_
 * in address order. It reads at most the named target, or the first row, on a TargetReadWorker,
 * and the queued result reaches showRead, which builds the setting rows and then fetches the
 * icons. readGeneration_ is the shared guard: each new read or stop raises it, so a result still
 * queued from a superseded read is dropped. "save" gathers changed editors into a SaveWorker job,
 * whose outcome reports a failure, starts a ConfigWorker for the restart, or re-reads the current
 * row. updateButtons recomputes every button from the busy and read flags after each change of
 * state.
 */
#include "target/TargetConfig.h"
#include "common/ProgramLog.h"

#include "common/DialogFind.h"
#include "common/DialogKeyboard.h"
#include "common/ElidingComboBox.h"
#include "common/FocusWhellComboBox.h"
#include "common/FocusWhellSpinBox.h"
#include "common/IconCanvas.h"
#include "common/OutsideText.h"
#include "common/TargetMatch.h"
#include "target/ConfigWorker.h"
#include "target/Dmesg.h"
#include "target/SaveWorker.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogSink.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QFontMetrics>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <map>

namespace {

constexpr uint32_t kLogoIcon = 2;   // family 0, icon 2
constexpr uint32_t kDeviceIcon = 6; // family 0, icon 6
// Vertical steps in the scroll area's content: one per setting row, and a smaller one after a
// group heading.
constexpr int kRowStep = 30;
constexpr int kHeadingStep = 24;
// Top margin of the first row, and the left x of headings and of the no-items label.
constexpr int kFirstRow = 5;
// The row's label column and editors as the form places them.
constexpr int kLabelWidth = 78;
// Editor x when the label column keeps its form width; buildRows shifts it by the column's growth
// over kLabelWidth.
constexpr int kEditorX = 85;
// Upper and lower bounds of a text editor's width; buildRows clamps the room left after the column
// into this range.
constexpr int kTextWidth = 150;
constexpr int kLeastTextWidth = 120;
constexpr int kLabelMargin = 2;
// With the field at x 116, its width of 381 - 116 = 265 makes it end at x 381, level with the
// status label's right edge.
constexpr int kInterfaceFieldX = 116;

// Runs its function when the scope ends, on every way out of it.
template <typename F> struct OnExit {
    F f;
    ~OnExit() { f(); }
};

// The explicit size converts every byte of the std::string rather than stopping at a zero byte.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TargetConfig::TargetConfig(bool staging, uint64_t productTag, uint64_t filterValue,
                           const std::vector<uint64_t>& allowedIds, const TargetEntry& target,
                           int32_t interfaceIndex, bool interLoopback, const QString& interfaceText,
                           QWidget* parent, const WorkerTimes& restartTimes,
                           const QUORVEL::ProtocolTimes& times)
    : QDialog(parent), staging_(staging), restartTimes_(restartTimes), times_(times),
      icons_(std::make_unique<IconLoader>(times_)) {
    // Result crosses threads through the queued connection made in loadTarget, so its type must be
    // registered first.
    qRegisterMetaType<TargetReadWorker::Result>();
    connect(icons_.get(), &IconLoader::iconLoaded, this, &TargetConfig::showIcon);
    buildForm(interfaceText);
    LogSink::create(LogSink::kFacility, LogSink::kPort, true);
    setLogLevelAndPort(6, LogSink::kPort);
    // The scenes are in place before filling the list reads the first target
    // and draws its icons into them.
    logoScene_ = new QGraphicsScene(this);
    deviceScene_ = new QGraphicsScene(this);
    IconCanvas::prepare(logoView_, logoScene_);
    IconCanvas::prepare(deviceView_, deviceScene_);
    // wanted_ is set before discover() because addEntry compares each found target against it as
    // results arrive.
    defaultsLoaded_ = false;
    wanted_ = target.address;
    discover(productTag, filterValue, allowedIds, interfaceIndex, interLoopback);
}

TargetConfig::~TargetConfig() {
    // The loader is reset first so no icon result comes back while the other workers are being
    // torn down.
    icons_.reset(); // stops the icon fetch and waits for its thread
    finds_.waitAll();
    // stopReads asks the running reads to stop before reads_.waitAll waits on their threads.
    stopReads();
    // Destroying a running thread would end the program: the reads and the
    // restart worker are stopped and their threads waited for first.
    reads_.waitAll();
    saves_.waitAll();
    restart_.waitAll();
    clearRows();
}

void TargetConfig::buildForm(const QString& interfaceText) {
    setObjectName("TargetConfig");
    setWindowTitle("TargetConfig");
    resize(391, 388);
    // Equal minimum and maximum fix the size at 391 x 388, which the absolute geometries below
    // depend on.
    setMinimumSize(391, 388);
    setMaximumSize(391, 388);
    // Without a title-bar close button, the window closes through "close", Escape (reject) or
    // closeEvent, each of which checks workerRunning.
    setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint & ~Qt::WindowContextHelpButtonHint);

    auto label = [this](const char* name, const char* text, int x, int y, int w, int h) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        l->setGeometry(x, y, w, h);
        return l;
    };
    auto line = [this](const char* name, int x, int y, int w, int h) {
        auto* e = new QLineEdit(this);
        e->setObjectName(name);
        e->setGeometry(x, y, w, h);
        e->setReadOnly(true);
        return e;
    };
    auto button = [this](const char* name, const char* text, int x, int y) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setGeometry(x, y, 75, 23);
        // Return presses no button: "save" and "default" change the target,
        // and Return typed in a row's editor must not press one.
        b->setAutoDefault(false);
        return b;
    };
    label("label_menu", "Interface Ethernet", 10, 10, 101, 16);
    // The field leaves a gap after the label's text, which fills its 101 pixels.
    interfaceEdit_ = line("interfaceEdit", kInterfaceFieldX, 10, 381 - kInterfaceFieldX, 20);
    interfaceEdit_->setText(interfaceText);
    interfaceEdit_->setCursorPosition(0);
    // A long row is elided in the middle: the marks at its end tell rows apart.
    targetList_ = new ElidingComboBox(this);
    targetList_->setObjectName("targetList");
    targetList_->setGeometry(10, 40, 291, 20);
    closeButton_ = button("closeButton", "close", 310, 40);
    label("label_address", "Address", 10, 70, 51, 16);
    addressEdit_ = line("addressEdit", 60, 70, 241, 20);
    dmesgButton_ = button("dmesgButton", "dmesg", 310, 70);
    label("label_current", "Revision", 10, 100, 51, 16);
    versionEdit_ = line("versionEdit", 60, 100, 241, 20);
    defaultButton_ = button("defaultButton", "default", 310, 100);
    saveButton_ = button("saveButton", "save", 310, 130);

    scrollArea_ = new QScrollArea(this);
    scrollArea_->setObjectName("scrollArea");
    scrollArea_->setGeometry(5, 125, 296, 231);
    scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollArea_->setWidgetResizable(true);
    contents_ = new QWidget();
    contents_->setObjectName("scrollAreaWidgetContents");
    contents_->setGeometry(0, 0, 280, 229);
    scrollArea_->setWidget(contents_);

    logoView_ = new QGraphicsView(this);
    logoView_->setObjectName("logoView");
    logoView_->setGeometry(302, 160, 90, 90);
    deviceView_ = new QGraphicsView(this);
    deviceView_->setObjectName("deviceView");
    deviceView_->setGeometry(302, 260, 90, 90);
    for (QGraphicsView* view : {logoView_, deviceView_}) {
        view->setFrameShape(QFrame::NoFrame);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setAlignment(Qt::AlignCenter);
    }
    statuslabel_ = label("statuslabel", "Status", 10, 360, 371, 16);
    statuslabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    setTabOrder(closeButton_, targetList_);
    setTabOrder(targetList_, dmesgButton_);
    setTabOrder(dmesgButton_, addressEdit_);
    setTabOrder(addressEdit_, versionEdit_);
    // This wires the on_<objectName>_<signal> slots, so the object names set above (targetList,
    // closeButton, dmesgButton, saveButton, defaultButton) must match the slot names.
    QMetaObject::connectSlotsByName(this);
}

void TargetConfig::status(const QString& text) {
    // The bare status is kept so note() can redraw it with new notes; e.g. "Reading target
    // settings" with notes "a" and "b" shows as "Reading target settings (a, b)", discovery notes
    // first.
    statusText_ = text;
    const QStringList all = discoveryNotes_ + notes_;
    OutsideText::fit(statuslabel_, all.isEmpty() ? text : text + " (" + all.join(", ") + ")");
}

void TargetConfig::note(const QString& text) {
    // A repeated note is shown once.
    if (!notes_.contains(text)) notes_.append(text);
    status(statusText_);
}

// The discovery runs on its worker: the window shows at once and fills in
// as the targets' reads end.
void TargetConfig::discover(uint64_t productTag, uint64_t filterValue,
                            const std::vector<uint64_t>& allowedIds, int32_t interfaceIndex,
                            bool interLoopback) {
    // TargetConfigEntry travels through the queued found signal, so its type is registered before
    // the worker starts.
    qRegisterMetaType<TargetConfigEntry>();
    discovering_ = true;
    status("Find Targets");
    updateButtons();
    // The same stop value goes to the worker and to finds_.start, which lets finds_.stop() in
    // reject and closeEvent ask the discovery to end.
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    finds_.start(new TargetFindWorker(DialogFind::fromMainDialog(productTag, filterValue, allowedIds,
                                                                 "configure", interLoopback, times_),
                                      interfaceIndex, stop),
                 stop, [this](TargetFindWorker* w) {
                     connect(w, &TargetFindWorker::found, this, &TargetConfig::addEntry,
                             Qt::QueuedConnection);
                     connect(w, &TargetFindWorker::discovered, this, &TargetConfig::discoveryEnded,
                             Qt::QueuedConnection);
                 });
}

void TargetConfig::addEntry(const TargetConfigEntry& entry) {
    // Results queued after discoveryEnded are ignored.
    if (!discovering_) return;
    // upper_bound keeps entries_ in address order and puts a target with an address already listed
    // after the earlier ones, in arrival order.
    const auto at = std::upper_bound(
        entries_.begin(), entries_.end(), entry,
        [](const TargetConfigEntry& a, const TargetConfigEntry& b) { return a.address < b.address; });
    const int place = static_cast<int>(at - entries_.begin());
    entries_.insert(at, entry);
    // Keeps readIndex_ on the entry being read: with readIndex_ 2 and an insertion at place 2, the
    // read entry moves to 3.
    if (readIndex_ >= place) ++readIndex_;
    rebuildList();
    // Only the target the main dialog named is read: no other device is
    // asked anything before the user picks it. A target named with its
    // interface is read as soon as it is listed; one named without (any
    // interface) or none named ("AUTO") once the list is whole, as the last
    // row at that address or the first row.
    if (readIndex_ < 0 && !chosenByHand_ && wanted_.scope() != 0 &&
        TargetMatch::sameTarget(entry.address, wanted_))
        readRow(place);
}

void TargetConfig::readRow(int row) {
    {
        // The blocker keeps on_targetList_currentIndexChanged from running, which would set
        // chosenByHand_ and start a second read.
        const QSignalBlocker hold(targetList_);
        targetList_->setCurrentIndex(row);
    }
    loadTarget(row, false, true);
}

void TargetConfig::discoveryEnded(const QStringList& notes) {
    discovering_ = false;
    for (const QString& text : notes)
        if (!discoveryNotes_.contains(text)) discoveryNotes_.append(text);
    updateButtons();
    if (readIndex_ < 0 && !chosenByHand_ && !entries_.empty()) {
        // named is false only when wanted_ is null with scope 0; then row 0 is read.
        const bool named = !(wanted_.isNull() && wanted_.scope() == 0);
        int row = named ? -1 : 0;
        // The loop keeps overwriting row, so the last matching row wins: with matches at rows 1
        // and 3, row 3 is read; with none, row stays -1 and nothing is read.
        for (size_t i = 0; named && i < entries_.size(); ++i)
            if (TargetMatch::sameTarget(entries_[i].address, wanted_)) row = static_cast<int>(i);
        if (row >= 0) readRow(row);
    }
    // The status picks one of three cases: an empty list, no read started, or the read's own
    // status redrawn with the discovery notes.
    if (entries_.empty())
        status("Error no target found: nothing to read, save or show");
    else if (readIndex_ < 0)
        status("Error the chosen target did not answer: pick one in the list");
    else
        status(statusText_);
    // When a read is loading, showRead emits loaded() when it ends; otherwise it is emitted here
    // so anyone waiting on loaded() learns the discovery ended.
    if (!loading_) emit loaded();
}

void TargetConfig::rebuildList() {
    // The marks as a whole list gives them, in address order.
    for (TargetConfigEntry& e : entries_)
        e.nameShared = e.addressShared = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
        TargetConfigEntry& entry = entries_[i];
        // Each pair is compared once: a shared address marks both entries, and a shared name marks
        // them only if the later one has no shared address yet.
        for (size_t j = 0; j < i; ++j) {
            TargetConfigEntry& earlier = entries_[j];
            if (TargetMatch::sameAddress(earlier.address, entry.address))
                earlier.addressShared = entry.addressShared = true;
            else if (!entry.addressShared && earlier.name == entry.name)
                earlier.nameShared = entry.nameShared = true;
        }
    }
    // Blocked because clear() and setCurrentIndex() would emit currentIndexChanged and start a
    // read of whatever row they land on.
    const QSignalBlocker hold(targetList_);
    targetList_->clear();
    for (const TargetConfigEntry& e : entries_) {
        QString text = fromUtf8(e.name);
        // The suffix reads "[address]" for a shared name, "[scope]" for a shared address, and
        // "[address%scope]" for both.
        if (e.nameShared || e.addressShared) {
            text += " [";
            if (e.nameShared) text += QString::fromStdString(e.address.toText());
            if (e.nameShared && e.addressShared) text += "%";
            if (e.addressShared) text += QString::number(e.address.scope());
            text += "]";
        }
        OutsideText::addRow(targetList_, text);
    }
    // With readIndex_ at -1 the list shows no selection.
    targetList_->setCurrentIndex(readIndex_);
    // current_ is a copy of its entry, so its marks are refreshed here by hand.
    if (readIndex_ >= 0 && static_cast<size_t>(readIndex_) < entries_.size()) {
        current_.nameShared = entries_[static_cast<size_t>(readIndex_)].nameShared;
        current_.addressShared = entries_[static_cast<size_t>(readIndex_)].addressShared;
    }
}

void TargetConfig::on_targetList_currentIndexChanged(int index) {
    // Any real index counts as a choice, after which addEntry and discoveryEnded no longer pick a
    // row on their own; reload also arrives here.
    if (index >= 0) chosenByHand_ = true;
    // A fresh read shows the stored values, so a later "save" must not finish as if defaults were
    // loaded.
    defaultsLoaded_ = false;
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
    loadTarget(index, false, true);
}

void TargetConfig::loadIcons() {
    // Both views stay hidden until their icon arrives.
    logoView_->hide();
    deviceView_->hide();
    // Request 0 is the logo and request 1 the device icon, matching the index test in showIcon;
    // each asks for the width of its view.
    icons_->load({{current_.address, kLogoIcon, static_cast<uint16_t>(logoView_->width())},
                  {current_.address, kDeviceIcon, static_cast<uint16_t>(deviceView_->width())}});
}

void TargetConfig::showIcon(int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped) {
    const bool logo = index == 0;
    QGraphicsView* view = logo ? logoView_ : deviceView_;
    // The width check guards the height division in the debug line below.
    if (loaded && icon.width != 0 && !icon.pixels.empty())
        qCDebug(lcConfigura) << (logo ? "Logo icon Detect" : "Device icon Detect") << icon.width
                             << icon.pixels.size() / icon.width << view->width();
    IconCanvas::show(view, logo ? logoScene_ : deviceScene_, loaded, icon, logo ? 10 : 0);
    if (!dropped.isEmpty()) note((logo ? "logo icon dropped: " : "device icon dropped: ") + dropped);
}

// Row widgets are children of contents_, which outlives them, so they are deleted here or they
// would stay on screen under the next target's rows.
void TargetConfig::clearRows() {
    for (SettingRow& row : rows_) {
        delete row.label;
        delete row.editor;
    }
    rows_.clear();
    for (QLabel* heading : headings_)
        delete heading;
    headings_.clear();
    delete noItemsLabel_;
    // Reset so a second clearRows does not delete the label again, and so showRead can create a
    // new one.
    noItemsLabel_ = nullptr;
}

void TargetConfig::stopReads() {
    // Raising the generation makes showRead drop any result of the stopped reads that is already
    // queued.
    ++readGeneration_;
    reads_.stop();
    loading_ = false;
}

void TargetConfig::loadTarget(int index, bool defaults, bool withIcons) {
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
    // Icons asked for by a read this one supersedes are fetched after this one.
    iconsPending_ = iconsPending_ || withIcons;
    stopReads();
    // Old reads are stopped before their rows go, so no stale result can rebuild rows after this
    // point.
    clearRows();
    answered_ = itemsRead_ = false;
    current_ = entries_[static_cast<size_t>(index)];
    readIndex_ = index;
    // Nothing of an earlier read stays beside the result of this one.
    notes_.clear();
    // Each field is emptied so a failed read shows nothing left over from the previous target.
    addressEdit_->clear();
    versionEdit_->clear();
    versionEdit_->setToolTip(QString());
    status("Reading target settings");
    loading_ = true;
    updateButtons();

    // Read after stopReads raised the counter, so only this read's result matches in showRead.
    const uint64_t generation = readGeneration_;
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    auto* worker =
        new TargetReadWorker(current_.address, current_.name, current_.serial, defaults, stop, times_);
    reads_.start(worker, stop, [this, generation](TargetReadWorker* w) {
        connect(
            w, &TargetReadWorker::loaded, this,
            [this, generation](const TargetReadWorker::Result& result) { showRead(generation, result); },
            Qt::QueuedConnection);
    });
}

void TargetConfig::showRead(uint64_t generation, const TargetReadWorker::Result& result) {
    // Drops results of superseded reads, and any result once readIndex_ no longer points into
    // entries_.
    if (generation != readGeneration_ || readIndex_ < 0 || static_cast<size_t>(readIndex_) >= entries_.size())
        return;
    loading_ = false;
    // Runs on every return below, so the buttons are refreshed and loaded() is emitted even for a
    // partial read.
    const OnExit done{[this] {
        updateButtons();
        emit loaded();
    }};
    // The target answered at another address: both the copy and the list entry take it, so later
    // reads, saves and icons use it.
    if (result.moved) {
        current_.address = result.address;
        entries_[static_cast<size_t>(readIndex_)].address = result.address;
    }
    for (const QString& text : result.notes)
        if (!notes_.contains(text)) notes_.append(text);
    status(result.status);
    // Icons are fetched only once the read has ended, at the address it settled on.
    if (iconsPending_) {
        iconsPending_ = false;
        loadIcons();
    }
    // Each stage needs the one before: the address shows once the version read ran, the version
    // text once it answered, and rows once the items were read.
    if (!result.versionRead) return;
    addressEdit_->setText(QString::fromStdString(current_.address.toText()));
    if (!result.answered) return;
    versionEdit_->setText(result.version);
    versionEdit_->setCursorPosition(0);
    versionEdit_->setToolTip(OutsideText::toolTip(result.version));
    answered_ = true;
    itemsRead_ = result.itemsRead;
    if (!result.itemsRead) return;
    // The whole read comes first, so that the label column fits the longest
    // name of the target's and its sinks' items. What the read's bound cut is
    // not in the result, so "save" never writes an item (or, after "default",
    // finishes one) that was not read.
    buildRows(result.groups);
    if (result.sinksRead && rows_.empty()) {
        // "save" stays off: the rows' place says why.
        noItemsLabel_ = new QLabel(contents_);
        noItemsLabel_->setObjectName("noItemsLabel");
        noItemsLabel_->setWordWrap(true);
        noItemsLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        noItemsLabel_->setGeometry(kFirstRow, kFirstRow, contents_->width() - 2 * kFirstRow, 2 * kRowStep);
        OutsideText::plain(noItemsLabel_);
        noItemsLabel_->setText(result.sinks == 0 ? "No setting items and no sink: nothing to save"
                                                 : "No setting items: nothing to save");
        noItemsLabel_->show();
    }
}

void TargetConfig::buildRows(const std::vector<TargetReadWorker::Group>& groups) {
    // Room in the content widget beside the scroll bar.
    const int room = scrollArea_->width() - 2 * scrollArea_->frameWidth() -
                     scrollArea_->verticalScrollBar()->sizeHint().width();
    const QFontMetrics metrics(contents_->font());
    int widest = 0;
    for (const TargetReadWorker::Group& group : groups)
        for (const QUORVEL::SettingInfo& info : group.items)
            widest = std::max(widest, metrics.horizontalAdvance(fromUtf8(info.name) + " :"));
    // The form's 78 pixels unless a name needs more; the widest column still
    // leaves a text editor of kLeastTextWidth, and longer names are elided.
    const int column =
        std::clamp(widest + kLabelMargin, kLabelWidth,
                   std::max(kLabelWidth, room - kEditorX + kLabelWidth - kLeastTextWidth - kLabelMargin));
    const int editorX = kEditorX - kLabelWidth + column;
    const int textWidth = std::clamp(room - editorX - kLabelMargin, kLeastTextWidth, kTextWidth);

    int y = kFirstRow;
    for (const TargetReadWorker::Group& group : groups) {
        if (!group.heading.isEmpty()) {
            auto* heading = new QLabel(contents_);
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
            heading->setGeometry(kFirstRow, y, room - 2 * kFirstRow, 20);
            OutsideText::fit(heading, group.heading);
            heading->show();
            headings_.push_back(heading);
            y += kHeadingStep;
        }
        // Item numbers restart at 1 in each group; they are the item numbers that "save" sends to
        // the group's target or sink.
        uint16_t number = 1;
        for (const QUORVEL::SettingInfo& info : group.items)
            addSettingRow(info, y, number++, group.sink, column, editorX, textWidth);
    }
    // The minimum height makes the scroll area scroll once the rows pass its visible height.
    contents_->setMinimumHeight(y);
}

// Adds one label and editor at y and moves y down one row step; each item gets a row, so the rows
// follow the read's item order and numbering.
void TargetConfig::addSettingRow(const QUORVEL::SettingInfo& info, int& y, uint16_t item,
                                 const VORPA::IPAddress& sink, int column, int editorX, int textWidth) {
    SettingRow row;
    row.name = info.name;
    row.item = item;
    row.sink = sink;
    qCDebug(lcConfigura) << "Lab:" << y;
    row.label = new QLabel(contents_);
    row.label->setGeometry(5, y, column, 20);
    OutsideText::fit(row.label, fromUtf8(info.name) + " :", Qt::ElideMiddle);
    row.label->show();

    switch (info.kind) {
    case QUORVEL::SettingInfo::Text: {
        auto* edit = new QLineEdit(contents_);
        edit->setText(fromUtf8(info.text));
        edit->setCursorPosition(0);
        edit->resize(textWidth, 20);
        row.editor = edit;
        row.kind = SettingRow::kText;
        // The text as read is kept so "save" writes the row only when the editor differs from it.
        row.text = info.text;
        break;
    }
    case QUORVEL::SettingInfo::Number:
    case QUORVEL::SettingInfo::PlainNumber: {
        auto* spin = new FocusWhellSpinBox(contents_);
        spin->setMaximum(info.max);
        spin->setMinimum(info.min);
        spin->setValue(info.value);
        if (info.kind == QUORVEL::SettingInfo::PlainNumber)
            spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
        spin->resize(100, 22);
        row.editor = spin;
        row.kind = SettingRow::kNumber;
        row.value = info.value;
        break;
    }
    case QUORVEL::SettingInfo::Switch:
    case QUORVEL::SettingInfo::LabelledNumber: {
        auto* combo = new FocusWhellComboBox(contents_);
        for (const std::string& option : info.options)
            OutsideText::addRow(combo, fromUtf8(option));
        // The options are the texts of the values minimum to maximum.
        combo->setCurrentIndex(info.value - info.min);
        combo->resize(100, 22);
        row.editor = combo;
        row.kind = SettingRow::kChoice;
        row.value = info.value;
        row.minimum = info.min;
        qCDebug(lcConfigura).nospace() << "bool " << item << " " << info.value;
        break;
    }
    case QUORVEL::SettingInfo::Choice: {
        auto* edit = new QLineEdit(contents_);
        edit->setText(fromUtf8(info.text));
        edit->setCursorPosition(0);
        edit->setReadOnly(true);
        // Shown disabled: setEditorsEnabled never enables a kReadOnly row, and "save" writes
        // nothing for it.
        edit->setEnabled(false);
        edit->resize(textWidth, 20);
        row.editor = edit;
        row.kind = SettingRow::kReadOnly;
        row.text = info.text;
        row.value = info.value;
        break;
    }
    default:
        break; // a kind this dialog does not edit: the label alone
    }
    if (row.editor != nullptr) {
        row.editor->move(editorX, y);
        row.editor->show();
    }
    // A row with no editor is kept too, and on_saveButton_clicked skips it.
    rows_.push_back(row);
    y += kRowStep;
}

void TargetConfig::setEditorsEnabled(bool enabled) {
    for (SettingRow& row : rows_)
        if (row.editor != nullptr) row.editor->setEnabled(enabled && row.kind != SettingRow::kReadOnly);
}

void TargetConfig::setWaiting(bool waiting) {
    waiting_ = waiting;
    updateButtons();
}

void TargetConfig::updateButtons() {
    const bool busy = waiting_ || saving_;
    targetList_->setEnabled(!busy);
    closeButton_->setEnabled(!busy);
    // "save" writes rows or, after "default", finishes the target's settings.
    saveButton_->setEnabled(!busy && !loading_ && itemsRead_ && (!rows_.empty() || defaultsLoaded_));
    defaultButton_->setEnabled(!busy && !loading_ && answered_);
    // "dmesg" depends only on answered_, so it stays usable while a save or restart runs.
    dmesgButton_->setEnabled(answered_);
}

// What changed is taken from the editors here; the writes and finishing
// requests run on a SaveWorker, the window goes on meanwhile (list and
// buttons off, editors off once the writes went through).
void TargetConfig::on_saveButton_clicked() {
    // A second click while a save runs is ignored.
    if (saves_.running()) return;
    SaveWorker::Job job;
    job.target = current_.address;
    for (const SettingRow& row : rows_) {
        if (row.editor == nullptr) continue;
        // A row belongs to a sink when its sink address is not null or has a scope; its write goes
        // to that sink rather than to the target.
        const bool isSink = !(row.sink.isNull() && row.sink.scope() == 0);
        SaveWorker::Write w;
        w.address = isSink ? row.sink : current_.address;
        w.sink = isSink;
        w.item = row.item;
        bool write = false;
        if (row.kind == SettingRow::kText) {
            const std::string now = static_cast<QLineEdit*>(row.editor)->text().toStdString();
            if (now != row.text) {
                qCDebug(lcConfigura).nospace().noquote()
                    << "Update Setting : " << fromUtf8(row.text) << " -> " << fromUtf8(now);
                write = true;
                w.text = true;
                w.value = now;
            }
        } else if (row.kind == SettingRow::kNumber) {
            const int now = static_cast<QSpinBox*>(row.editor)->value();
            if (now != row.value) {
                qCDebug(lcConfigura).nospace() << "Update Setting : " << row.value << " -> " << now;
                write = true;
                // The spin box's range comes from the item's minimum and maximum, and the value is
                // sent as 16 bits.
                w.number = static_cast<uint16_t>(now);
            }
        } else if (row.kind == SettingRow::kChoice) {
            const int index = static_cast<QComboBox*>(row.editor)->currentIndex();
            // A value outside the options shows no choice (-1): there is
            // nothing the user picked, so it is never written back as 0xFFFF.
            const int now = index + row.minimum;
            if (index >= 0 && now != row.value) {
                qCDebug(lcConfigura).nospace()
                    << "Update Setting " << row.item << " : " << row.value << " -> " << now;
                write = true;
                w.number = static_cast<uint16_t>(now);
            }
        }
        if (write) job.writes.push_back(w);
        if (isSink) {
            // Every sink with a row gets an entry, changed or not, so any sink rows make
            // finishSinks true.
            bool& written = job.sinks[row.sink];
            written = written || write;
        } else if (write) {
            job.targetWritten = true;
        }
    }
    // Nothing changed on the target, no defaults were loaded and there are no sink rows: nothing
    // is sent and the status stays.
    if (!job.targetWritten && !defaultsLoaded_ && job.sinks.empty()) return;
    job.finishSinks = !job.sinks.empty() || defaultsLoaded_;
    job.finishTarget = job.targetWritten || defaultsLoaded_;

    saving_ = true;
    updateButtons();
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    saves_.start(new SaveWorker(std::move(job), stop, times_), stop, [this](SaveWorker* w) {
        connect(
            w, &SaveWorker::progress, this,
            [this](const QString& text) {
                status(text);
                // Editors go off at the first progress report and come back when the rows are
                // rebuilt by the next read.
                setEditorsEnabled(false);
            },
            Qt::QueuedConnection);
        connect(w, &SaveWorker::saved, this, &TargetConfig::saveEnded, Qt::QueuedConnection);
    });
}

void TargetConfig::saveEnded(int outcome, const QString& text) {
    saving_ = false;
    if (outcome == static_cast<int>(SaveWorker::Outcome::Failed)) {
        // Nothing more was sent; the editors stay usable.
        status(text);
        updateButtons();
        return;
    }
    // The target restarts: the dialog waits on a ConfigWorker, and update_message later clears the
    // wait and re-reads.
    if (outcome == static_cast<int>(SaveWorker::Outcome::Restart)) {
        setWaiting(true);
        startWorker();
        defaultsLoaded_ = false;
        return;
    }
    status(text);
    updateButtons();
    // The modal box holds the dialog until it is dismissed; then reload reads the saved target
    // again.
    QMessageBox box(this);
    OutsideText::plain(box);
    box.setText("Complete");
    box.exec();
    reload();
    defaultsLoaded_ = false;
}

void TargetConfig::startWorker() {
    const WorkerThreads::Stop stop = WorkerThreads::newStop();
    // While this worker runs, workerRunning is true and reject and closeEvent refuse to close the
    // dialog.
    restart_.start(new ConfigWorker(current_.address, current_.serial, stop, restartTimes_, times_), stop,
                   [this](ConfigWorker* w) {
                       connect(w, &ConfigWorker::message, this, &TargetConfig::update_message,
                               Qt::QueuedConnection);
                   });
}

bool TargetConfig::workerRunning() const {
    return restart_.running() || saving_;
}

void TargetConfig::update_message(const QString& text, const QString& popup) {
    status(text);
    // A message without a popup only updates the status; a popup ends the wait through reload.
    if (popup.isEmpty()) return;
    QMessageBox box(this);
    OutsideText::plain(box);
    box.setText(popup);
    box.exec();
    reload();
}

void TargetConfig::reload() {
    // The wait is cleared before the re-read so the list and buttons come back.
    setWaiting(false);
    on_targetList_currentIndexChanged(targetList_->currentIndex());
}

void TargetConfig::on_defaultButton_clicked() {
    // Re-reads with the device values and no new icons; save stays off while this read loads,
    // because loading_ is set.
    loadTarget(targetList_->currentIndex(), true);
    // Set after loadTarget so "save" finishes the settings even when no row is changed.
    defaultsLoaded_ = true;
    updateButtons();
}

void TargetConfig::on_closeButton_clicked() {
    close();
}

void TargetConfig::on_dmesgButton_clicked() {
    // The address with its scope, in brackets, goes to the clipboard.
    QGuiApplication::clipboard()->setText("[" + QString::fromStdString(current_.address.toTextWithScope()) +
                                          "]");
    qCDebug(lcConfigura).noquote() << QString::fromStdString(current_.address.toText());
    // Disabled while the modal console runs; updateButtons sets it again from answered_.
    dmesgButton_->setEnabled(false);
    Dmesg console(current_.address, staging_, this, times_);
    console.exec();
    updateButtons();
}

void TargetConfig::reject() {
    // The console (or a message box) open over this dialog has the key.
    if (DialogKeyboard::closeModal(this)) return;
    if (workerRunning()) return; // the target is restarting: stay until the worker reports
    // The discovery and any read are asked to stop before the dialog hides.
    finds_.stop();
    stopReads();
    QDialog::reject();
}

void TargetConfig::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    DialogKeyboard::takeOnShow(this, closeButton_);
}

void TargetConfig::closeEvent(QCloseEvent* event) {
    // Closing is refused while the restart worker or a save runs; otherwise the workers are
    // stopped as in reject.
    if (workerRunning()) {
        event->ignore();
        return;
    }
    finds_.stop();
    stopReads();
    QDialog::closeEvent(event);
}
