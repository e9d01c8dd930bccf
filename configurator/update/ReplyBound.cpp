#include "update/ReplyBound.h"

#include "common/ProgramLog.h"
#include "update/UpdateTimes.h"

#include <QDebug>
#include <QMetaObject>
#include <QNetworkReply>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// A time for a timer: whole milliseconds, at least 1, at most what it takes.
int timerMs(PicoTime t) {
    return static_cast<int>(std::clamp<uint64_t>(t.toMilliseconds(), 1, INT_MAX));
}

} // namespace

void ReplyBound::attach(QNetworkReply* reply, qint64 limit) {
    new ReplyBound(reply, limit);
}

ReplyBound::ReplyBound(QNetworkReply* reply, qint64 limit) : QObject(reply), reply_(reply), limit_(limit) {
    const int spanMs = timerMs(UpdateTimes::rateSpan());
    spanBytes_ = std::max<qint64>(1, kLowestRate * spanMs / 1000);
    whole_.setSingleShot(true);
    connect(&whole_, &QTimer::timeout, this, [this] { end("took longer than its whole time"); });
    connect(&span_, &QTimer::timeout, this, &ReplyBound::spanEnded);
    connect(reply, &QNetworkReply::downloadProgress, this, &ReplyBound::progress);
    connect(reply, &QNetworkReply::finished, this, [this] {
        ended_ = true;
        whole_.stop();
        span_.stop();
    });
    whole_.start(timerMs(UpdateTimes::whole()));
    span_.start(spanMs);
}

void ReplyBound::progress(qint64 received, qint64 total) {
    received_ = received;
    if (received > limit_ || total > limit_) end("is larger than its limit");
}

void ReplyBound::spanEnded() {
    if (received_ - atSpanStart_ < spanBytes_) {
        end("came slower than the lowest rate");
        return;
    }
    atSpanStart_ = received_;
}

// The abort runs after the signal that found the bound, outside the reply's
// own handlers; the reply then ends with its error as for any failure.
void ReplyBound::end(const char* why) {
    if (ended_) return;
    ended_ = true;
    whole_.stop();
    span_.stop();
    qCDebug(lcConfigura).noquote() << "update request" << reply_->url().path() << why << "after" << received_
                                   << "bytes";
    QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
}
