#pragma once
// The Update dialog's reads of the targets, on a thread of its own (started
// through WorkerThreads), with discovery clients of its own. One worker does
// one of two jobs:
//
//   discovery     the main dialog's interface is searched; every answering
//                 target is served side by side with the others, and each
//                 target's information text (and serial) is read on its own
//                 bound. Each row is handed over through found as soon as its
//                 reads end, so a slow target costs its own row only; then
//                 discovered with what the bounds left out.
//   target read   one row's version (looked for by its serial when the target
//                 no longer answers at its address), the values of its list
//                 requests within the targetRead of its times and the size of
//                 its slot 0; handed over through read.
//
// Every path ends with processEnd. A stop request ends the reads between two
// exchanges: the worker then reports nothing but processEnd.

#include "update/UpdateTarget.h"

#include "quorvel/find/FindConfig.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace QUORVEL {
class Find;
}

class UpdateReadWorker : public QObject {
    Q_OBJECT

  public:
    struct Discovery {
        QUORVEL::FindConfig config;
        int32_t interfaceIndex = -1;
        // The host of the category bases (empty while the server cannot be used).
        std::string baseHost;
    };
    struct TargetRead {
        // Where the target answered: its address, or the one its serial was found at.
        VORPA::IPAddress address;
        // The version was read (the target answers), and what it said.
        bool versionRead = false;
        std::string version;
        // The values of its list requests, and whether their bound cut them.
        std::string query;
        bool queryCut = false;
        // The size of slot 0, when it was read.
        bool slotRead = false;
        uint64_t slot = 0;
        // Why the version could not be read (empty when it was).
        QString error;
    };

    UpdateReadWorker(Discovery job, std::shared_ptr<std::atomic<bool>> stop,
                     const QUORVEL::ProtocolTimes& times);
    UpdateReadWorker(UpdateTarget row, std::shared_ptr<std::atomic<bool>> stop,
                     const QUORVEL::ProtocolTimes& times);

    // The query of a target's firmware requests: five pairs, the values
    // percent-encoded (the addresses as "%3A" and "%2C" forms). version is
    // the one already read: a cut read keeps it. The reads stop at the
    // deadline: the values not read stay empty, as those of unanswered reads
    // do, and cut says so.
    static std::string buildTargetQuery(QUORVEL::Find& find, const VORPA::IPAddress& target,
                                        const std::string& version, PicoTime deadline, bool& cut);

  public slots:
    void process();

  signals:
    void found(const UpdateTarget& row);
    void discovered(const QString& note);
    void read(const UpdateReadWorker::TargetRead& result);
    void processEnd();

  private:
    void discover();
    void readTarget();
    bool stopped() const { return stop_->load(); }

    const bool discovery_;
    const Discovery job_;
    const UpdateTarget row_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    // The answer times of every exchange, from the dialog.
    const QUORVEL::ProtocolTimes times_;
};

Q_DECLARE_METATYPE(UpdateTarget)
Q_DECLARE_METATYPE(UpdateReadWorker::TargetRead)
