#pragma once
// The writes of a target configuration save on a thread of its own (started
// through WorkerThreads), with a discovery client of its own: the changed
// items, then the sinks' finishing requests (in address order) and the
// target's. The dialog decides what is written from its editors before the
// worker starts; the worker reports "Do Configration" once the writes went
// through, and its outcome through saved, then processEnd. A failed request
// ends the save there (nothing more is sent). A stop request ends it between
// two exchanges (then only processEnd).

#include "quorvel/message/ProtocolTimes.h"
#include "vorpa/IPAddress.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SaveWorker : public QObject {
    Q_OBJECT

  public:
    struct Write {
        VORPA::IPAddress address;
        bool sink = false;
        uint16_t item = 0;
        bool text = false;
        std::string value;
        uint16_t number = 0;
    };
    struct Job {
        VORPA::IPAddress target;
        std::vector<Write> writes;
        // Every sink with a row, and whether one of its items is to be written.
        std::map<VORPA::IPAddress, bool> sinks;
        // The sinks' and the target's finishing requests are sent; the
        // target's applies when one of its items is written.
        bool finishSinks = false;
        bool finishTarget = false;
        bool targetWritten = false;
    };
    enum class Outcome { Failed, Restart, SinksDone };

    SaveWorker(Job job, std::shared_ptr<std::atomic<bool>> stop, const QUORVEL::ProtocolTimes& times);

  public slots:
    void process();

  signals:
    void progress(const QString& status);
    void saved(int outcome, const QString& status);
    void processEnd();

  private:
    void run();
    bool stopped() const { return stop_->load(); }

    const Job job_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    // The answer times of every exchange, from the dialog.
    const QUORVEL::ProtocolTimes times_;
};
