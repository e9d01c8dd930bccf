// The bound on an update server's reply: a scripted reply (no network) whose
// body comes in pieces and whose progress signals carry any counts, watched by
// the bound as the update dialog's requests are. Input: eight bytes of limit,
// one of mode, then events of three bytes (kind, 16-bit value). With the
// program's own times nothing but the size can end a reply within one input:
// a reply ends exactly when what came or was announced passes its limit, and
// its abort follows. The other mode shortens the rate span to a millisecond
// and lets the timers run, for the rate check's own paths.
#include "QtFuzzApp.h"

#include "update/ReplyBound.h"
#include "update/UpdateTimes.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QUrl>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

class ScriptReply : public QNetworkReply {
  public:
    ScriptReply() {
        setUrl(QUrl(QStringLiteral("https://update.invalid/list.txt")));
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    void abort() override { aborted = true; }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return body.size() + QIODevice::bytesAvailable(); }

    void arrive(qint64 n) {
        body.append(QByteArray(n, 'x'));
        emit readyRead();
    }
    void announce(qint64 received, qint64 total) { emit downloadProgress(received, total); }
    void take(qint64 n) { body.remove(0, std::min<qint64>(n, body.size())); }
    void end() {
        setFinished(true);
        emit finished();
    }

    QByteArray body;
    bool aborted = false;

  protected:
    qint64 readData(char* data, qint64 max) override {
        const qint64 n = std::min<qint64>(max, body.size());
        std::memcpy(data, body.constData(), static_cast<size_t>(n));
        body.remove(0, n);
        return n;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::qtApp();
    if (size < 9 || size > 30000) return 0;
    uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    const qint64 limit = static_cast<qint64>(raw % (uint64_t{1} << 20));
    const bool timed = (data[8] & 1) != 0;
    UpdateTimes times;
    if (timed) times.rateSpan = PicoTime::fromMilliseconds(1);

    auto* reply = new ScriptReply;
    ReplyBound::attach(reply, limit, times);
    // What came so far, and the most the bound was shown: bytes waiting at a
    // readyRead, or a progress signal's counts.
    qint64 came = 0, seen = 0;
    for (size_t at = 9; at + 3 <= size && !reply->isFinished(); at += 3) {
        const qint64 value = data[at + 1] | qint64{data[at + 2]} << 8;
        switch (data[at] % 6) {
        case 0:
            came += value;
            seen = std::max(seen, reply->body.size() + value);
            reply->arrive(value);
            break;
        case 1: // a progress with the body's size announced, as a server's length gives it
            reply->announce(std::min(value, came), value * 64);
            seen = std::max({seen, std::min(value, came), value * 64});
            break;
        case 2: // a progress with no size known
            reply->announce(std::min(value, came), -1);
            seen = std::max(seen, std::min(value, came));
            break;
        case 3:
            reply->take(value);
            break;
        case 4:
            QCoreApplication::processEvents(QEventLoop::AllEvents, timed ? 2 : 0);
            break;
        default:
            reply->end();
            break;
        }
        if (!reply->isFinished() && !timed) check(ReplyBound::ended(reply) == (seen > limit));
    }
    // A bound found in this turn queues its abort: the posted call runs next.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    if (ReplyBound::ended(reply) && !reply->isFinished()) check(reply->aborted);
    delete reply;
    return 0;
}
