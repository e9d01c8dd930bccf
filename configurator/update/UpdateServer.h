#pragma once
// The requests to the update server: plain GETs with a transfer time-out, the
// bounds of ReplyBound (size, whole time, lowest rate) and the TLS checks
// always on (the system's authorities and the configured CA file, read as
// settings files are: a regular file, no larger than they may be, at the path
// as it is named and nowhere else). The Basic authorization goes only
// over HTTPS to the configured host and port; a base that outside text names
// (an "http://" address, another host) gets requests without it. Redirects
// are followed here, a few at most, and never from HTTPS to plain HTTP: a
// request keeps its authorization only while the new address has the
// configured server's origin. The managers keep no cookies.

#include "update/UpdateSettings.h"
#include "update/UpdateTimes.h"

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

class UpdateServer {
  public:
    static constexpr int kMostRedirects = 5;
    // Status text of a CA file that gives no certificate; the problem names
    // the file and why after it, in brackets.
    static constexpr char kBadCaFile[] = "Error Update CA File";

    // times: the bounds of every request (the program's own unless a test gives others).
    explicit UpdateServer(const UpdateSettings& settings, const UpdateTimes& times = {});

    const UpdateSettings& settings() const { return settings_; }
    const UpdateTimes& times() const { return times_; }
    // The host of the category bases; empty while the server cannot be used.
    std::string baseHost() const;
    // Empty when requests may be sent; else the status text that says why not.
    std::string problem() const;
    // Why a request must not be sent (empty when it may): one to the
    // configured server while it cannot be used, or one over HTTPS while the
    // CA file gives no certificate.
    std::string refusal(bool toConfiguredServer, bool https) const;
    // The address is HTTPS to the configured host and port.
    bool sameOrigin(const QUrl& url) const;

    // Gives a manager a cookie jar that keeps nothing.
    static void prepare(QNetworkAccessManager& manager);
    // A GET of the address through the manager; the body may hold at most
    // limit bytes and must come within the bounds of ReplyBound (else the
    // request ends with an error).
    QNetworkReply* get(QNetworkAccessManager& manager, const QUrl& url, qint64 limit) const;
    // For a finished reply that redirects: the request to its new address,
    // through the same manager; null when the reply is no redirect, has been
    // redirected too often or leads from HTTPS to another scheme.
    QNetworkReply* follow(QNetworkReply* reply) const;
    // The reply's error code; a reply that a bound of ReplyBound ended counts
    // as canceled, a redirect that was not followed as too many redirects, or
    // as an insecure one (HTTPS to HTTP, or to no web address).
    static int errorCode(QNetworkReply* reply);

  private:
    QNetworkReply* send(QNetworkAccessManager& manager, const QUrl& url, qint64 limit, bool withCredentials,
                        int redirects) const;

    UpdateSettings settings_;
    UpdateTimes times_;
    QByteArray authorization_;
    QSslConfiguration tls_;
    // Why the CA file gives no certificate (the status text); empty when it does.
    std::string caProblem_;
};
