#pragma once
// Fixtures of the configuration program's tests: one QApplication for the test
// program (offscreen), a temporary installation laid out as a real one (the
// program's folder with the driver module, stand-in modules, the settings-path
// tool and the shared files, and a per-user configuration folder that
// $XDG_CONFIG_HOME points at), and an answerer of message boxes.

#include "common/AppFont.h"
#include "hostconfig/HostConfig.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace cfgtest {

namespace fs = std::filesystem;

inline std::string binDir() {
    const char* bin = std::getenv("QV_BIN_DIR");
    return bin != nullptr ? std::string(bin) + "/" : std::string("./");
}

inline std::string moduleDir() {
    return std::string(QV_TEST_MODULE_DIR) + "/";
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// INI text with CR LF line ends from lines joined by "\n".
inline std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The value of key in the [global] section of an INI text; empty when missing.
inline std::string keyOf(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return std::string();
}

// The one application of the test program, made before the first test.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // A program whose files include both fixture headers has one application.
        if (QCoreApplication::instance() != nullptr) return;
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Qt wants a runtime folder of the user's own.
        char runtime[] = "/tmp/qvcfg_runtime_XXXXXX";
        if (std::getenv("XDG_RUNTIME_DIR") == nullptr && mkdtemp(runtime) != nullptr) {
            runtime_ = runtime;
            setenv("XDG_RUNTIME_DIR", runtime, 1);
        }
        static int argc = 1;
        static char name[] = "configurator_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        AppFont::install();
    }
    void TearDown() override {
        app_.reset();
        std::error_code ignored;
        if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
    }

  private:
    std::unique_ptr<QApplication> app_;
    std::string runtime_;
};

inline ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A temporary installation; $XDG_CONFIG_HOME points into it while it lives.
class Installation {
  public:
    Installation() {
        std::random_device seed;
        root_ = fs::temp_directory_path() / ("qvcfg_" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(root_ / "program");
        fs::create_directories(root_ / "config");
        const char* old = std::getenv("XDG_CONFIG_HOME");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv("XDG_CONFIG_HOME", configFolder().c_str(), 1);
    }
    ~Installation() {
        if (hadOld_)
            setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // The program's folder, ending in "/".
    std::string programFolder() const { return (root_ / "program").string() + "/"; }
    std::string configFolder() const { return (root_ / "config").string(); }
    std::string root() const { return root_.string(); }
    // Where the real driver puts the per-user settings file.
    std::string settingsPath() const { return configFolder() + "/PLAVENOR Quorvel/setting.inf"; }
    std::string settingsFolder() const { return configFolder() + "/PLAVENOR Quorvel/"; }
    std::string file(const std::string& name) const { return programFolder() + name; }

    // The built driver module, at a path below the program's folder.
    void addDriver(const std::string& at = "driver/asio_plavenor_x64.so") {
        copy(binDir() + "asio_plavenor_x64.so", at);
    }
    // A module without the export.
    void addDecoy(const std::string& at = "a_decoy.so") { copy(moduleDir() + "decoy_module.so", at); }
    // The stand-in driver with chosen answers.
    void addFakeDriver(const std::string& at = "fake/fake_quorvel_find.so") {
        copy(moduleDir() + "fake_quorvel_find.so", at);
        fakePath_ = file(at);
    }
    void addLodevane() { copy(binDir() + "lodevane", "lodevane"); }
    void addProgram() { copy(binDir() + "quorvel_asio_configura", "quorvel_asio_configura"); }
    // setting_org.inf, preset.inf and label.png as the build installs them.
    void addSharedFiles() {
        for (const char* name : {"setting_org.inf", "preset.inf", "label.png"})
            copy(binDir() + name, name);
    }
    // The standard installation: shared files, the tool, the real driver in a
    // sub-folder and a decoy that sorts before it.
    void addStandard() {
        addSharedFiles();
        addLodevane();
        addDecoy();
        addDriver();
    }

    void write(const std::string& name, const std::string& text) const { writeFile(file(name), text); }
    // The factory file with one key changed or added (an empty value removes it).
    void setFactoryKey(const std::string& key, const std::string& value) const {
        std::istringstream in(readFile(file("setting_org.inf")));
        std::string line, out;
        bool done = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, key.size() + 1, key + "=") == 0) {
                if (!value.empty()) out += key + "=" + value + "\r\n";
                done = true;
                continue;
            }
            out += line + "\r\n";
            if (line == "[global]" && !done && !value.empty()) {
                out += key + "=" + value + "\r\n";
                done = true;
            }
        }
        write("setting_org.inf", out);
    }
    // The user's settings file: the factory file with these lines added.
    void writeUserSettings(const std::string& extraLines) const {
        writeFile(settingsPath(), readFile(file("setting_org.inf")) + crlf(extraLines));
    }

    // The call log of the stand-in driver copy of this installation.
    std::string fakeCalls() const;

  private:
    void copy(const std::string& from, const std::string& to) {
        const fs::path target = root_ / "program" / to;
        fs::create_directories(target.parent_path());
        fs::copy_file(from, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::status(from).permissions());
    }

    fs::path root_;
    std::string old_;
    bool hadOld_ = false;
    std::string fakePath_;
};

// Answers every message box that opens while it lives with the given button
// (or the box's escape button when it has not that one) and keeps what each
// box said.
class BoxAnswerer {
  public:
    struct Seen {
        std::string title;
        std::string text;
        std::string informative;
    };
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(10);
    }
    const std::vector<Seen>& seen() const { return seen_; }
    void setAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }

  private:
    void look() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) continue;
            seen_.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                             box->informativeText().toStdString()});
            QAbstractButton* button = box->button(answer_);
            if (button == nullptr) button = box->escapeButton();
            if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().first();
            if (button != nullptr) button->click();
        }
    }

    QMessageBox::StandardButton answer_;
    QTimer timer_;
    std::vector<Seen> seen_;
};

// Closes the first visible window with the given object name once it opens,
// after handing it to a check.
class WindowCloser {
  public:
    WindowCloser(const char* objectName, std::function<void(QWidget*)> check)
        : name_(QString::fromLatin1(objectName)), check_(std::move(check)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(10);
    }
    int closed() const { return closed_; }

  private:
    void look() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() != name_ || !widget->isVisible()) continue;
            if (check_) check_(widget);
            widget->close();
            ++closed_;
        }
    }

    QString name_;
    std::function<void(QWidget*)> check_;
    QTimer timer_;
    int closed_ = 0;
};

// Builds the dialog over the installation's program folder.
// Runs the event loop until done() holds or a bound only a hang reaches; the last done().
inline bool runEventsUntil(const std::function<bool()>& done) {
    QTimer tick;
    tick.start(20); // wakes the wait below when no event comes
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return done();
}

inline std::unique_ptr<HostConfig> makeDialog(const Installation& installation, bool staging = false,
                                              const QUORVEL::ProtocolTimes& times = {}) {
    HostConfig::Options options;
    options.staging = staging;
    options.times = times;
    options.programFolder = installation.programFolder();
    auto dialog = std::make_unique<HostConfig>(options);
    // The first discovery runs on the dialog's worker: the event loop runs
    // until it ended and its mismatch box (when one came) was answered.
    runEventsUntil([&] { return !dialog->ready() || dialog->started(); });
    return dialog;
}

// Runs the event loop until the dialog's discovery (started by find or a new
// interface) ended; false when it still runs after a bound only a hang reaches.
inline bool waitSearched(const HostConfig& dialog) {
    return runEventsUntil([&] { return !dialog.searching(); });
}

} // namespace cfgtest

#include "platform/module.h"

inline std::string cfgtest::Installation::fakeCalls() const {
    platform::ModuleHandle module = platform::loadModule(fakePath_);
    auto calls = reinterpret_cast<const char* (*)()>(platform::moduleSymbol(module, "FakeQuorvelFindCalls"));
    return calls != nullptr ? calls() : std::string();
}
