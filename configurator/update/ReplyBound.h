#pragma once
// The bounds of one request to the update server, kept beside its reply: the
// body's size, the request's whole time and the lowest rate its body may
// come at. The transfer time-out of the request itself limits only silence; a
// server that sends a byte now and then would hold a download open for ever.
// A reply beyond a bound is aborted (it ends with the error "operation
// canceled") and a log line says which bound ended it.
//
//   size        the limit the request was made with; the reply reads no
//               more than one byte beyond it from the network
//   whole time  the whole time of the UpdateTimes given, 30 min shipped
//   lowest rate kLowestRate bytes a second over every span of
//               their rateSpan (30 s) until the reply ends: the
//               span slides with the time (any span from the request's
//               start on), and its bytes are counted as they arrive. The
//               bound is inclusive: a span that holds exactly the lowest
//               rate's bytes passes, and bytes that reach the program up to
//               kArrivalGraceMs after a span's end count to it (a piece
//               the server sends on time is a little late through its
//               timer and the network), so a body sent at exactly the
//               lowest rate is taken
//
// The reply's owner reads its body only once it has finished, so the bytes
// the reply holds are the bytes that arrived.

#include "update/UpdateTimes.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

#include <deque>
#include <utility>

class QNetworkReply;

class ReplyBound : public QObject {
    Q_OBJECT

  public:
    static constexpr qint64 kLowestRate = 1024;
    static constexpr qint64 kArrivalGraceMs = 250;

    // Watches the reply (and goes with it).
    static void attach(QNetworkReply* reply, qint64 limit, const UpdateTimes& times);
    // A bound ended the reply. Its abort is queued, so a reply whose last
    // bytes went beyond its limit may still finish without an error first.
    static bool ended(const QNetworkReply* reply);

  private:
    ReplyBound(QNetworkReply* reply, qint64 limit, const UpdateTimes& times);
    void arrived();
    void progress(qint64 received, qint64 total);
    void took(qint64 received);
    // The time from the request at which the rate falls short unless more
    // bytes come, and the check at that time.
    qint64 rateDeadline() const;
    void scheduleRateCheck();
    void rateCheck();
    qint64 elapsedMs() const { return clock_.elapsed(); }
    void end(const char* why);

    QNetworkReply* reply_;
    qint64 limit_;
    qint64 received_ = 0;
    qint64 spanMs_ = 0;
    qint64 spanBytes_ = 0;
    // The arrivals that can still matter to a span, oldest first: the time
    // from the request (ms) and the bytes received by then, one entry a
    // millisecond. An arrival is dropped once the bytes after it fill a span
    // at the lowest rate by themselves.
    std::deque<std::pair<qint64, qint64>> arrivals_;
    qint64 scheduled_ = -1;
    QElapsedTimer clock_;
    QTimer whole_;
    QTimer rate_;
    bool ended_ = false;
};
