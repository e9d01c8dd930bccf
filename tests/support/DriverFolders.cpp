/*
 * Makes a fresh temporary tree with driver and config subfolders, points XDG_CONFIG_HOME at the
 * config folder while the object lives, and on destruction restores or unsets that variable before
 * deleting the tree. The static helpers write, read and test files anywhere.
 */
#include "support/DriverFolders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

namespace fs = std::filesystem;

DriverFolders::DriverFolders() {
    std::string pattern = (fs::temp_directory_path() / "qvdrv-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable buffer; a failure
    // throws before the environment is touched.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    driver_ = root_ + "/driver/";
    config_ = root_ + "/config";
    fs::create_directories(driver_);
    fs::create_directories(config_);
    // hadSaved_ tells an unset variable from an empty one, so the destructor can unset rather than
    // set it to "".
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
        saved_ = old;
        hadSaved_ = true;
    }
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
}

DriverFolders::~DriverFolders() {
    if (hadSaved_)
        setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string DriverFolders::userPath() const {
    return config_ + "/PLAVENOR Quorvel/setting.inf";
}

void DriverFolders::write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // trunc replaces any earlier contents rather than appending.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string DriverFolders::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool DriverFolders::exists(const std::string& path) {
    return fs::exists(path);
}

} // namespace qvtest
