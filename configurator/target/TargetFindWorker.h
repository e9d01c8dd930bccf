#pragma once
// The target configuration dialog's discovery on a thread of its own (started
// through WorkerThreads): the main dialog's interface is searched, every
// answering target is served side by side with the others on its own bound
// (Find::findAll, then Find::serveTargets for each target's serial), and
// each target comes through found as soon as its reads end, so a silent or
// slow peer costs its own row only; then discovered with what the bounds
// left out. A stop request ends the reads between two exchanges: the worker
// then reports nothing but processEnd.

#include "target/TargetConfigEntry.h"

#include "quorvel/find/FindConfig.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>

class TargetFindWorker : public QObject {
    Q_OBJECT

  public:
    TargetFindWorker(const QUORVEL::FindConfig& config, int32_t interfaceIndex,
                     std::shared_ptr<std::atomic<bool>> stop);

  public slots:
    void process();

  signals:
    void found(const TargetConfigEntry& entry);
    void discovered(const QStringList& notes);
    void processEnd();

  private:
    bool stopped() const { return stop_->load(); }

    const QUORVEL::FindConfig config_;
    const int32_t interfaceIndex_;
    const std::shared_ptr<std::atomic<bool>> stop_;
};

Q_DECLARE_METATYPE(TargetConfigEntry)
