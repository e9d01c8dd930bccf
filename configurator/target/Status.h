#pragma once
// The status dialog: for one target of the chosen interface, whether it
// plays, the stream format it plays, its volume and the two icons it offers;
// the volume buttons move it in 0.5 dB steps. The table is read again every
// 5 seconds.
//
// Every exchange with a target runs on the dialog's StatusWorker, on its own
// thread: the window shows at once ("searching") and fills in as the rows and
// the table arrive. What a pass could not read or set is read or set on the
// following ticks (and said under the status while it is); a target that
// stops answering is said to, and so is its answering again. Closing the
// dialog stops the worker between two exchanges; the destructor waits for it.
//
// Opened modally by the main dialog with its discovery values, the target of
// its selected row (all zero, "AUTO": the first one found), the interface and
// its text. One row per target, that is per address on one interface; the
// row of a target with several sinks is the sink the main dialog names, else
// its first.

#include "common/IconLoader.h"
#include "common/TargetEntry.h"
#include "common/WorkerThreads.h"

#include "target/StatusWorker.h"

#include "quorvel/find/StatusInfo.h"
#include "quorvel/message/IconImage.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/IPAddress.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class QCloseEvent;
class QComboBox;
class QFrame;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QLineEdit;
class QPushButton;
class QThread;
class QTimerEvent;

class Status : public QDialog {
    Q_OBJECT

  public:
    // One target's sink: its address and the chain of endpoints behind it.
    struct SinkRecord {
        VORPA::IPAddress address;
        QUORVEL::StatusLinkList links;
    };

    Status(uint64_t productTag, uint64_t filterValue, const std::vector<uint64_t>& allowedIds,
           const TargetEntry& target, int32_t interfaceIndex, bool interLoopback,
           const QString& interfaceText, QWidget* parent = nullptr, const QUORVEL::ProtocolTimes& times = {});
    ~Status() override;

    const std::vector<SinkRecord>& sinks() const { return sinks_; }
    // What the worker last reported of the selected row.
    const StatusWorker::View& view() const { return view_; }
    // The discovery runs, or the worker has not yet reported a piece of work.
    bool isLoading() const { return !discovered_ || jobs_ > 0; }
    // What the timer's tick does: hands the worker one tick, unless it is
    // still busy (false then). Tests drive the ticks through it.
    bool refreshNow();

  signals:
    // The work handed to the worker (queued to its thread).
    void selectRequested(int row);
    void tickRequested();
    void volumeRequested(int step);
    void finishRequested();

  private slots:
    void on_sinkList_currentIndexChanged(int index);
    void on_volumeUpButton_clicked();
    void on_volumeDownButton_clicked();
    void on_closeButton_clicked();

  protected:
    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;
    // Takes the keyboard as it opens (on "close").
    void showEvent(QShowEvent* event) override;

  private:
    void buildForm(const QString& interfaceText);
    void startWorker(StatusWorker::Setup setup);
    void stopWorker();
    void addRow(const StatusWorker::Row& row);
    void showDiscovered(const QString& reason, const QStringList& notes);
    void showView(const StatusWorker::View& view);
    void selectSink(int index);
    // What the worker reports of the selected row, a line each.
    QStringList viewNotes() const;
    void showStatusText();
    // The status text in its frame: the frame, and the dialog below it, grow
    // when the text (with its notes) needs more lines than the form's.
    void fitStatusText(const QString& text);
    void changeVolume(int step);
    // The two icons are fetched off the window's thread; each is shown as it arrives.
    void loadIcons(const SinkRecord& record);
    void showIcon(int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped);

    std::shared_ptr<std::atomic<bool>> stop_;
    // The worker's thread: the destructor stops it and waits for it.
    WorkerThreads worker_{this};
    // The main dialog named a target: no row is read before that target's
    // row comes (the first row only when the discovery ended without it).
    bool targetNamed_ = false;
    bool targetMissing_ = false;
    // The discovery has ended; pieces of work handed to the worker and not yet reported.
    bool discovered_ = false;
    int jobs_ = 0;
    // The row was chosen by hand: a configured row found later does not take its place.
    bool chosenByHand_ = false;
    bool configuredShown_ = false;
    StatusWorker::View view_;
    bool viewShown_ = false;
    std::unique_ptr<IconLoader> icons_;
    // The views the running icon load fills, in its order.
    std::vector<QGraphicsView*> iconViews_;
    // What the sink's read left out (a cut table, a dropped icon), shown
    // below the status until another sink is selected.
    QStringList notes_;
    // Why no sink is listed (the interface, no target, no sink answered).
    QString noSinkReason_;
    // What the bounds of the dialog's discovery left out, shown as long as it is open.
    QStringList discoveryNotes_;
    std::vector<SinkRecord> sinks_;
    int timerId_ = 0;

    QLabel* labelMenu_ = nullptr;
    QLineEdit* interfaceEdit_ = nullptr;
    QComboBox* sinkList_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QFrame* infoFrame_ = nullptr;
    QLabel* statusLable_ = nullptr;
    QGraphicsView* outputkView_ = nullptr;
    QGraphicsView* statusView_ = nullptr;
    QPushButton* volumeUpButton_ = nullptr;
    QPushButton* volumeDownButton_ = nullptr;
    QGraphicsScene* outputScene_ = nullptr;
    QGraphicsScene* statusScene_ = nullptr;
};
