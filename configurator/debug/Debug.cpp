/*
 * Receives the log datagrams on the loopback port and turns each text datagram into a time-stamped
 * line, each sample datagram into input for the spectrum analysis. UdpRecive takes a bounded
 * number of datagrams per event-loop turn. Lines collect in pending_, and a single-shot timer
 * hands them to the TextTail in one batch. Spectrum windows left over run in zero-delay turns of
 * continueAnalysis. updateFields reads known line shapes into the read-only fields; the feedback
 * and latency fields also use values kept from earlier lines (speed_, hardwareLatencyMs_).
 */
#include "debug/Debug.h"
#include "common/DialogKeyboard.h"
#include "common/ProgramLog.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>
#include <limits>

namespace {

// Characters of the line prefix: "<pri>MMM DD hh:mm:ss localhost ".
constexpr int kPrefixChars = 31;

QLabel* addLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(x, y, w, h);
    return label;
}

QLineEdit* addField(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(x, y, w, h);
    edit->setReadOnly(true);
    return edit;
}

QPushButton* addButton(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(x, y, w, h);
    // Without auto-default a focused button does not become the default button that Enter presses.
    button->setAutoDefault(false);
    return button;
}

// Words split at single blanks, empty pieces kept.
QStringList words(const QString& text) {
    // Two blanks in a row give an empty word, so word positions stay fixed: "a  b" splits into
    // "a", "", "b".
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

// Past the end gives an empty string, so callers index without checking the count.
QString wordAt(const QStringList& w, qsizetype i) {
    return i < w.size() ? w[i] : QString();
}

// The integer after the first `key` ("hw=", "latency=") up to the next "us".
// False when the key is missing or the characters do not read as an integer.
bool microsecondsAfter(const QString& text, QLatin1StringView key, int32_t& value) {
    const qsizetype at = text.indexOf(key);
    if (at < 0) return false;
    const qsizetype start = at + key.size();
    // For "LATENCY_REQ hw=2500us" the characters between "hw=" and "us" give 2500. With no "us"
    // after the key, the rest of the text is read. On failure value is left as it was.
    const qsizetype end = text.indexOf(QLatin1StringView("us"), start);
    bool ok = false;
    const int32_t v = text.mid(start, end < 0 ? -1 : end - start).toInt(&ok);
    if (!ok) return false;
    value = v;
    return true;
}

// floor(x * 1,000,000 / speed) for the frames-per-cycle text x. A plain decimal
// (up to 12 digits, optionally a point and up to 12 more) is computed exactly in
// 128 bits; any other number the float reader accepts goes through a double. False when x does not
// read, is 0, or the result does not fit in 64 bits.
bool cycleMicroseconds(const QString& text, uint32_t speed, int64_t& result) {
    // Group 1 is the whole part, group 2 the fraction; "512." matches with an empty fraction.
    static const QRegularExpression plain(QStringLiteral("^([0-9]{1,12})(?:\\.([0-9]{0,12}))?$"));
    const QRegularExpressionMatch m = plain.match(text);
    if (m.hasMatch()) {
        __extension__ using Wide = unsigned __int128;
        const QString whole = m.captured(1);
        QString fraction = m.captured(2);
        // Trailing zeros do not change the value and only cost range.
        while (fraction.endsWith(QLatin1Char('0')))
            fraction.chop(1);
        // scale is 10 to the number of fraction digits kept, so numerator/scale is the exact
        // value: "1.50" becomes fraction "5", scale 10, numerator 15.
        Wide scale = 1;
        for (qsizetype i = 0; i < fraction.size(); ++i)
            scale *= 10;
        const Wide numerator =
            Wide{whole.toULongLong()} * scale + (fraction.isEmpty() ? Wide{0} : Wide{fraction.toULongLong()});
        if (numerator == 0) return false;
        // Nothing overflows: numerator is below 10^24, so times 10^6 stays under 2^128, and
        // scale*speed is at most 10^12 times 2^32. With "512" and speed 48000, 512000000/48000
        // floors to 10666.
        const Wide q = numerator * 1000000u / (scale * speed);
        if (q > static_cast<Wide>(std::numeric_limits<int64_t>::max())) return false;
        result = static_cast<int64_t>(q);
        return true;
    }
    bool ok = false;
    const double x = text.toDouble(&ok);
    if (!ok || x == 0 || !std::isfinite(x)) return false;
    const double v = std::floor(x * 1000000.0 / speed);
    // 2^63 as a double; the range check is exact at that bound.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    result = static_cast<int64_t>(v);
    return true;
}

} // namespace

Debug::Debug(QWidget* parent) : QDialog(parent) {
    buildForm();
    // The tail needs the view, so it is made after buildForm.
    tail_ = std::make_unique<TextTail>(debugText_, kMaxLines, kMaxCharacters, kMaxLineCharacters);
    appendTimer_ = new QTimer(this);
    appendTimer_->setSingleShot(true);
    appendTimer_->setInterval(kAppendMilliseconds);
    connect(appendTimer_, &QTimer::timeout, this, &Debug::appendPending);
    socket_ = new QUdpSocket(this);
    connect(socket_, &QUdpSocket::readyRead, this, &Debug::UdpRecive);
    // Exclusive: a second monitor (or any other program) holding the port makes
    // this one report the error instead of silently sharing the datagrams.
    listening_ = socket_->bind(QHostAddress(QStringLiteral("::1")), kPort, QUdpSocket::DontShareAddress);
    if (listening_)
        setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    else
        qCWarning(lcConfigura) << "Socket Error";
    // Connects the on_<name>_clicked slots by the object names buildForm gives the buttons, so it
    // must run after buildForm, and a renamed button loses its slot.
    QMetaObject::connectSlotsByName(this);
}

Debug::~Debug() = default;

void Debug::reject() {
    // When closeModal reports that it handled the key, the monitor stays open.
    if (DialogKeyboard::closeModal(this)) return;
    QDialog::reject();
}

void Debug::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    DialogKeyboard::takeOnShow(this, debugText_);
}

void Debug::buildForm() {
    setObjectName(QStringLiteral("Debug"));
    setWindowTitle(QStringLiteral("Debug"));
    resize(725, 548);

    auto* layout = new QFormLayout(this);
    layout->setObjectName(QStringLiteral("formLayout"));

    debugText_ = new QPlainTextEdit(this);
    debugText_->setObjectName(QStringLiteral("debugText"));
    debugText_->setReadOnly(true);
    debugText_->setMinimumSize(691, 411);
    debugText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    debugText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->setWidget(0, QFormLayout::SpanningRole, debugText_);

    frame_ = new QFrame(this);
    frame_->setObjectName(QStringLiteral("frame"));
    frame_->setMinimumSize(701, 101);
    frame_->setFrameShape(QFrame::NoFrame);
    // The view spans both form columns; the frame below holds the fields at fixed positions.
    layout->setWidget(1, QFormLayout::SpanningRole, frame_);

    QWidget* f = frame_;
    addLabel(f, "label_5", "InterfaceMTU", 10, 10, 101, 16);
    ifmtuEdit_ = addField(f, "ifmtuEdit", 10, 30, 101, 20);
    addLabel(f, "label_6", "ActiveMtu", 120, 10, 101, 16);
    actmtuEdit_ = addField(f, "actmtuEdit", 120, 30, 101, 20);
    addLabel(f, "label_7", "StreamMTU", 230, 10, 101, 16);
    strmtuEdit_ = addField(f, "strmtuEdit", 230, 30, 101, 20);
    addLabel(f, "label_10", "MS Mode", 340, 10, 101, 16);
    msmodeEdit_ = addField(f, "msmodeEdit", 340, 31, 101, 20);
    addLabel(f, "label_8", "PacketStreamSize", 450, 10, 101, 16);
    psizeEdit_ = addField(f, "psizeEdit", 450, 30, 101, 20);
    addLabel(f, "label_12", "X", 550, 25, 31, 21)->setAlignment(Qt::AlignCenter);
    addLabel(f, "label_9", "Packets/1Cycle", 580, 10, 101, 16);
    packetsEdit_ = addField(f, "packetsEdit", 580, 30, 101, 20);
    addLabel(f, "label", "Profile", 10, 50, 101, 16);
    modeEdit_ = addField(f, "modeEdit", 10, 70, 101, 20);
    addLabel(f, "label_2", "Transfer Cycle", 120, 50, 101, 16);
    cycleEdit_ = addField(f, "cycleEdit", 120, 70, 101, 20);
    addLabel(f, "label_3", "Feedback", 230, 50, 101, 16);
    infoEdit_ = addField(f, "infoEdit", 230, 70, 101, 20);
    addLabel(f, "label_4", "Target Latency", 340, 50, 101, 16);
    latencyEdit_ = addField(f, "latencyEdit", 340, 70, 101, 20);
    addButton(f, "closeButton", "close", 450, 70, 75, 23);
    addButton(f, "clearButton", "clear", 530, 70, 75, 23);
    addButton(f, "saveButton", "save log", 610, 70, 75, 23);
}

void Debug::UdpRecive() {
    int windows = 0;
    // At most kDatagramsPerTurn datagrams per call, and fewer once the analysis budget is spent:
    // each datagram may make windows ready, and they are computed at once with what is left of
    // kWindowsPerTurn.
    for (int taken = 0; taken < kDatagramsPerTurn && socket_->hasPendingDatagrams(); ++taken) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        QString line = takeDatagram(datagram.data());
        if (!line.isEmpty()) {
            pendingCharacters_ += line.size();
            pending_.append(std::move(line));
        }
        windows += runAnalysis(kWindowsPerTurn - windows);
        // With a budget of 2, one window after the first datagram leaves 1 for the next; reaching
        // 2 ends the loop even with datagrams waiting.
        if (windows >= kWindowsPerTurn) break;
    }
    // Of more lines than the view keeps only the newest can stay.
    while (pending_.size() > kMaxLines || pendingCharacters_ > kMaxCharacters) {
        // The count drops with each removal, so it always equals the characters held in pending_.
        pendingCharacters_ -= pending_.front().size();
        pending_.removeFirst();
    }
    // A running timer is not restarted, so steady input cannot postpone a batch: lines reach the
    // view at most kAppendMilliseconds after the first of them arrived.
    if (!pending_.isEmpty() && !appendTimer_->isActive()) appendTimer_->start();
    // Datagrams left in the socket raise readyRead again on the next turn of the
    // event loop, so input, painting and timers run between batches however
    // fast datagrams arrive. Spectrum windows left over wait for a turn of their own.
    if (analysis_.windowReady() && !analysisQueued_) {
        // analysisQueued_ keeps a second zero-delay turn from being queued while one waits.
        analysisQueued_ = true;
        QTimer::singleShot(0, this, &Debug::continueAnalysis);
    }
}

void Debug::appendPending() {
    if (pending_.isEmpty()) return;
    // One joined append means the view inserts and trims once per batch, not once per line.
    QString lines;
    lines.reserve(pendingCharacters_);
    for (const QString& line : pending_)
        lines += line;
    pending_.clear();
    pendingCharacters_ = 0;
    tail_->append(lines);
}

void Debug::continueAnalysis() {
    // Cleared first so the check below can queue the next turn; each further kWindowsPerTurn
    // windows waits for a turn of the event loop.
    analysisQueued_ = false;
    runAnalysis(kWindowsPerTurn);
    if (analysis_.windowReady()) {
        analysisQueued_ = true;
        QTimer::singleShot(0, this, &Debug::continueAnalysis);
    }
}

int Debug::runAnalysis(int budget) {
    int done = 0;
    while (done < budget && analysis_.windowReady()) {
        // The monitor shows no spectrum; the result is not kept.
        (void)analysis_.takeWindow();
        ++done;
    }
    return done;
}

QString Debug::takeDatagram(const QByteArray& datagram) {
    // Decodes the whole datagram and drops the fixed prefix; a datagram no longer than the prefix
    // leaves empty text.
    const QString text = QString::fromUtf8(datagram).mid(kPrefixChars);
    // Empty text or a leading NUL marks a sample datagram: readSamples decides whether samples
    // reach the analysis, and no line is shown.
    if (text.isEmpty() || text[0] == QChar(0)) {
        std::vector<SpectralSample> samples;
        if (FFTtask::readSamples(datagram, samples)) analysis_.append(samples);
        return {};
    }
    // Fields are read from the full text, before the line is cut.
    updateFields(text);
    QString line = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz "));
    // "Host  : " has the eight characters of "Target: ", so both kinds of line align after the
    // time stamp.
    if (!text.startsWith(QLatin1StringView("Target: "))) line += QLatin1StringView("Host  : ");
    line += text;
    // A line is one datagram: what is beyond the bound is cut, not shown on further lines.
    if (line.size() > kMaxLineCharacters) {
        const QLatin1StringView mark(kCutMark);
        qsizetype keep = kMaxLineCharacters - mark.size();
        // keep is 1000 - 6 = 994. When character 994 is the low half of a surrogate pair, 993 is
        // its high half, and cutting at 993 keeps the pair whole, so the line stays within 1000
        // characters.
        if (line[keep].isLowSurrogate()) --keep;
        line.truncate(keep);
        line += mark;
    }
    line += QLatin1Char('\n');
    return line;
}

void Debug::updateFields(const QString& text) {
    // Each test below stands on its own, and a field keeps its last text until a line of its kind
    // arrives.
    if (text.startsWith(QLatin1StringView("Skip MTU TEST"))) {
        ifmtuEdit_->setText(QStringLiteral("disable"));
        actmtuEdit_->setText(QStringLiteral("disable"));
    }
    if (text.startsWith(QLatin1StringView("InterfaceMTU"))) {
        // "InterfaceMTU=1500 ActiveMtu=1472" sets "1500byte" and "1472byte"; mid skips the 13 and
        // 10 characters of the keys.
        for (const QString& word : words(text)) {
            if (word.startsWith(QLatin1StringView("InterfaceMTU=")))
                ifmtuEdit_->setText(word.mid(13) + QLatin1StringView("byte"));
            else if (word.startsWith(QLatin1StringView("ActiveMtu=")))
                actmtuEdit_->setText(word.mid(10) + QLatin1StringView("byte"));
        }
    }
    if (text.startsWith(QLatin1StringView("DATASIZE_REQ"))) {
        for (const QString& word : words(text))
            if (word.startsWith(QLatin1StringView("smtu=")))
                strmtuEdit_->setText(word.mid(5) + QLatin1StringView("byte"));
    }
    if (text.startsWith(QLatin1StringView("LATENCY_REQ "))) {
        int32_t us = 0;
        // "hw=2500us" stores 2, in whole milliseconds rounded toward zero, for the latency field
        // of a later CONNECTPRE_REQ line.
        if (microsecondsAfter(text, QLatin1StringView("hw="), us)) hardwareLatencyMs_ = us / 1000;
    }
    static constexpr QLatin1StringView kProfileDone("PROFILE done ");
    // Only a mode field reading exactly "profile" takes the name, so after "profile(x)" further
    // PROFILE done lines change nothing until another configTransfer.
    if (text.startsWith(kProfileDone) && modeEdit_->text() == QLatin1StringView("profile"))
        modeEdit_->setText(QLatin1StringView("profile(") + wordAt(words(text.mid(kProfileDone.size())), 0) +
                           QLatin1Char(')'));
    static constexpr QLatin1StringView kConfigTransfer("configTransfer ");
    if (text.startsWith(kConfigTransfer))
        modeEdit_->setText(wordAt(words(text.mid(kConfigTransfer.size())), 0));
    static constexpr QLatin1StringView kStartCycle("start cycle=");
    if (text.startsWith(kStartCycle)) updateCycle(text.mid(kStartCycle.size()));
    static constexpr QLatin1StringView kMs("MS ");
    if (text.startsWith(kMs)) msmodeEdit_->setText(wordAt(words(text.mid(kMs.size())), 0));
    static constexpr QLatin1StringView kSpeed("start SPEED=");
    if (text.startsWith(kSpeed)) {
        bool ok = false;
        const uint32_t speed = text.mid(kSpeed.size()).toUInt(&ok);
        // A zero or unreadable speed keeps the last one, which the feedback field divides by.
        if (ok && speed != 0) speed_ = speed;
    }
    static constexpr QLatin1StringView kInfo("info rcv ");
    if (text.startsWith(kInfo)) updateFeedback(text.mid(kInfo.size()));
    if (text.startsWith(QLatin1StringView("CONNECTPRE_REQ "))) {
        int32_t us = 0;
        // latency=10000us after hw=2500us reads "10+2msec"; with no LATENCY_REQ yet the second
        // number is 0.
        if (microsecondsAfter(text, QLatin1StringView("latency="), us))
            latencyEdit_->setText(QString::number(us / 1000) + QLatin1Char('+') +
                                  QString::number(hardwareLatencyMs_) + QLatin1StringView("msec"));
    }
}

void Debug::updateCycle(const QString& rest) {
    const QStringList w = words(rest);
    // Words 1 and 4 are the two rates. With fewer than five words, or a second rate starting with
    // '0', the first is shown as it came.
    const QString first = wordAt(w, 1);
    const QString second = wordAt(w, 4);
    if (w.size() < 5 || second.startsWith(QLatin1Char('0'))) {
        cycleEdit_->setText(first);
    } else {
        // Only the parts before each point are kept: "44100.0" and "48000.0" give "44100-48000Hz".
        // A word without a point is kept whole.
        cycleEdit_->setText(first.left(first.indexOf(QLatin1Char('.'))) + QLatin1Char('-') +
                            second.left(second.indexOf(QLatin1Char('.'))) + QLatin1StringView("Hz"));
    }
    if (w.size() > 5) {
        // Word 5 such as "1024x8ppc" gives "1024byte" and "8ppc". Anything that does not give two
        // positive numbers shows "unknown" in both fields.
        const QStringList parts = w[5].split(QLatin1Char('x'));
        if (parts.size() >= 2) {
            QString count = parts[1];
            if (count.endsWith(QLatin1StringView("ppc"))) count.chop(3);
            const int size = parts[0].toInt();
            const int packets = count.toInt();
            if (size > 0 && packets > 0) {
                psizeEdit_->setText(QString::number(size) + QLatin1StringView("byte"));
                packetsEdit_->setText(QString::number(packets) + QLatin1StringView("ppc"));
                return;
            }
        }
    }
    psizeEdit_->setText(QStringLiteral("unknown"));
    packetsEdit_->setText(QStringLiteral("unknown"));
}

void Debug::updateFeedback(const QString& rest) {
    const QStringList w = words(rest);
    // Only the last word counts, as key=value; any other shape, an unknown key or a failed
    // conversion clears the field.
    const QStringList parts = w.last().split(QLatin1Char('='));
    if (parts.size() == 2) {
        if (parts[0] == QLatin1StringView("fs")) {
            int64_t us = 0;
            // fs needs a rate from an earlier "start SPEED=" line; the field shows floor(fs *
            // 1,000,000 / speed) microseconds.
            if (speed_ != 0 && cycleMicroseconds(parts[1], speed_, us)) {
                infoEdit_->setText(QString::number(us) + QLatin1StringView("usec"));
                return;
            }
        } else if (parts[0] == QLatin1StringView("cy")) {
            bool ok = false;
            const uint64_t n = parts[1].toULongLong(&ok);
            if (ok && n != 0) {
                // f is 10^12/n in hundredths, shown with two decimals: n = 20833333 gives f =
                // 4800000, shown as "48000.00 Hz".
                const uint64_t f = 100000000000000ull / n;
                infoEdit_->setText(QString::number(f / 100) + QLatin1Char('.') +
                                   QStringLiteral("%1").arg(f % 100, 2, 10, QLatin1Char('0')) +
                                   QLatin1StringView(" Hz"));
                return;
            }
        }
    }
    infoEdit_->clear();
}

void Debug::on_saveButton_clicked() {
    const QString name = QFileDialog::getSaveFileName(this, QStringLiteral("save log"), QString(),
                                                      QStringLiteral("Log Files (*.log)"));
    if (name.isEmpty()) return;
    appendPending(); // what arrived while the dialog was open is saved too
    QFile file(name);
    // When the file does not open, nothing is written and nothing is reported; only the view's
    // bounded tail is saved.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return;
    file.write(debugText_->toPlainText().toUtf8());
}

void Debug::on_clearButton_clicked() {
    // Pending lines go too, or the next batch would bring back lines from before the clear;
    // tail_->clear also forgets a partly held line.
    pending_.clear();
    pendingCharacters_ = 0;
    tail_->clear();
}

void Debug::on_closeButton_clicked() {
    close();
}
