#pragma once
// The bounds of one request to the update server, kept beside its reply: the
// body's size, the request's whole time and the lowest rate its body may
// come at. The transfer time-out of the request itself limits only silence; a
// server that sends a byte now and then would hold a download open for ever.
// A reply beyond a bound is aborted (it ends with the error "operation
// canceled") and a log line says which bound ended it.
//
//   size        the limit the request was made with
//   whole time  UpdateTimes::whole(), 30 min by default
//   lowest rate kLowestRate bytes a second over every span of
//               UpdateTimes::rateSpan() (30 s) until the reply ends

#include <QObject>
#include <QTimer>
#include <QtGlobal>

class QNetworkReply;

class ReplyBound : public QObject {
    Q_OBJECT

  public:
    static constexpr qint64 kLowestRate = 1024;

    // Watches the reply (and goes with it).
    static void attach(QNetworkReply* reply, qint64 limit);

  private:
    ReplyBound(QNetworkReply* reply, qint64 limit);
    void progress(qint64 received, qint64 total);
    void spanEnded();
    void end(const char* why);

    QNetworkReply* reply_;
    qint64 limit_;
    qint64 received_ = 0;
    qint64 atSpanStart_ = 0;
    qint64 spanBytes_ = 0;
    QTimer whole_;
    QTimer span_;
    bool ended_ = false;
};
