#pragma once
// Runs the settings-path tool as a real program from a copy in a temporary
// folder, the way an installation holds it: the tool beside (or without) the
// driver module.

#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace lodevane_test {

namespace fs = std::filesystem;

inline std::string binDir() {
    const char* bin = std::getenv("QV_BIN_DIR");
    return bin != nullptr ? bin : ".";
}

inline std::string driverModuleName() {
    return sizeof(void*) == 4 ? "asio_plavenor_w32.so" : "asio_plavenor_x64.so";
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A temporary installation folder holding a copy of the tool.
class ToolFolder {
  public:
    ToolFolder() {
        std::random_device seed;
        path_ = fs::temp_directory_path() / ("lodevane_" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(path_);
        fs::copy_file(fs::path(binDir()) / "lodevane", path_ / "lodevane");
        fs::permissions(path_ / "lodevane", fs::perms::owner_all, fs::perm_options::add);
    }
    ~ToolFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ToolFolder(const ToolFolder&) = delete;
    ToolFolder& operator=(const ToolFolder&) = delete;

    std::string dir() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string pathFile() const { return file("lodevane.inf"); }

    // Copies the driver module into the folder under the given name.
    void addDriver(const std::string& name) {
        fs::copy_file(fs::path(binDir()) / driverModuleName(), path_ / name);
    }
    void addFile(const std::string& from, const std::string& name) { fs::copy_file(from, path_ / name); }

    int run(const std::vector<std::string>& args) const {
        platform::RunResult result = platform::runAndWait(file("lodevane"), args);
        EXPECT_TRUE(result.started);
        return result.exitCode;
    }

  private:
    fs::path path_;
};

// Tests run the 64-bit tool natively; the 32-bit build cannot start programs
// of its own kind from inside the emulator.
#define SKIP_IF_NO_NATIVE_TOOL()                                                                             \
    do {                                                                                                     \
        if (sizeof(void*) == 4) GTEST_SKIP() << "the settings-path tool is run by the 64-bit build";         \
    } while (0)

} // namespace lodevane_test
