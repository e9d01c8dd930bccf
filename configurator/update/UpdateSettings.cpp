/*
 * Gathers the update server's settings: load reads the private settings file in the given folder,
 * making it from a template when it is missing, and then lets each non-empty environment variable
 * replace its value. A file that group or others may use is not read; filePublic then makes
 * problem() report it ahead of anything the environment fills in. complete() and problem() judge
 * the merged values: a valid host with a user and a password make the server usable.
 */
#include "update/UpdateSettings.h"
#include "common/ProgramLog.h"

#include "vorpa/SettingsFile.h"

#include "platform/shell.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cstdlib>

namespace {

// Every key is present and empty, in section global, so a fresh file leaves each default as it is.
constexpr char kTemplate[] =
    "; The update server of the configuration program. Keep this file readable by\r\n"
    "; you alone: the program ignores it when others may read it.\r\n"
    "[global]\r\n"
    "UpdateHost=\r\n"
    "UpdateUser=\r\n"
    "UpdatePassword=\r\n"
    "UpdateCAFile=\r\n"
    "InstallerCommand=\r\n"
    "FirmwareLimit=\r\n";

// A decimal number of bytes, 1 or more; anything else keeps the default.
uint64_t byteCount(const std::string& text, uint64_t fallback) {
    // At most 19 digits keeps value * 10 within 64 bits. "4096" gives 4096, while "0", "4k" and ""
    // keep the fallback.
    if (text.empty() || text.size() > 19) return fallback;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value != 0 ? value : fallback;
}

void fromEnvironment(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    // An empty variable counts as unset and never clears a value from the file.
    if (text != nullptr && *text != '\0') value = text;
}

// Made with access for the owner alone; an existing file is left as it is.
void createPrivateFile(const QString& path) {
    QFile file(path);
    // NewOnly fails on an existing file; the owner-only permissions are applied only when the file
    // is made.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    file.write(kTemplate);
    file.close();
    qCDebug(lcConfigura).noquote() << "made" << path;
}

} // namespace

UpdateSettings UpdateSettings::load(const std::string& settingsFolder) {
    UpdateSettings settings;
    if (!settingsFolder.empty()) {
        const std::string path = settingsFolder + (settingsFolder.back() == '/' ? "" : "/") + kFileName;
        const QString qpath = QString::fromStdString(path);
        settings.filePath = path;
        // The file is made only when the folders could be made private.
        if (!QFileInfo::exists(qpath) && platform::makePrivateFolders(settingsFolder))
            createPrivateFile(qpath);
        const QFileInfo info(qpath);
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        // Any group or other bit, as in mode 0640, counts: none of the file's values are read.
        if (info.exists() && (info.permissions() & others) != 0) {
            settings.filePublic = true;
            qCDebug(lcConfigura).noquote() << "not private, ignored:" << qpath;
        } else {
            SettingsFile file;
            file.setSection("global");
            if (file.load(path)) {
                settings.host = file.get("UpdateHost");
                settings.user = file.get("UpdateUser");
                settings.password = file.get("UpdatePassword");
                settings.caFile = file.get("UpdateCAFile");
                const std::string installer = file.get("InstallerCommand");
                // An empty InstallerCommand keeps the default installer.
                if (!installer.empty()) settings.installer = installer;
                settings.firmwareLimit = byteCount(file.get("FirmwareLimit"), settings.firmwareLimit);
            } else if (file.tooLarge()) {
                settings.fileTooLarge = true;
            }
        }
    }
    settings.takeEnvironment();
    return settings;
}

void UpdateSettings::takeEnvironment() {
    fromEnvironment("QUORVEL_UPDATE_HOST", host);
    fromEnvironment("QUORVEL_UPDATE_USER", user);
    fromEnvironment("QUORVEL_UPDATE_PASSWORD", password);
    fromEnvironment("QUORVEL_UPDATE_CA_FILE", caFile);
    fromEnvironment("QUORVEL_INSTALLER", installer);
    std::string limit;
    fromEnvironment("QUORVEL_FIRMWARE_LIMIT", limit);
    firmwareLimit = byteCount(limit, firmwareLimit);
}

bool UpdateSettings::validHost(const std::string& host) {
    if (host.empty()) return false;
    // Blanks, control bytes and characters that would add a path, query, fragment, user part or
    // escape are refused; the strict parse must then give a host with path "/" alone, so
    // "name:8443" passes and "a@b" does not.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '?' || c == '#' ||
            c == '@' || c == '%')
            return false;
    const QUrl url(QString::fromStdString("https://" + host + "/"), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() &&
           url.path() == QLatin1String("/");
}

bool UpdateSettings::complete() const {
    return validHost(host) && !user.empty() && !password.empty();
}

std::string UpdateSettings::problem() const {
    // A file that others may read is the user's to mend first, whatever the
    // environment completes: the server is not used until then.
    if (filePublic) return kNotPrivate;
    if (complete()) return std::string();
    // A file that was too large is reported before missing values; a host that is set but invalid
    // gives kBadHost.
    if (fileTooLarge) return std::string(kTooLarge) + " (" + filePath + ")";
    if (host.empty() || user.empty() || password.empty())
        return filePath.empty() ? std::string(kNotConfigured)
                                : std::string(kNotConfigured) + " (" + filePath + ")";
    return kBadHost;
}
