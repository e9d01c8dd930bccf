#pragma once
// A dialog's side of its icon fetches: each load runs an IconWorker on a
// thread of its own and passes its icons on through iconLoaded, on the
// dialog's thread. A new load supersedes the one running (it is asked to stop,
// and nothing more of it is passed on), so moving between targets never
// waits for a fetch. Destruction stops every fetch and waits for its thread,
// which ends within one exchange.

#include "common/IconWorker.h"
#include "common/WorkerThreads.h"

#include "quorvel/message/ProtocolTimes.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

class IconLoader : public QObject {
    Q_OBJECT

  public:
    // times: the answer times of the fetches, from the dialog.
    explicit IconLoader(const QUORVEL::ProtocolTimes& times, QObject* parent = nullptr);
    ~IconLoader() override;

    void load(std::vector<IconWorker::Request> requests);
    // The latest load has not reported its end yet.
    bool busy() const { return busy_; }

  signals:
    void iconLoaded(int index, bool loaded, const QUORVEL::IconImage& icon, const QString& dropped);
    void finished();

  private:
    const QUORVEL::ProtocolTimes times_;
    WorkerThreads threads_{this};
    uint64_t generation_ = 0;
    bool busy_ = false;
};
