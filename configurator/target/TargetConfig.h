#pragma once
// The target configuration dialog: lists the targets on the main dialog's
// interface and, for the chosen one, shows its address, version text, two
// icons and one editor row per setting item of the target and of each of its
// sinks. "save" writes what the user changed and finishes the writes (sinks
// first, then the target); when the target itself was finished, a
// ConfigWorker on its own thread waits for its restart. "default" reads the
// items again with their device values, "dmesg" opens the target's console.
//
// The target is read on a TargetReadWorker's thread (the dialog shows at once,
// "Reading target settings" on its status line) and its rows are built when
// the result arrives; a new read (another row, "default") supersedes the one
// running, closing the dialog stops it, and destroying the dialog stops it
// and waits for its thread.
//
// A button is enabled only when its action can run: "default" and "dmesg"
// once the target answered its version read, "save" once its items were read
// (the status line says what failed); none of the three while a read runs.
// While the restart worker runs, the list and the buttons but "dmesg" are
// disabled and Escape or closing the window is refused; destroying the dialog
// stops the worker and waits for its thread.

#include "common/IconLoader.h"
#include "common/TargetEntry.h"
#include "common/WorkerThreads.h"
#include "common/WorkerTimes.h"
#include "target/SettingRow.h"
#include "target/TargetConfigEntry.h"
#include "target/TargetFindWorker.h"
#include "target/TargetReadWorker.h"

#include "quorvel/find/SettingInfo.h"
#include "quorvel/message/IconImage.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/IPAddress.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class QCloseEvent;
class QComboBox;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QWidget;

class TargetConfig : public QDialog {
    Q_OBJECT

  public:
    TargetConfig(bool staging, uint64_t productTag, uint64_t filterValue,
                 const std::vector<uint64_t>& allowedIds, const TargetEntry& target, int32_t interfaceIndex,
                 bool interLoopback, const QString& interfaceText, QWidget* parent = nullptr,
                 const WorkerTimes& restartTimes = {}, const QUORVEL::ProtocolTimes& times = {});
    ~TargetConfig() override;

    const std::vector<TargetConfigEntry>& entries() const { return entries_; }
    const TargetConfigEntry& current() const { return current_; }
    const std::vector<SettingRow>& rows() const { return rows_; }
    const std::vector<QLabel*>& headings() const { return headings_; }
    bool defaultsLoaded() const { return defaultsLoaded_; }
    // The discovery or a read of the current target runs; loaded() is
    // emitted when a read's result is shown (and when the discovery ended
    // without reading a target).
    bool isLoading() const { return loading_ || discovering_; }
    bool discovering() const { return discovering_; }
    // The restart worker's (or a save's) thread has been started and has not finished.
    bool workerRunning() const;
    // A save's writes are on their way.
    bool isSaving() const { return saving_; }

  signals:
    void loaded();

  public slots:
    void update_message(const QString& status, const QString& popup);

  private slots:
    void on_targetList_currentIndexChanged(int index);
    void on_closeButton_clicked();
    void on_dmesgButton_clicked();
    void on_saveButton_clicked();
    void on_defaultButton_clicked();

  protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    // Takes the keyboard as it opens (on "close").
    void showEvent(QShowEvent* event) override;

  private:
    void buildForm(const QString& interfaceText);
    void discover(uint64_t productTag, uint64_t filterValue, const std::vector<uint64_t>& allowedIds,
                  int32_t interfaceIndex, bool interLoopback);
    // One discovered target into the list (address order); the one the main
    // dialog named, or the first when it named none, is read.
    void addEntry(const TargetConfigEntry& entry);
    void discoveryEnded(const QStringList& notes);
    // Makes the row current and reads its target.
    void readRow(int row);
    void saveEnded(int outcome, const QString& text);
    // The rows' texts with their marks, the current row kept.
    void rebuildList();
    // Starts the read of the row's target; withIcons: its icons are fetched
    // once the read is done.
    void loadTarget(int index, bool defaults, bool withIcons = false);
    void showRead(uint64_t generation, const TargetReadWorker::Result& result);
    // Asks every read that runs to stop; nothing more of them is shown.
    void stopReads();
    void buildRows(const std::vector<TargetReadWorker::Group>& groups);
    void addSettingRow(const QUORVEL::SettingInfo& info, int& y, uint16_t item, const VORPA::IPAddress& sink,
                       int column, int editorX, int textWidth);
    void clearRows();
    // The two icons are fetched off the window's thread; each is shown as it arrives.
    void loadIcons();
    void showIcon(int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped);
    void setWaiting(bool waiting);
    void updateButtons();
    void setEditorsEnabled(bool enabled);
    void startWorker();
    void reload();
    void status(const QString& text);
    // Something the read left out (a cut setting read, a dropped icon): shown
    // on the status line after the status until the next target is read.
    void note(const QString& text);

    bool staging_;
    // The bounds of a target's restart after its settings were written.
    const WorkerTimes restartTimes_;
    // The answer times of every exchange its workers make.
    const QUORVEL::ProtocolTimes times_;
    std::vector<TargetConfigEntry> entries_;
    TargetConfigEntry current_;
    std::vector<SettingRow> rows_;
    // The headings of the sinks' groups of rows (only when there are several sinks).
    std::vector<QLabel*> headings_;
    // In place of the rows when the target has no setting item: why there is
    // nothing to save.
    QLabel* noItemsLabel_ = nullptr;
    bool defaultsLoaded_ = false;
    // How far the last read of the current target came: it answered its
    // version read (it takes target commands), its items were read.
    bool answered_ = false;
    bool itemsRead_ = false;
    // A save waits for the target's restart.
    bool waiting_ = false;
    // The restart worker, and the reads (the latest one and those it superseded).
    WorkerThreads restart_{this};
    WorkerThreads reads_{this};
    WorkerThreads finds_{this};
    // A save's writes run; its outcome arrives in saveEnded.
    WorkerThreads saves_{this};
    bool saving_ = false;
    bool discovering_ = false;
    // The target the main dialog named (all zero: none).
    VORPA::IPAddress wanted_;
    bool chosenByHand_ = false;
    std::unique_ptr<IconLoader> icons_;
    uint64_t readGeneration_ = 0;
    int readIndex_ = -1;
    bool loading_ = false;
    bool iconsPending_ = false;
    QString statusText_;
    // What the bounds of the dialog's discovery left out, shown as long as it is open.
    QStringList discoveryNotes_;
    QStringList notes_;

    QLineEdit* interfaceEdit_ = nullptr;
    QComboBox* targetList_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QLineEdit* addressEdit_ = nullptr;
    QPushButton* dmesgButton_ = nullptr;
    QLineEdit* versionEdit_ = nullptr;
    QPushButton* defaultButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QScrollArea* scrollArea_ = nullptr;
    QWidget* contents_ = nullptr;
    QGraphicsView* logoView_ = nullptr;
    QGraphicsView* deviceView_ = nullptr;
    QLabel* statuslabel_ = nullptr;
    QGraphicsScene* logoScene_ = nullptr;
    QGraphicsScene* deviceScene_ = nullptr;
};
