#pragma once
// Every exchange of the status dialog with its targets, on the worker's own
// thread: the discovery, each target's sinks and status entries, the control
// table of the selected sink, its refresh on the dialog's ticks and the volume
// sets. The dialog hears back through signals only.
//
// Each discovered target is served side by side with the others on its own
// bound (Find::findAll for its sinks, Find::serveTargets for the first pass of
// its status entries), so a peer that answers discovery and then nothing costs
// its own row only; the rows are reported in address order as their targets
// are read. What one pass could not read (status
// entries, control entries, volume sets) is read on the following ticks until
// everything is. A stop request ends the work between two exchanges.

#include "common/TargetEntry.h"

#include "quorvel/find/Control.h"
#include "quorvel/find/DiscoveryAnswer.h"
#include "quorvel/find/Find.h"
#include "quorvel/find/StatusInfo.h"

#include "vorpa/IPAddress.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StatusWorker : public QObject {
    Q_OBJECT

  public:
    // The most status entries read from one target, far above what a device has.
    static constexpr uint32_t kMaxStatusEntries = 1024;

    struct Setup {
        uint64_t productTag = 0;
        uint64_t filterValue = 0;
        std::vector<uint64_t> allowedIds;
        TargetEntry target;
        int32_t interfaceIndex = 0;
        bool loopback = false;
        // The answer times of every exchange.
        QUORVEL::ProtocolTimes times;
    };
    // One row of the sink list: one target's sink and the chain behind it.
    struct Row {
        QString text;
        VORPA::IPAddress address;
        QUORVEL::StatusLinkList links;
        // The sink the main dialog names.
        bool configured = false;
    };
    // What the dialog shows of the selected row after each piece of work.
    struct View {
        int row = -1;
        // The report answers a piece of work the dialog handed over (not a
        // read the worker goes on with by itself).
        bool reply = true;
        size_t tableSize = 0;
        uint64_t announced = 0;
        bool tableRead = false;
        bool statusFound = false;
        bool playing = false;
        uint64_t statusValue = 0;
        bool volumeFound = false;
        int16_t volume = 0;
        // The table has a status entry, a volume entry, whose value is not read yet.
        bool statusPending = false;
        bool volumePendingRead = false;
        // The volume may be changed: its value was read and the target answers.
        bool volumeUsable = false;
        bool volumePending = false;
        uint64_t volumeSet = 0;
        uint64_t volumeEntries = 0;
        // The row's target's status entries: announced, read, all read (or the bound reached).
        uint64_t statusAnnounced = 0;
        uint64_t statusRead = 0;
        bool statusWhole = true;
        // The target did not answer the last request; it answered again after not answering.
        bool silent = false;
        bool answersAgain = false;
    };

    StatusWorker(Setup setup, std::shared_ptr<std::atomic<bool>> stop);
    ~StatusWorker() override;

  public slots:
    // Started on the worker's thread: the discovery.
    void process() { discover(); }
    // Ends the worker's thread once the work in hand is done.
    void finish() { emit processEnd(); }
    // Discovery, each target's sinks and a first pass of its status entries.
    void discover();
    // Reads the control table of a row (a first pass).
    void select(int row);
    // One tick: what earlier passes left, then the refresh.
    void tick();
    // Moves the volume by step hundredths of a dB (never above 0 dB).
    void changeVolume(int step);

  signals:
    void rowFound(const StatusWorker::Row& row);
    // A row's chain grew with status entries read on a later tick.
    void linksChanged(int row, const QUORVEL::StatusLinkList& links);
    // Discovery has ended: why no row came (empty when one did), what its bounds cut.
    void discovered(const QString& reason, const QStringList& notes);
    void viewChanged(const StatusWorker::View& view);
    void processEnd();

  private:
    // The status entries of one target, read over as many passes as they need.
    struct TargetStatus {
        VORPA::IPAddress address;
        QUORVEL::DiscoveryAnswer answer;
        bool counted = false;
        uint16_t count = 0;
        uint32_t next = 1;
        uint64_t read = 0;
        QUORVEL::StatusMap map;
        bool whole() const { return counted && (next > count || next > kMaxStatusEntries); }
    };
    struct RowPlace {
        size_t target = 0;
        uint16_t sinkNumber = 0;
    };

    bool stopped() const { return stop_->load(); }
    // One pass of a target's status entries, until passEnded() (one entry at
    // least); true when it added an entry.
    bool readStatus(QUORVEL::Find& find, TargetStatus& status, const std::function<bool()>& passEnded);
    // A pass on the worker's own discovery client, of the set-up times' findTarget.
    bool readStatusPass(TargetStatus& status);
    void addRows(size_t target, const QUORVEL::DiscoveryMap& found, const QUORVEL::TargetMap& sinks);
    void report(bool reply = true);
    // A table read not yet whole goes on with its next pass as soon as the
    // thread is free (work the dialog hands over runs between two passes),
    // not only on the next tick.
    void continueRead();
    void scheduleRead();
    bool readLeft() const;
    bool readScheduled_ = false;
    // The entries whose value was read before the last pass.
    size_t knownBefore_ = 0;
    // A volume set during the read: set again once the read is whole, so
    // that the entries found after it get their value too.
    bool setDuringRead_ = false;
    int16_t lastSet_ = 0;
    // After the request that ended a pass: whether the row's target answered.
    void noteAnswer(bool answered);

    const Setup setup_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    std::unique_ptr<QUORVEL::Find> find_;
    QUORVEL::Control control_;
    bool controlOpen_ = false;
    std::vector<TargetStatus> targets_;
    std::vector<Row> rows_;
    std::vector<RowPlace> places_;
    int current_ = -1;
    // The last read or refresh of the table came through whole.
    bool refreshed_ = false;
    bool silent_ = false;
    bool answersAgain_ = false;
    // The status entries were read afresh in the running silence.
    bool reread_ = false;
};

Q_DECLARE_METATYPE(StatusWorker::Row)
Q_DECLARE_METATYPE(StatusWorker::View)
