// Takes the screenshots of the debug monitor and the spectrum graph: shows the
// monitor, sends it the log lines of a stream start through the library's own
// log sender and timing samples as sample datagrams, shows a spectrum graph
// with the traces those samples give, and grabs both windows into PNG files.
//
//     debug_screenshot <output folder> [font pixel size]
//
// It binds [::1]:19640 and sends to it, so run it in a network namespace of its
// own and on a display (docs/debug-screenshot.sh does both).

// The library's headers come before Qt's: LogLine has an operation named emit,
// which Qt defines as a macro.
#include "vorpa/LogLine.h"
#include "vorpa/LogSink.h"

#include "debug/Debug.h"
#include "debug/FFTtask.h"
#include "debug/SpectralGraph.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QHostAddress>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QUdpSocket>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Timing samples, one per 5 us bin: a 1 kHz and a weaker 6 kHz component with
// noise. The first sample only opens the window (it shares bin 0 with the next).
std::vector<SpectralSample> timingSamples(int count) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<SpectralSample> out = {{0, 0.0f}};
    for (int i = 0; i < count; ++i) {
        const double t = i * 5e-6;
        const double v = 1.0 * std::sin(2 * std::numbers::pi * 1000 * t) +
                         0.3 * std::sin(2 * std::numbers::pi * 6000 * t) + noise(rng);
        out.push_back({5 * i + 2, static_cast<float>(v)});
    }
    return out;
}

QByteArray sampleDatagram(const SpectralSample* s, int n) {
    QByteArray d("<134>Mar 05 14:02:09 localhost ");
    d.append('\0').append('\0').append(static_cast<char>(n)).append('\1');
    for (int i = 0; i < n; ++i) {
        char bytes[8];
        std::memcpy(bytes, &s[i].timeUs, 4);
        std::memcpy(bytes + 4, &s[i].value, 4);
        d.append(bytes, 8);
    }
    return d;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: debug_screenshot <output folder> [font pixel size]\n");
        return 2;
    }
    QApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(argc > 2 ? std::atoi(argv[2]) : 11);
    QApplication::setFont(font);
    const QDir out(QString::fromLocal8Bit(argv[1]));

    if (!LogSink::openDefault() || !setLogLevelAndPort(6, LogSink::kPort)) {
        std::fprintf(stderr, "debug_screenshot: no log sender\n");
        return 1;
    }
    Debug monitor;
    if (!monitor.listening()) {
        std::fprintf(stderr, "debug_screenshot: port %u is taken\n", unsigned{Debug::kPort});
        return 1;
    }
    monitor.move(20, 20);
    monitor.show();

    SpectralGraph graph;
    graph.setWindowTitle(QStringLiteral("Spectrum"));
    graph.resize(725, 300);
    graph.move(20, 600);
    graph.setDecades(5);
    graph.setVerticalRange(1.2);
    graph.show();
    settle(300);

    // The lines of a stream start, as the driver and the library write them.
    const char* lines[] = {
        "ASIOInit",
        "Quorvel Find Library ReleaseNo : 148",
        "Quorvel Find OK",
        "InterfaceMTU=1500 ActiveMtu=1500",
        "DATASIZE_REQ smtu=1452 amtu=1500 min=500 req=0 max=9000",
        "LATENCY_REQ hw=2000us latency=20000us",
        "CONNECTPRE_REQ latency=20000us",
        "createBuffers",
        "start",
        "configTransfer profile",
        "PROFILE done 1ms",
        "start SPEED=48000",
        "start cycle=1000usec 1000.000000Hz size=1152 cycleMin=500usec 2000.000000Hz 1152x1ppc",
        "MS disable",
        "Target: play start 48000Hz 2ch",
        "info rcv 1  0.0012  0.0010 -0.0003 fs=48.0312",
        "info rcv 1  0.0008  0.0011 -0.0004 fs=48.0156",
    };
    for (const char* line : lines) {
        LogLine(6) << line;
        settle(5);
    }

    // Timing samples for three windows, sent as sample datagrams of 255 and fed
    // to an analysis of our own for the graph (the monitor keeps no result).
    const std::vector<SpectralSample> samples = timingSamples(3 * 16384 + 2100);
    QUdpSocket sender;
    FFTtask analysis;
    for (size_t i = 0; i < samples.size(); i += 255) {
        const int n = static_cast<int>(std::min<size_t>(255, samples.size() - i));
        sender.writeDatagram(sampleDatagram(&samples[i], n), QHostAddress::LocalHostIPv6, Debug::kPort);
        analysis.append(std::vector<SpectralSample>(samples.begin() + static_cast<std::ptrdiff_t>(i),
                                                    samples.begin() + static_cast<std::ptrdiff_t>(i) + n));
        while (analysis.windowReady())
            graph.addTrace(analysis.takeWindow());
        settle(2);
    }
    graph.setHighlighted(graph.traceCount());
    settle(500);

    const QString monitorFile = out.filePath(QStringLiteral("debug-monitor.png"));
    const QString graphFile = out.filePath(QStringLiteral("spectral-graph.png"));
    const bool ok = monitor.grab().save(monitorFile) && graph.grab().save(graphFile);
    std::printf("%s\n%s\n", qPrintable(monitorFile), qPrintable(graphFile));
    return ok ? 0 : 1;
}
