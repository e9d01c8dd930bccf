#pragma once
// The main dialog's discovery on a thread of its own: one discovery over the
// interface the dialog names, every answering target's sinks read side by side
// with the others, each on its own bound (Find::findAll), so that a silent or
// slow target costs only its own row. Each target's sinks come through
// sinksFound as soon as they are read; then searchEnd with what the bounds
// left out. A stop request ends the reads between two exchanges: the worker
// then reports nothing but processEnd.

#include "quorvel/find/FindConfig.h"
#include "quorvel/find/TargetInfo.h"
#include "vorpa/IPAddress.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>

class HostConfigFindWorker : public QObject {
    Q_OBJECT

  public:
    // named: the target the settings name (all-zero: none), served first.
    HostConfigFindWorker(const QUORVEL::FindConfig& config, uint16_t interfaceIndex,
                         std::shared_ptr<std::atomic<bool>> stop, const VORPA::IPAddress& named = {});

  public slots:
    void process();

  signals:
    // The sinks of one target (none when it gives none).
    void sinksFound(const QUORVEL::TargetMap& sinks);
    // The search is over; notes: what the bounds left out, a line each.
    void searchEnd(const QStringList& notes);
    void processEnd();

  private:
    bool stopped() const { return stop_->load(); }

    const QUORVEL::FindConfig config_;
    const uint16_t interfaceIndex_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    const VORPA::IPAddress named_;
};

Q_DECLARE_METATYPE(QUORVEL::TargetMap)
