// labels: net threaded
// The debug monitor on [::1]:19640, fed by the library's own log sender: every
// marker into its field, the line stamps, datagrams that are short or announce
// more than they hold, a port that is already taken, a flood of lines while the
// window keeps turning, and the clear, close and "save log" buttons.

// The library's headers come before Qt's: LogLine has an operation named emit,
// which Qt defines as a macro.
#include "vorpa/LogLine.h"
#include "vorpa/LogSink.h"

#include "debug/Debug.h"

#include "DialogKeys.h"

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the event loop until the condition holds, for at most ten seconds
// (a bound for a broken build, not a measure of speed).
bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void logLine(const std::string& text) {
    LogLine(6) << text;
}

// Sends raw bytes to the monitor port, the way any other local program could.
void sendRaw(const QByteArray& datagram) {
    QUdpSocket s;
    ASSERT_EQ(s.writeDatagram(datagram, QHostAddress::LocalHostIPv6, Debug::kPort), datagram.size());
}

QByteArray prefixed(const QByteArray& body) {
    return QByteArray("<134>Mar 05 14:02:09 localhost ") + body;
}

QByteArray sampleDatagram(int announced, int given, int32_t firstTime = 0) {
    QByteArray d = prefixed(QByteArray(1, '\0'));
    d.append('\0').append(static_cast<char>(announced)).append('\1');
    for (int i = 0; i < given; ++i) {
        const int32_t t = firstTime + i * 5;
        const float v = 1.0f;
        char bytes[8];
        std::memcpy(bytes, &t, 4);
        std::memcpy(bytes + 4, &v, 4);
        d.append(bytes, 8);
    }
    return d;
}

class Monitor {
  public:
    Monitor() { EXPECT_TRUE(dialog.listening()); }

    QString field(const char* name) const {
        auto* edit = dialog.findChild<QLineEdit*>(QString::fromLatin1(name));
        EXPECT_NE(edit, nullptr) << name;
        return edit ? edit->text() : QString();
    }
    QPlainTextEdit* log() const { return dialog.findChild<QPlainTextEdit*>(QStringLiteral("debugText")); }
    // The lines the log shows, but the markers of sync() (a busy machine may
    // show several for one call).
    QStringList lines() const {
        QStringList l = log()->toPlainText().split(QLatin1Char('\n'));
        if (!l.isEmpty() && l.last().isEmpty()) l.removeLast();
        static const QRegularExpression marker(QStringLiteral(": sync \\d+\\.\\d+$"));
        l.removeIf([](const QString& line) { return marker.match(line).hasMatch(); });
        return l;
    }
    // Sends a marker line after everything sent before and waits until the
    // monitor showed it: datagrams on loopback arrive in order, so everything
    // before it has been handled too. A marker not seen in time is followed by
    // a new one (a full receive queue, after a flood, drops it), and only the
    // last one sent counts: an earlier one that was merely late arrives before
    // it, so none comes after the call.
    bool sync() {
        const int call = ++syncs_;
        for (int attempt = 0; attempt < 50; ++attempt) {
            const QString mark = QStringLiteral("sync %1.%2").arg(call).arg(attempt);
            if (showsSoon(mark)) return true;
        }
        return false;
    }
    void click(const char* name) { dialog.findChild<QPushButton*>(QString::fromLatin1(name))->click(); }

    Debug dialog;

  private:
    // Sends the marker and waits a little for the log to show it.
    bool showsSoon(const QString& mark) {
        auto seen = [&] {
            // Only the last lines: the log may be long.
            QTextBlock b = log()->document()->lastBlock();
            for (int i = 0; i < 4 && b.isValid(); ++i, b = b.previous())
                if (b.text().endsWith(mark)) return true;
            return false;
        };
        logLine(mark.toStdString());
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
            if (seen()) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return false;
    }

    int syncs_ = 0;
};

std::vector<QString> gDebugOutput;
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
    gDebugOutput.push_back(text);
}

} // namespace

class DebugTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(LogSink::openDefault());
        ASSERT_TRUE(setLogLevelAndPort(7, LogSink::kPort));
    }
};

struct FieldCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::pair<const char*, const char*>> fields;
};

// The lines are written the way the driver and the library write them.
TEST_F(DebugTest, EveryMarkerFillsItsField) {
    const FieldCase cases[] = {
        {"skip mtu test", {"Skip MTU TEST=1500"}, {{"ifmtuEdit", "disable"}, {"actmtuEdit", "disable"}}},
        {"mtu test",
         {"InterfaceMTU=1500 ActiveMtu=1472"},
         {{"ifmtuEdit", "1500byte"}, {"actmtuEdit", "1472byte"}}},
        {"mtu test without echo",
         {"InterfaceMTU=9000 ActiveMtu=nosupport"},
         {{"ifmtuEdit", "9000byte"}, {"actmtuEdit", "nosupportbyte"}}},
        {"stream mtu",
         {"DATASIZE_REQ smtu=1460 amtu=1500 min=500 req=0 max=9000"},
         {{"strmtuEdit", "1460byte"}}},
        {"latencies",
         {"LATENCY_REQ hw=2500us request=20000us latency=20000us", "CONNECTPRE_REQ latency=21000us"},
         {{"latencyEdit", "21+2msec"}}},
        {"latency without hw",
         {"LATENCY_REQ latency=20000us", "CONNECTPRE_REQ latency=5000us"},
         {{"latencyEdit", "5+0msec"}}},
        {"hw kept when a later line lacks it",
         {"LATENCY_REQ hw=3000us latency=1000us", "LATENCY_REQ latency=1000us",
          "CONNECTPRE_REQ latency=7000us"},
         {{"latencyEdit", "7+3msec"}}},
        {"target latency without marker", {"CONNECTPRE_REQ 7000us"}, {{"latencyEdit", ""}}},
        {"target latency not a number", {"CONNECTPRE_REQ latency=abcus"}, {{"latencyEdit", ""}}},
        {"transfer mode", {"configTransfer VarASIO 1460x8"}, {{"modeEdit", "VarASIO"}}},
        {"auto transfer is no mode", {"configTransferAuto 1000"}, {{"modeEdit", ""}}},
        {"profile name once",
         {"configTransfer profile", "PROFILE done short", "PROFILE done long"},
         {{"modeEdit", "profile(short)"}}},
        {"profile name needs the profile mode",
         {"configTransfer Fix", "PROFILE done short"},
         {{"modeEdit", "Fix"}}},
        {"two cycles",
         {"start cycle=1000usec 1000.000000Hz size=1460 cycleMin=2000usec 500.000000Hz 1460x8ppc"},
         {{"cycleEdit", "1000-500Hz"}, {"psizeEdit", "1460byte"}, {"packetsEdit", "8ppc"}}},
        {"one cycle",
         {"start cycle=1000usec 1000.000000Hz size=1460 cycleMin=0usec 0.000000Hz 1460x8ppc"},
         {{"cycleEdit", "1000.000000Hz"}, {"psizeEdit", "1460byte"}, {"packetsEdit", "8ppc"}}},
        {"no packets",
         {"start cycle=1000usec 1000.000000Hz size=1460 cycleMin=0usec 0.000000Hz 1460x0ppc"},
         {{"psizeEdit", "unknown"}, {"packetsEdit", "unknown"}}},
        {"cut cycle line", {"start cycle=1000usec"}, {{"cycleEdit", ""}, {"psizeEdit", "unknown"}}},
        {"multi-stream mode", {"MS mode2"}, {{"msmodeEdit", "mode2"}}},
        {"feedback frames",
         {"start SPEED=48000", "info rcv 1 0.0100 0.0050 -0.0012 fs=48.0000"},
         {{"infoEdit", "1000usec"}}},
        // 22 us x 44.1 would give 970; a float of 44.1 gives 999.
        {"feedback frames at 44.1 kHz",
         {"start SPEED=44100", "info rcv 1 0.0000 0.0000 0.0000 fs=44.1000"},
         {{"infoEdit", "1000usec"}}},
        // 1,000,000 / 2,822,400 is 0 as an integer.
        {"feedback frames at a DSD rate",
         {"start SPEED=2822400", "info rcv 1 0.0000 0.0000 0.0000 fs=2822.4000"},
         {{"infoEdit", "1000usec"}}},
        {"feedback frames without a rate",
         {"info rcv 0 -0.0002 0.0000 0.0000 cy=1000000000", "info rcv 1 0.0000 0.0000 0.0000 fs=48.0000"},
         {{"infoEdit", ""}}},
        {"a zero rate is not taken",
         {"start SPEED=48000", "start SPEED=0", "info rcv 1 0.0 0.0 0.0 fs=96.0000"},
         {{"infoEdit", "2000usec"}}},
        {"feedback frames, long text",
         {"start SPEED=48000", "info rcv 1 0.0 0.0 0.0 fs=48.00000000000000000000001"},
         {{"infoEdit", "1000usec"}}},
        {"feedback frames beyond 64 bits",
         {"start SPEED=1", "info rcv 1 0.0 0.0 0.0 fs=1e300"},
         {{"infoEdit", ""}}},
        {"feedback cycle", {"info rcv 0 -0.0002 0.0000 0.0000 cy=1000000000"}, {{"infoEdit", "1000.00 Hz"}}},
        {"feedback cycle, two digits", {"info rcv 0 0.0 0.0 0.0 cy=999930000"}, {{"infoEdit", "1000.07 Hz"}}},
        {"feedback cycle beyond 32 bits",
         {"info rcv 0 0.0 0.0 0.0 cy=1"},
         {{"infoEdit", "1000000000000.00 Hz"}}},
        {"feedback cycle zero",
         {"info rcv 0 0.0 0.0 0.0 cy=1000000000", "info rcv 0 0.0 0.0 0.0 cy=0"},
         {{"infoEdit", ""}}},
        {"feedback of another kind",
         {"info rcv 0 0.0 0.0 0.0 cy=1000000000", "info rcv 0 0.0 0.0 0.0 xx=5"},
         {{"infoEdit", ""}}},
        {"feedback word without a value",
         {"info rcv 0 0.0 0.0 0.0 cy=1000000000", "info rcv 0 a=b=c"},
         {{"infoEdit", ""}}},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m;
        for (const std::string& line : c.lines)
            logLine(line);
        ASSERT_TRUE(m.sync());
        for (const auto& [field, expected] : c.fields)
            EXPECT_EQ(m.field(field).toStdString(), expected) << field;
        EXPECT_EQ(m.lines().size(), static_cast<qsizetype>(c.lines.size()));
    }
}

TEST_F(DebugTest, LinesAreStampedAndMarkedByTheirSource) {
    Monitor m;
    logLine("open session");
    logLine("Target: buffer underrun");
    ASSERT_TRUE(m.sync());
    const QStringList l = m.lines();
    ASSERT_EQ(l.size(), 2);
    const QRegularExpression host(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Host  : open session$"));
    const QRegularExpression target(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Target: buffer underrun$"));
    EXPECT_TRUE(host.match(l[0]).hasMatch()) << l[0].toStdString();
    EXPECT_TRUE(target.match(l[1]).hasMatch()) << l[1].toStdString();
}

TEST_F(DebugTest, ShortAndTruncatedDatagramsAddNothing) {
    Monitor m;
    const QByteArray full = sampleDatagram(3, 3);
    const QByteArray bad[] = {
        QByteArray(),
        QByteArray("<134>"),
        prefixed("").left(30),
        prefixed(""),                  // the prefix alone: no text
        prefixed(QByteArray(1, '\0')), // no count or kind byte
        full.left(34),                 // no kind byte
        full.left(full.size() - 1),    // last sample cut
        sampleDatagram(200, 3),        // count above what follows
        sampleDatagram(255, 0),
    };
    for (const QByteArray& d : bad)
        sendRaw(d);
    ASSERT_TRUE(m.sync());
    EXPECT_EQ(m.lines().size(), 0);
    EXPECT_EQ(m.dialog.analysis().storedSamples(), 0u);

    // A whole sample datagram reaches the analysis and adds no line either.
    sendRaw(full);
    ASSERT_TRUE(m.sync());
    EXPECT_EQ(m.lines().size(), 0);
    EXPECT_EQ(m.dialog.analysis().storedSamples(), 3u);
}

TEST_F(DebugTest, SampleDatagramsAreAnalysedWindowByWindow) {
    Monitor m;
    // 255 samples 5 us apart per datagram; 80 datagrams span 102,000 us, so the
    // first window is computed and its samples leave the analysis.
    for (int i = 0; i < 80; ++i)
        sendRaw(sampleDatagram(255, 255, i * 255 * 5));
    ASSERT_TRUE(m.sync());
    ASSERT_TRUE(waitFor([&] { return !m.dialog.analysis().windowReady(); }));
    EXPECT_LT(m.dialog.analysis().storedSamples(), 80u * 255u);
    EXPECT_GT(m.dialog.analysis().storedSamples(), 0u);
    EXPECT_EQ(m.lines().size(), 0);
}

// The monitor sends a target nothing; still no button takes Return at open
// ("clear" would empty the log, "save log" open a file dialog), and Escape
// closes the monitor and leaves the main dialog that opened it open.
TEST_F(DebugTest, KeysAtOpen) {
    QDialog opener;
    opener.show();
    Debug dialog(&opener);
    qvkeys::expectHarmlessKeysAtOpen(dialog, &opener, {"clearButton", "saveButton", "closeButton"},
                                     [] { return std::string(); });
}

TEST_F(DebugTest, TakenPortIsReported) {
    QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    gDebugOutput.clear();
    {
        // Held by another monitor, and by a program that shares its address.
        Debug first;
        EXPECT_TRUE(first.listening());
        Debug second;
        EXPECT_FALSE(second.listening());
    }
    {
        QUdpSocket holder;
        ASSERT_TRUE(holder.bind(QHostAddress::LocalHostIPv6, Debug::kPort,
                                QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        Debug third;
        EXPECT_FALSE(third.listening());
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(std::count(gDebugOutput.begin(), gDebugOutput.end(), QStringLiteral("Socket Error")), 2);

    // Without a socket the dialog still works; once the port is free a new one listens.
    Monitor m;
    ASSERT_TRUE(m.sync());
}

TEST_F(DebugTest, FloodLeavesTheWindowResponsive) {
    Monitor m;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    // A safety bound so a broken monitor ends the test instead of hanging it.
    constexpr uint64_t kLimit = 5'000'000;
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed) && sent.fetch_add(1) < kLimit)
                LogLine(7) << "SYNCHRO_STATUS_ANS flood line with some text to parse " << sent.load();
        });

    // The timer only fires when the event loop turns between datagram batches.
    int ticks = 0;
    QTimer timer;
    timer.setInterval(2);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 50) stop = true;
    });
    timer.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (stop || sent.load() >= kLimit) loop.quit();
    });
    poll.start(1);
    loop.exec();
    stop = true;
    for (std::thread& t : senders)
        t.join();
    timer.stop();

    EXPECT_GE(ticks, 50);
    EXPECT_LT(sent.load(), kLimit) << "the senders ran out before the timer turned 50 times";
    // Lines reach the view in batches, one append interval after the first of
    // them: the 50 ticks may end just before the first batch is due.
    QElapsedTimer waited;
    waited.start();
    while (m.log()->blockCount() <= 1 && waited.elapsed() < 10 * Debug::kAppendMilliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_GT(m.log()->blockCount(), 1);
    // The rest of the flood is still drained afterwards.
    ASSERT_TRUE(m.sync());
}

// Whoever sends to the port cannot grow the view without end: it keeps the
// newest lines up to its bounds, and a line longer than the bound is cut.
TEST_F(DebugTest, TheViewKeepsABoundedTailAndCutsLongLines) {
    Monitor m;
    const int total = Debug::kMaxLines + 2000;
    for (int i = 0; i < total; ++i) {
        sendRaw(prefixed("flood " + QByteArray::number(i)));
        // Let the monitor drain its socket before the system's buffer is full.
        if (i % 50 == 49)
            for (int turn = 0; turn < 3; ++turn) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
    }
    sendRaw(prefixed("long " + QByteArray(8000, 'x')));
    ASSERT_TRUE(m.sync());
    QTextDocument* document = m.log()->document();
    EXPECT_LE(m.log()->blockCount(), Debug::kMaxLines + 1);
    EXPECT_LE(document->characterCount(), Debug::kMaxCharacters + 1);
    EXPECT_FALSE(m.log()->toPlainText().startsWith(QStringLiteral("flood 0\n"))) << "the oldest lines went";
    QTextBlock block = document->lastBlock();
    while (block.isValid() && !block.text().contains(QStringLiteral("Host  : long ")))
        block = block.previous();
    ASSERT_TRUE(block.isValid()) << "the long line is shown";
    EXPECT_EQ(block.text().size(), Debug::kMaxLineCharacters);
    EXPECT_TRUE(block.text().endsWith(QLatin1StringView(Debug::kCutMark)));
    for (QTextBlock b = document->firstBlock(); b.isValid(); b = b.next())
        ASSERT_LE(b.text().size(), Debug::kMaxLineCharacters);
}

TEST_F(DebugTest, ButtonsClearCloseAndSaveTheLog) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("monitor.log"));
    {
        // A longer file is replaced, not overwritten in part.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(10000, 'x'));
    }
    Monitor m;
    logLine("first line");
    ASSERT_TRUE(m.sync());
    const QString shown = m.log()->toPlainText();

    // The save dialog (and the question whether to replace the file) are modal:
    // a timer answers them from inside their own event loops, through queued
    // calls, as a timer does not fire again while its own handler runs.
    QString title, filter;
    auto answer = [&](const QString& file) {
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [&, timer, file] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QFileDialog*>(modal)) {
                title = box->windowTitle();
                filter = box->selectedNameFilter();
                if (file.isEmpty()) {
                    QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
                    timer->deleteLater();
                } else {
                    box->selectFile(file);
                    QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
                }
            } else if (auto* question = qobject_cast<QMessageBox*>(modal)) {
                QMetaObject::invokeMethod(question->button(QMessageBox::Yes), "click", Qt::QueuedConnection);
                timer->deleteLater();
            }
        });
        timer->start(10);
    };
    answer(path);
    m.click("saveButton");
    EXPECT_EQ(title, QStringLiteral("save log"));
    EXPECT_EQ(filter, QStringLiteral("Log Files (*.log)"));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), shown);

    // A cancelled dialog writes nothing.
    title.clear();
    answer(QString());
    m.click("saveButton");
    EXPECT_EQ(title, QStringLiteral("save log"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("monitor.log")});

    m.click("clearButton");
    EXPECT_TRUE(m.log()->toPlainText().isEmpty());

    m.dialog.show();
    ASSERT_TRUE(m.dialog.isVisible());
    m.click("closeButton");
    EXPECT_FALSE(m.dialog.isVisible());
}

TEST_F(DebugTest, FormHoldsTheNamedWidgets) {
    Debug d;
    EXPECT_EQ(d.objectName(), QStringLiteral("Debug"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Debug"));
    EXPECT_EQ(d.size(), QSize(725, 548));
    struct Widget {
        const char* name;
        QRect geometry;
        const char* text;
    };
    const Widget labels[] = {
        {"label_5", {10, 10, 101, 16}, "InterfaceMTU"},      {"label_6", {120, 10, 101, 16}, "ActiveMtu"},
        {"label_7", {230, 10, 101, 16}, "StreamMTU"},        {"label_10", {340, 10, 101, 16}, "MS Mode"},
        {"label_8", {450, 10, 101, 16}, "PacketStreamSize"}, {"label_12", {550, 25, 31, 21}, "X"},
        {"label_9", {580, 10, 101, 16}, "Packets/1Cycle"},   {"label", {10, 50, 101, 16}, "Profile"},
        {"label_2", {120, 50, 101, 16}, "Transfer Cycle"},   {"label_3", {230, 50, 101, 16}, "Feedback"},
        {"label_4", {340, 50, 101, 16}, "Target Latency"},
    };
    for (const Widget& w : labels) {
        auto* label = d.findChild<QLabel*>(QString::fromLatin1(w.name));
        ASSERT_NE(label, nullptr) << w.name;
        EXPECT_EQ(label->geometry(), w.geometry) << w.name;
        EXPECT_EQ(label->text(), QString::fromLatin1(w.text)) << w.name;
        EXPECT_EQ(label->parentWidget()->objectName(), QStringLiteral("frame")) << w.name;
    }
    const Widget fields[] = {
        {"ifmtuEdit", {10, 30, 101, 20}, ""},   {"actmtuEdit", {120, 30, 101, 20}, ""},
        {"strmtuEdit", {230, 30, 101, 20}, ""}, {"msmodeEdit", {340, 31, 101, 20}, ""},
        {"psizeEdit", {450, 30, 101, 20}, ""},  {"packetsEdit", {580, 30, 101, 20}, ""},
        {"modeEdit", {10, 70, 101, 20}, ""},    {"cycleEdit", {120, 70, 101, 20}, ""},
        {"infoEdit", {230, 70, 101, 20}, ""},   {"latencyEdit", {340, 70, 101, 20}, ""},
    };
    for (const Widget& w : fields) {
        auto* edit = d.findChild<QLineEdit*>(QString::fromLatin1(w.name));
        ASSERT_NE(edit, nullptr) << w.name;
        EXPECT_EQ(edit->geometry(), w.geometry) << w.name;
        EXPECT_TRUE(edit->isReadOnly()) << w.name;
    }
    const Widget buttons[] = {
        {"closeButton", {450, 70, 75, 23}, "close"},
        {"clearButton", {530, 70, 75, 23}, "clear"},
        {"saveButton", {610, 70, 75, 23}, "save log"},
    };
    for (const Widget& w : buttons) {
        auto* button = d.findChild<QPushButton*>(QString::fromLatin1(w.name));
        ASSERT_NE(button, nullptr) << w.name;
        EXPECT_EQ(button->geometry(), w.geometry) << w.name;
        EXPECT_EQ(button->text(), QString::fromLatin1(w.text)) << w.name;
    }
    auto* text = d.findChild<QPlainTextEdit*>(QStringLiteral("debugText"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->minimumSize(), QSize(691, 411));
    EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
