#pragma once
// Reads one target for the target configuration dialog on its own thread,
// with its own discovery client: its version (looking for it by its serial
// when it no longer answers at its address), its setting items, its sinks and
// each sink's items. The reads of the items have one whole bound
// (settingsFetch of the times the dialog gives); what it cuts is left out of the result, so
// the dialog never shows, writes or finishes an item that was not read. The
// result comes through loaded, then processEnd. A stop request ends the reads
// between two exchanges: the worker then reports nothing but processEnd.

#include "quorvel/find/SettingInfo.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/IPAddress.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class TargetReadWorker : public QObject {
    Q_OBJECT

  public:
    // The items of the target (sink all zero, no heading) or of one sink.
    struct Group {
        VORPA::IPAddress sink;
        QString heading;
        std::vector<QUORVEL::SettingInfo> items;
    };
    struct Result {
        // Where the target answered: its address, or the one its serial was found at.
        VORPA::IPAddress address;
        bool moved = false;
        // How far the read came: the version read (the address is known), the
        // version not empty (it takes target commands), its items, its sinks.
        bool versionRead = false;
        bool answered = false;
        bool itemsRead = false;
        bool sinksRead = false;
        QString version;
        std::vector<Group> groups;
        size_t sinks = 0;
        // A bound cut the setting items (the note then gives the count read).
        bool settingCut = false;
        // The status line and what the bounds left out ("setting read cut : ...").
        QString status;
        QStringList notes;
    };

    // name: the target's discovery answer, for the look for its sinks.
    TargetReadWorker(const VORPA::IPAddress& address, std::string name, std::string serial, bool defaults,
                     std::shared_ptr<std::atomic<bool>> stop, const QUORVEL::ProtocolTimes& times);

  public slots:
    void process();

  signals:
    void loaded(const TargetReadWorker::Result& result);
    void processEnd();

  private:
    void read(Result& result);
    bool stopped() const { return stop_->load(); }

    const VORPA::IPAddress address_;
    const std::string name_;
    const std::string serial_;
    const bool defaults_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    // The answer times of every exchange, from the dialog.
    const QUORVEL::ProtocolTimes times_;
};

Q_DECLARE_METATYPE(TargetReadWorker::Result)
