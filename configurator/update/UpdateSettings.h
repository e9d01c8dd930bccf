#pragma once
// The update server's configuration: its host (with a port when it is not
// 443), the user name and password of its Basic authorization, a CA file that
// is trusted besides the system's authorities, the installer command and the
// largest firmware image taken. The values come from the program's own file
// update.inf in the settings folder (made for the user alone, mode 0600) and
// from the environment, which wins over the file. They are never compiled
// in, logged or shown.
//
//   key in update.inf   environment variable        default
//   UpdateHost          QUORVEL_UPDATE_HOST          none
//   UpdateUser          QUORVEL_UPDATE_USER          none
//   UpdatePassword      QUORVEL_UPDATE_PASSWORD      none
//   UpdateCAFile        QUORVEL_UPDATE_CA_FILE       none (the system's authorities only)
//   InstallerCommand    QUORVEL_INSTALLER            msiexec
//   FirmwareLimit       QUORVEL_FIRMWARE_LIMIT       67108864 (bytes)

#include <cstdint>
#include <string>

class UpdateSettings {
  public:
    static constexpr char kFileName[] = "update.inf";
    static constexpr char kDefaultInstaller[] = "msiexec";
    static constexpr uint64_t kDefaultFirmwareLimit = uint64_t{64} << 20;

    // Status texts of a configuration that cannot be used.
    static constexpr char kNotConfigured[] = "Error Update Server Not Configured";
    static constexpr char kNotPrivate[] = "Error Update Settings Not Private";
    static constexpr char kBadHost[] = "Error Update Server Host";
    static constexpr char kTooLarge[] = "Error Update Settings Too Large";

    // Reads update.inf in the folder (made, empty and private, when it is
    // missing), then the environment. An empty folder reads the environment only.
    static UpdateSettings load(const std::string& settingsFolder);
    // Values as given (tests, and the environment's reading).
    UpdateSettings() = default;

    std::string host;
    std::string user;
    std::string password;
    std::string caFile;
    std::string installer = kDefaultInstaller;
    uint64_t firmwareLimit = kDefaultFirmwareLimit;
    // The file gave access to others, so none of its values was taken.
    bool filePublic = false;
    // The file was larger than a settings file may be, so it was not read.
    bool fileTooLarge = false;
    // The update.inf that load read or made; empty when none (the status text
    // of a server that is not configured names it).
    std::string filePath;

    // Host, user and password are all given and the host is a plain host
    // name or address with an optional port.
    bool complete() const;
    // Empty when the server can be used; else the status text that says why not.
    std::string problem() const;
    // "name", "name:port", "[v6 address]" or "[v6 address]:port"; nothing else.
    static bool validHost(const std::string& host);

  private:
    void takeEnvironment();
};
