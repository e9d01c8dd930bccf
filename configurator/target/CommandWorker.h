#pragma once
// One command of the target console, on a thread of its own (started through
// WorkerThreads) with a discovery client of its own: sent to the target up to
// tries times until it accepts it; nothing is sent when the client cannot be
// opened. The outcome comes through sent, then processEnd. A stop request
// ends the tries between two exchanges (then only processEnd).

#include "quorvel/message/ProtocolTimes.h"
#include "vorpa/IPAddress.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>

class CommandWorker : public QObject {
    Q_OBJECT

  public:
    CommandWorker(const VORPA::IPAddress& target, uint16_t value, int tries,
                  std::shared_ptr<std::atomic<bool>> stop, const QUORVEL::ProtocolTimes& times);

  public slots:
    void process();

  signals:
    void sent(uint16_t value, bool accepted);
    void processEnd();

  private:
    const VORPA::IPAddress target_;
    const uint16_t value_;
    const int tries_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    // The answer times of every exchange, from the dialog.
    const QUORVEL::ProtocolTimes times_;
};
