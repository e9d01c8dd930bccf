/*
 * Decides which settings file the driver reads and keeps it in step with the factory file. locate
 * tries the per-user setting.inf under the app-data folder first. Failing that, it takes the file
 * named by the Lodevane key of lodevane.inf in the driver folder, and otherwise falls back to the
 * factory setting_org.inf. resolve calls locate and, when a user file was found, compares the
 * global Version of both files. If they differ, it saves the factory file over the user file and
 * records the save's result in factoryCopied.
 */
#include "driver/SettingsResolution.h"

#include "driver/asio_quorvel_find.h"

#include "platform/shell.h"
#include "vorpa/PathUtil.h"
#include "vorpa/SettingsFile.h"

namespace {

constexpr char kGlobal[] = "global";

} // namespace

SettingsResolution SettingsResolution::locate(const std::string& driverFolder,
                                              const std::string& appDataFolder) {
    SettingsResolution r;
    const char sep = pathSeparator();
    if (!appDataFolder.empty())
        r.userPath = appDataFolder + sep + QUORVEL::BuildIdentity::displayName + sep + "setting.inf";
    // driverFolder is joined with no separator, so it must already end in one.
    r.factoryPath = driverFolder + "setting_org.inf";

    SettingsFile probe;
    if (!r.userPath.empty() && probe.load(r.userPath)) {
        r.settingsPath = r.userPath;
        r.userFileExists = true;
    } else {
        SettingsFile pathFile;
        pathFile.setSection(kGlobal);
        if (pathFile.load(driverFolder + "lodevane.inf")) {
            pathFile.setSection(kGlobal);
            const std::string named = pathFile.get("Lodevane");
            SettingsFile namedFile;
            // lodevane.inf lies beside the programs and is shared by every
            // user of the installation: the file it names is taken only when
            // it is the running user's own, never another user's settings.
            if (!named.empty() && platform::ownedByCurrentUser(named) && namedFile.load(named)) {
                r.settingsPath = named;
                r.userFileExists = true;
            }
        }
    }
    // Reached when the user file is missing or unreadable, when lodevane.inf or its Lodevane key
    // is missing, or when the named file fails the owner check or does not load.
    if (!r.userFileExists) r.settingsPath = r.factoryPath;
    return r;
}

SettingsResolution SettingsResolution::resolve(const std::string& driverFolder,
                                               const std::string& appDataFolder) {
    SettingsResolution r = locate(driverFolder, appDataFolder);
    SettingsFile factory;
    // The factory file must load for any comparison; with no user file, or an unreadable factory
    // file, factoryCopied is not set here.
    if (factory.load(r.factoryPath) && r.userFileExists) {
        SettingsFile user;
        if (user.load(r.settingsPath)) {
            factory.setSection(kGlobal);
            user.setSection(kGlobal);
            if (factory.get("Version") != user.get("Version"))
                r.factoryCopied = factory.savePrivate(r.settingsPath);
        }
    }
    return r;
}
