// A driver's folders for the life of the object: a fresh temporary tree with
// the driver folder (where the module and setting_org.inf lie) and a per-user
// configuration folder that $XDG_CONFIG_HOME points at; the old setting comes
// back after.
#pragma once

#include <string>

namespace qvtest {

class DriverFolders {
  public:
    DriverFolders();
    ~DriverFolders();
    DriverFolders(const DriverFolders&) = delete;
    DriverFolders& operator=(const DriverFolders&) = delete;

    const std::string& root() const { return root_; }
    // Ends in "/".
    const std::string& driverFolder() const { return driver_; }
    // $XDG_CONFIG_HOME, without a trailing "/".
    const std::string& configFolder() const { return config_; }
    // <config>/PLAVENOR Quorvel/setting.inf
    std::string userPath() const;
    std::string factoryPath() const { return driver_ + "setting_org.inf"; }

    // Writes text to path, making its folder first.
    static void write(const std::string& path, const std::string& text);
    // The file's bytes; empty when it does not exist.
    static std::string read(const std::string& path);
    static bool exists(const std::string& path);

  private:
    std::string root_;
    std::string driver_;
    std::string config_;
    std::string saved_;
    bool hadSaved_ = false;
};

} // namespace qvtest
