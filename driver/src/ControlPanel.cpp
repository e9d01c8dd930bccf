// controlPanel: the configuration program beside the driver, started and
// waited for; a changed settings file (or the user file its first save made)
// is reloaded and the driver brought up again on it.

#include "driver/AsioQuorvel.h"
#include "driver/SettingsResolution.h"

#include "platform/shell.h"
#include "vorpa/LogLine.h"
#include "vorpa/SettingsFile.h"

#include <string>

namespace {

// Same sections, each with the same keys and values (the lines they came
// from do not count).
bool sameSettings(const SettingsFile& a, const SettingsFile& b) {
    const SettingsFile::SectionMap& x = a.sections();
    const SettingsFile::SectionMap& y = b.sections();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (auto k = i->second.begin(), l = j->second.begin(); k != i->second.end(); ++k, ++l)
            if (k->first != l->first || k->second.value != l->second.value) return false;
    }
    return true;
}

} // namespace

ASIOError AsioQuorvel::controlPanel() {
    SettingsFile before;
    before.load(settingsPath_);
    before.setSection("global");

    const platform::RunResult run = platform::runAndWait(configProgramPath_, {});
    if (!run.started) {
        LogLine(6) << configProgramPath_ << " ERROR";
        setErrorText(("cannot start " + configProgramPath_).c_str());
        return ASE_NotPresent;
    }
    LogLine(6) << configProgramPath_;
    // A program that crashed or could not open its window (it ends by a signal
    // or with a status of its own) did not run: that is no success, whatever
    // it saved before it ended is still taken up below.
    const bool abnormal = run.exitCode != 0;
    const auto ended = [&](ASIOError result) {
        if (!abnormal) return result;
        LogLine(6) << configProgramPath_ << " ended abnormally (" << run.exitCode << ")";
        setErrorText(
            ("configuration program ended abnormally (status " + std::to_string(run.exitCode) + ")").c_str());
        return ASE_NotPresent;
    };

    // The program writes the per-user file. Without one the driver read the
    // factory file, or the file lodevane.inf named, neither of which the
    // program changes: its first save makes the per-user file, and from then
    // on that file is the one this driver reads, as a driver created now would.
    {
        const SettingsResolution files =
            SettingsResolution::resolve(driverFolder_, platform::appDataFolder());
        if (files.userFileExists && files.settingsPath == files.userPath && settingsPath_ != files.userPath) {
            settingsPath_ = files.settingsPath;
            userFileExists_ = true;
            factoryCopied_ = files.factoryCopied;
        }
    }

    SettingsFile after;
    after.load(settingsPath_);
    after.setSection("global");
    if (sameSettings(before, after)) return ended(ASE_OK);

    if (!loadSettings()) {
        setErrorText(("cannot read " + settingsPath_).c_str());
        return ASE_NotPresent;
    }
    // The session is brought up again: a stream still running on it ends first.
    if (running_.load(std::memory_order_acquire)) stop();
    initialised_ = false;
    const ASIOError result = ended(init(sysHandle_) == ASIOTrue ? ASE_OK : ASE_NotPresent);
    // Buffers of the old sample width no longer fit what getChannelInfo now
    // reports: the host is asked to make them again. Last: the host may
    // dispose of and release the driver from inside the request.
    if (!buffersFitFormat()) {
        ASIOCallbacks* callbacks = callbacks_.load(std::memory_order_acquire);
        const auto message = callbacks != nullptr ? callbacks->asioMessage : nullptr;
        if (message != nullptr && message(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) != 0) {
            LogLine(6) << "sample format changed: reset request to the host";
            message(kAsioResetRequest, 0, nullptr, nullptr);
        } else {
            LogLine(4) << "sample format changed: the host must create its buffers again";
        }
    }
    return result;
}
