// Which settings file a driver object reads: the per-user "setting.inf", else
// the file that "lodevane.inf" in the driver folder names when it belongs to
// the user running the driver, else the factory file "setting_org.inf" itself. When a user file and the
// factory file both load and their Version keys differ (a missing key reads as empty, so two missing keys are
// equal), the factory values replace the user file's whole content and are written back to it, readable by
// its owner only.
#pragma once

#include <string>

struct SettingsResolution {
    std::string userPath;     // <app data>/PLAVENOR Quorvel/setting.inf; empty without an app-data folder
    std::string factoryPath;  // <driver folder>setting_org.inf
    std::string settingsPath; // the file the driver reads for its whole life
    bool userFileExists = false;
    bool factoryCopied = false; // the factory values were written over the user file

    // driverFolder ends in the path separator; appDataFolder has none at its end
    // (empty when unknown: then there is no per-user file).
    static SettingsResolution resolve(const std::string& driverFolder, const std::string& appDataFolder);
    // The same choice of file without writing anything (factoryCopied stays
    // false): which file a driver of that folder reads, for a host to name.
    static SettingsResolution locate(const std::string& driverFolder, const std::string& appDataFolder);
};
