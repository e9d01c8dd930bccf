#pragma once
// The main dialog's discovery on a thread of its own: one discovery over the
// interface the dialog names, then each answering target's sinks read with a
// discovery client of its own, so that each target's reads have their own
// bound and a silent target costs only its own time. Each target's sinks come
// through sinksFound as soon as they are read; then searchEnd with what the
// discovery's bounds left out. A stop request ends the work between two
// targets: the worker then reports nothing but processEnd.

#include "quorvel/find/FindConfig.h"
#include "quorvel/find/TargetInfo.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>

class HostConfigFindWorker : public QObject {
    Q_OBJECT

  public:
    HostConfigFindWorker(const QUORVEL::FindConfig& config, uint16_t interfaceIndex,
                         std::shared_ptr<std::atomic<bool>> stop);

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
};

Q_DECLARE_METATYPE(QUORVEL::TargetMap)
