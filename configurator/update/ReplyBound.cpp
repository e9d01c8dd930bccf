#include "update/ReplyBound.h"

#include "common/ProgramLog.h"
#include "update/UpdateTimes.h"

#include <QDebug>
#include <QMetaObject>
#include <QNetworkReply>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

constexpr char kEnded[] = "qvBoundEnded";

// A time for a timer: whole milliseconds, at least 1, at most what it takes.
int timerMs(PicoTime t) {
    return static_cast<int>(std::clamp<uint64_t>(t.toMilliseconds(), 1, INT_MAX));
}

} // namespace

void ReplyBound::attach(QNetworkReply* reply, qint64 limit, const UpdateTimes& times) {
    new ReplyBound(reply, limit, times);
}

bool ReplyBound::ended(const QNetworkReply* reply) {
    return reply->property(kEnded).toBool();
}

ReplyBound::ReplyBound(QNetworkReply* reply, qint64 limit, const UpdateTimes& times)
    : QObject(reply), reply_(reply), limit_(limit) {
    clock_.start();
    spanMs_ = timerMs(times.rateSpan);
    spanBytes_ = std::max<qint64>(1, kLowestRate * spanMs_ / 1000);
    // The network is read no further than one byte past the limit: that byte
    // tells a body beyond it from one that ends at it.
    if (limit_ >= 0 && limit_ < INT64_MAX) reply_->setReadBufferSize(limit_ + 1);
    whole_.setSingleShot(true);
    rate_.setSingleShot(true);
    rate_.setTimerType(Qt::PreciseTimer);
    connect(&whole_, &QTimer::timeout, this, [this] { end("took longer than its whole time"); });
    connect(&rate_, &QTimer::timeout, this, &ReplyBound::rateCheck);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyBound::arrived);
    connect(reply, &QNetworkReply::downloadProgress, this, &ReplyBound::progress);
    connect(reply, &QNetworkReply::finished, this, [this] {
        ended_ = true;
        whole_.stop();
        rate_.stop();
    });
    whole_.start(timerMs(times.whole));
    scheduleRateCheck();
}

void ReplyBound::arrived() {
    took(reply_->bytesAvailable());
}

void ReplyBound::progress(qint64 received, qint64 total) {
    if (total > limit_) {
        end("is larger than its limit");
        return;
    }
    took(received);
}

void ReplyBound::took(qint64 received) {
    if (ended_ || received <= received_) return;
    received_ = received;
    if (received_ > limit_) {
        end("is larger than its limit");
        return;
    }
    const qint64 now = elapsedMs();
    if (!arrivals_.empty() && arrivals_.back().first == now)
        arrivals_.back().second = received_;
    else
        arrivals_.emplace_back(now, received_);
    // What came up to an arrival no longer matters once the bytes after it
    // make a span's worth on their own.
    while (arrivals_.front().second <= received_ - spanBytes_)
        arrivals_.pop_front();
    scheduleRateCheck();
}

// A span ending at t holds the bytes that arrived after t minus the span.
// Without further bytes, the first span that holds too few ends when the
// oldest arrival it needs leaves it; before a span's worth has come at all,
// that is the end of the first span.
qint64 ReplyBound::rateDeadline() const {
    if (received_ < spanBytes_ || arrivals_.empty()) return spanMs_ + kArrivalGraceMs;
    return arrivals_.front().first + spanMs_ + kArrivalGraceMs;
}

void ReplyBound::scheduleRateCheck() {
    const qint64 deadline = rateDeadline();
    if (deadline == scheduled_ && rate_.isActive()) return;
    scheduled_ = deadline;
    rate_.start(static_cast<int>(std::clamp<qint64>(deadline - elapsedMs(), 1, INT_MAX)));
}

void ReplyBound::rateCheck() {
    // Bytes that came with the timer are counted first.
    took(reply_->bytesAvailable());
    if (ended_) return;
    // Inclusive: the span ending at the deadline itself still holds enough.
    if (elapsedMs() > rateDeadline()) {
        end("came slower than the lowest rate");
        return;
    }
    scheduleRateCheck();
}

// The abort runs after the signal that found the bound, outside the reply's
// own handlers; the reply then ends with its error as for any failure. The
// reply reads nothing beyond its limit meanwhile.
void ReplyBound::end(const char* why) {
    if (ended_) return;
    ended_ = true;
    whole_.stop();
    rate_.stop();
    reply_->setProperty(kEnded, true);
    qCDebug(lcConfigura).noquote() << "update request" << reply_->url().path() << why << "after" << received_
                                   << "bytes";
    QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
}
