#include "update/UpdateServer.h"

#include "common/ProgramLog.h"
#include "vorpa/SettingsFile.h"

#include "update/ReplyBound.h"
#include "update/UpdateTimes.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslSocket>
#include <QUrl>
#include <QVariant>

#include <chrono>

namespace {

constexpr char kCredentials[] = "qvCredentials";
constexpr char kRedirects[] = "qvRedirects";
constexpr char kLimit[] = "qvLimit";
constexpr int kHttpsPort = 443;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The update requests carry no cookies: whatever a server sets is dropped.
class NoCookieJar : public QNetworkCookieJar {
  public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
    bool insertCookie(const QNetworkCookie&) override { return false; }
    bool updateCookie(const QNetworkCookie&) override { return false; }
};

// The certificates of the CA file, read whole within the settings files'
// bound and handed over as bytes: Qt's own lookup of a path takes a missing
// file's name as a pattern and searches the folders below its parent for it.
QList<QSslCertificate> readCaFile(const std::string& path, std::string& why) {
    const QFileInfo info(QString::fromStdString(path));
    if (!info.exists()) {
        why = "not found";
        return {};
    }
    if (!info.isFile()) {
        why = "not a file";
        return {};
    }
    std::string bytes;
    bool tooLarge = false;
    if (!SettingsFile::readFile(path, bytes, tooLarge)) {
        why = tooLarge ? "larger than " + std::to_string(SettingsFile::kMostFileBytes) + " bytes"
                       : "not readable";
        return {};
    }
    // A file that says it is empty may still fail to read (a kernel file
    // such as /proc/self/mem gives an error at once): that is not an empty file.
    if (bytes.empty()) {
        QFile probe(info.filePath());
        char byte = 0;
        if (!probe.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || probe.read(&byte, 1) < 0) {
            why = "not readable";
            return {};
        }
    }
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromData(QByteArray::fromStdString(bytes), QSsl::Pem);
    if (certificates.isEmpty()) why = "no certificate";
    return certificates;
}

} // namespace

UpdateServer::UpdateServer(const UpdateSettings& settings, const UpdateTimes& times)
    : settings_(settings), times_(times) {
    if (settings_.complete())
        authorization_ =
            "Basic " + QByteArray::fromStdString(settings_.user + ":" + settings_.password).toBase64();
    tls_ = QSslConfiguration::defaultConfiguration();
    tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls_.setProtocol(QSsl::SecureProtocols);
    if (!settings_.caFile.empty()) {
        std::string why;
        const QList<QSslCertificate> own = readCaFile(settings_.caFile, why);
        if (own.isEmpty()) {
            caProblem_ = std::string(kBadCaFile) + " (" + settings_.caFile + ": " + why + ")";
            qCDebug(lcConfigura).noquote() << "CA file not used:" << QString::fromStdString(settings_.caFile)
                                           << QString::fromStdString(why);
        } else {
            // Setting the list switches off the system's roots loaded on
            // demand; they are added first, so the own file only adds trust.
            tls_.setCaCertificates(QSslConfiguration::systemCaCertificates() + own);
        }
    }
}

std::string UpdateServer::baseHost() const {
    return settings_.problem().empty() ? settings_.host : std::string();
}

void UpdateServer::prepare(QNetworkAccessManager& manager) {
    manager.setCookieJar(new NoCookieJar(&manager));
}

std::string UpdateServer::problem() const {
    const std::string settingsProblem = settings_.problem();
    if (!settingsProblem.empty()) return settingsProblem;
    return caProblem_;
}

std::string UpdateServer::refusal(bool toConfiguredServer, bool https) const {
    if (toConfiguredServer) {
        const std::string settingsProblem = settings_.problem();
        if (!settingsProblem.empty()) return settingsProblem;
    }
    // The CA file the user named may be in the file that was not read.
    if (https && settings_.filePublic) return UpdateSettings::kNotPrivate;
    if (https && !caProblem_.empty()) return caProblem_;
    return std::string();
}

bool UpdateServer::sameOrigin(const QUrl& url) const {
    if (!settings_.complete() || url.scheme() != QLatin1String("https")) return false;
    const QUrl server(QString::fromStdString("https://" + settings_.host + "/"));
    return url.host().compare(server.host(), Qt::CaseInsensitive) == 0 &&
           url.port(kHttpsPort) == server.port(kHttpsPort);
}

QNetworkReply* UpdateServer::get(QNetworkAccessManager& manager, const QUrl& url, qint64 limit) const {
    return send(manager, url, limit, sameOrigin(url), 0);
}

QNetworkReply* UpdateServer::send(QNetworkAccessManager& manager, const QUrl& url, qint64 limit,
                                  bool withCredentials, int redirects) const {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(times_.request.toMilliseconds()));
    request.setSslConfiguration(tls_);
    if (withCredentials && !problem().empty()) withCredentials = false;
    if (withCredentials) request.setRawHeader("Authorization", authorization_);
    QNetworkReply* reply = manager.get(request);
    reply->setProperty(kCredentials, withCredentials);
    reply->setProperty(kRedirects, redirects);
    reply->setProperty(kLimit, limit);
    // A body beyond its size, its whole time or below the lowest rate ends the request.
    ReplyBound::attach(reply, limit, times_);
    return reply;
}

QNetworkReply* UpdateServer::follow(QNetworkReply* reply) const {
    if (reply->error() != QNetworkReply::NoError || ReplyBound::ended(reply)) return nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!isRedirect(status)) return nullptr;
    const int redirects = reply->property(kRedirects).toInt();
    if (redirects >= kMostRedirects) return nullptr;
    const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!location.isValid()) return nullptr;
    const QUrl next = reply->url().resolved(location);
    // Only to another web address: the manager would also read local files.
    if (next.scheme() != QLatin1String("https") && next.scheme() != QLatin1String("http")) return nullptr;
    // Never from HTTPS down to plain HTTP.
    if (reply->url().scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
        return nullptr;
    const bool withCredentials = reply->property(kCredentials).toBool() && sameOrigin(next);
    QNetworkAccessManager* manager = reply->manager();
    if (manager == nullptr) return nullptr;
    return send(*manager, next, reply->property(kLimit).toLongLong(), withCredentials, redirects + 1);
}

int UpdateServer::errorCode(QNetworkReply* reply) {
    if (ReplyBound::ended(reply)) return static_cast<int>(QNetworkReply::OperationCanceledError);
    if (reply->error() != QNetworkReply::NoError) return static_cast<int>(reply->error());
    if (!isRedirect(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())) return 0;
    if (reply->property(kRedirects).toInt() >= kMostRedirects)
        return static_cast<int>(QNetworkReply::TooManyRedirectsError);
    return static_cast<int>(QNetworkReply::InsecureRedirectError);
}
