#pragma once
// The main dialog of the configuration program. Its construction binds the
// driver module found in the program's folder tree, records the settings path
// with the settings-path tool, brings the user's settings file up to the
// factory file's version, loads the settings and presets, shows the setting
// groups the factory file names and starts a first discovery. The dialog edits
// one settings object and writes it back to the settings file on save.
//
// Discovery runs on a worker thread (HostConfigFindWorker): the dialog shows
// at once, says "searching" while a search runs and adds each target's rows as
// they come. Once the first search ended, a settings mismatch or a configured
// target that was not found is put to the user.

#include "common/TargetEntry.h"
#include "common/WorkerThreads.h"
#include "hostconfig/DriverInfo.h"
#include "hostconfig/HostConfigForm.h"

#include "quorvel/find/TargetInfo.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/SettingsFile.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QGraphicsScene;
class QLabel;
class QThread;

class HostConfig : public QDialog {
    Q_OBJECT

  public:
    // Latency rows offered at most, whatever range a preset names.
    static constexpr int kMaxLatencyRows = 4096;
    static constexpr char kPreviewPrefix[] = "Quorvel_ASIO_0_";

    struct Options {
        bool staging = false;
        // The folder searched for the driver and the shared files (with or
        // without its trailing separator); empty: the program's own folder.
        std::string programFolder;
        // The answer times of every exchange the window and its dialogs make.
        QUORVEL::ProtocolTimes times;
    };

    explicit HostConfig(bool staging, QWidget* parent = nullptr);
    explicit HostConfig(const Options& options, QWidget* parent = nullptr);
    ~HostConfig() override;

    // Any argument after the program name is exactly "staging".
    static bool stagingArgument(int argc, char** argv);

    // A bound driver and no declined mismatch box.
    bool ready() const { return ready_; }
    // A discovery runs.
    bool searching() const { return searching_; }
    // The first discovery ended and its mismatch box (when one was due) was answered.
    bool started() const { return started_; }
    bool staging() const { return staging_; }
    bool preview() const { return preview_; }
    bool notOem() const { return notOem_; }
    bool interLoopback() const { return interLoopback_; }
    const std::string& programFolder() const { return programFolder_; }
    const DriverInfo& driverInfo() const { return driver_; }
    const std::string& versionName() const { return versionName_; }
    const std::string& updatePath() const { return updatePath_; }
    const SettingsFile& settings() const { return settings_; }
    // The form, for the dialogs opened from it and for tests; null without a driver.
    const HostConfigForm* form() const { return form_.get(); }

    // The target of the selected targetList row (all zero for "AUTO").
    TargetEntry selectedTarget() const;
    // The interface index of the selected interfaceList row (0: every interface).
    int32_t selectedInterfaceIndex() const;
    const TargetEntry& savedTarget() const { return savedTarget_; }

  protected:
    // Closing the dialog (also one never shown) stops a running discovery.
    void done(int result) override;
    // Escape: closes the dialog open over this one when there is one, this
    // one only otherwise.
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

  private slots:
    void on_bsizeBox_currentIndexChanged(int index);
    void on_cycleBox_valueChanged(int value);
    void on_cycleMinBox_valueChanged(int value);
    void on_latencyBox_currentIndexChanged(int index);
    void on_occCheck_clicked(bool checked);
    void on_othBox_valueChanged(int value);
    void on_othendBox_valueChanged(int value);
    void on_presetList_currentIndexChanged(int index);
    void on_defaultButton_clicked();
    void on_saveButton_clicked();
    void on_cancelButton_clicked();
    void on_debugButton_clicked();
    void on_findButton_clicked();
    void on_tstatusButton_clicked();
    void on_tconfigButton_clicked();
    void on_updateButton_clicked();
    void on_interfaceList_currentIndexChanged(int index);
    void on_targetList_currentIndexChanged(int index);

  private:
    // Construction steps.
    bool bindDriver();
    void runSettingsPathTool();
    void fillInterfaceList();
    void showLogo();
    void loadFactoryAndPresets();
    void hideGroups(const std::string& asioSetting);
    void applyLayout(const std::string& asioSetting);
    void askMismatch(const std::string& message);
    void focusFirstField();

    // Settings and presets.
    std::string loadSettings(const std::string& path);
    void applyPreset(const std::string& name);
    void applyPresetRanges();
    void applyBufferSizeRows();
    void applyCycleRange();
    void applyLatencyRows();
    void loadCpuCores(std::string& mismatch);
    void updateInfoText();
    void saveSettings();
    bool savePreset();
    // The user's file replaced by the factory file; an unreadable user file
    // is kept beside it first.
    void copyFactoryFile(const SettingsFile& factory, bool userLoaded);
    // Writes file to path, making a missing folder (owner only) first.
    static bool writeSettingsFile(const SettingsFile& file, const std::string& path);
    // Tells the user that the settings file could not be written.
    void reportFailedSave();
    // debug.inf beside the settings file; nothing when the path has no folder.
    std::string debugFilePath() const;
    void writeDebugFile();
    void removeDebugFile();
    void runDebugMonitor();
    void setCoreWidgetsEnabled(bool enabled);

    // Discovery. findTargets starts a search on the worker (stopping one that
    // runs); showSinks takes one target's sinks into the list; endSearch ends it.
    void findTargets();
    void stopSearch();
    void showSinks(uint64_t generation, const QUORVEL::TargetMap& sinks);
    void endSearch(uint64_t generation, const QStringList& notes);
    // Rebuilds the target rows from every sink found so far and selects the
    // saved target's row; true when no target is configured or it was found.
    // final: the search ended, and the saved target takes the row's address.
    bool fillTargetRows(bool final);
    // After the first search: "AUTO" again in the interface box when the file
    // named an interface only for a device with twins behind other interfaces.
    void showPickedInterface();
    // Another row holds the entry's address behind another interface: the
    // two rows are two devices.
    bool onSeveralInterfaces(const TargetEntry& entry) const;
    // Keeps the pieces of findIPEdit that parse; returns those it dropped.
    std::vector<std::string> normaliseFindIP();
    // The status line at the dialog's foot ("statusLabel"), beside the preview mark.
    void showStatus(const std::string& text);

    bool ready_ = true;
    bool constructing_ = true;
    bool searching_ = false;
    bool started_ = false;
    // The settings' mismatch, told once the first discovery ended.
    std::string startMismatch_;
    // Every search started here (the newest and those it stopped): the
    // destructor waits for each thread.
    WorkerThreads searches_{this};
    uint64_t searchGeneration_ = 0;
    QUORVEL::TargetMap foundSinks_;
    std::vector<std::string> droppedFindIP_;
    bool staging_ = false;
    QUORVEL::ProtocolTimes times_;
    std::unique_ptr<HostConfigForm> form_;
    std::string programFolder_;
    std::string versionName_;
    std::string updatePath_;
    std::vector<int32_t> interfaceIndexes_;
    std::vector<TargetEntry> targetRows_;
    TargetEntry savedTarget_;
    QGraphicsScene* logoScene_ = nullptr;
    QLabel* statusLabel_ = nullptr; // the status line (made by showStatus)
    bool presetsAvailable_ = false;
    bool cycleShown_ = true;
    DriverInfo driver_;
    SettingsFile settings_;
    int32_t currentPresetIndex_ = -1;
    int32_t factoryPresetIndex_ = -1;
    bool preview_ = false;
    bool interLoopback_ = false;
    bool debugOpen_ = false;
    bool notOem_ = true;
    // The preset names of construction step 10.
    std::string currentPresetName_;
    std::string factoryPresetName_;
};
