// The debug monitor's datagrams: what reaches [::1]:19640 from anyone, log
// lines and timing-sample datagrams alike, through the monitor's own handling
// (the fields it picks values into, the line it shows, the spectrum analysis)
// on the offscreen platform. Input: datagrams of a 16-bit length and their
// bytes. Each line shown ends in one line end and keeps the line bound, the
// view keeps its tail, and the analysis keeps at most its sample bound.
#include "QtFuzzApp.h"

#include "debug/Debug.h"
#include "debug/FFTtask.h"

#include <QByteArray>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The monitor's datagram handling is private to the dialog; an explicit
// instantiation may name private members, so the harness reaches them without
// a change to the class.
QString takeDatagram(Debug& debug, const QByteArray& datagram);
void appendPending(Debug& debug);
QPlainTextEdit* viewOf(Debug& debug);
FFTtask& analysisOf(Debug& debug);
template <QString (Debug::*Take)(const QByteArray&), void (Debug::*Append)(), QPlainTextEdit* Debug::*View,
          FFTtask Debug::*Analysis>
struct DebugAccess {
    friend QString takeDatagram(Debug& debug, const QByteArray& datagram) { return (debug.*Take)(datagram); }
    friend void appendPending(Debug& debug) { (debug.*Append)(); }
    friend QPlainTextEdit* viewOf(Debug& debug) { return debug.*View; }
    friend FFTtask& analysisOf(Debug& debug) { return debug.*Analysis; }
};
template struct DebugAccess<&Debug::takeDatagram, &Debug::appendPending, &Debug::debugText_,
                            &Debug::analysis_>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::qtApp();
    static Debug* debug = new Debug;
    if (size > 20000) return 0;
    for (size_t at = 0; at + 2 <= size;) {
        size_t n = data[at] | size_t{data[at + 1]} << 8;
        at += 2;
        n = std::min(n, size - at);
        const QByteArray datagram(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(n));
        at += n;
        const QString line = takeDatagram(*debug, datagram);
        if (!line.isEmpty()) {
            check(line.endsWith(QLatin1Char('\n')));
            check(line.size() <= Debug::kMaxLineCharacters + 1);
        }
        // The sample reading on its own: all or nothing.
        std::vector<SpectralSample> samples;
        if (!FFTtask::readSamples(datagram, samples)) check(samples.empty());
        check(debug->analysis().storedSamples() <= FFTtask::kMaxSamples);
    }
    // One spectrum window at most per input (a window is a 16384-point transform).
    FFTtask& analysis = analysisOf(*debug);
    if (analysis.windowReady()) {
        const size_t before = analysis.storedSamples();
        (void)analysis.takeWindow();
        check(analysis.storedSamples() < before);
    }
    appendPending(*debug);
    QTextDocument* document = viewOf(*debug)->document();
    check(document->blockCount() <= Debug::kMaxLines);
    check(document->characterCount() - 1 <= Debug::kMaxCharacters);
    return 0;
}
