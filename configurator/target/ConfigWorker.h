#pragma once
// Waits on its own thread for a target to restart after its settings were
// finished: first for it to stop answering, then for it to answer again at its
// address or, by its serial, at any address a discovery finds. Reports through
// message (status text, pop-up text) and ends with processEnd.
//
// Both waits are bounded (WorkerTimes): a target that never stops answering,
// or never answers again, ends the worker with an error status and the pop-up
// "Error". A stop request (the dialog going away) ends it early without a message.

#include "common/WorkerTimes.h"

#include "quorvel/message/ProtocolTimes.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <string>

class ConfigWorker : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kComplete = "Complete Config Target";
    static constexpr const char* kNotRestarted = "Error Config Target Not Restarted";
    static constexpr const char* kNotFound = "Error Config Target Not Found";
    // While it waits, the status line counts the time left of each wait
    // (message with an empty pop-up, once a second).
    static constexpr const char* kWaitRestart = "Wait Target Restart";
    static constexpr const char* kWaitReturn = "Wait Target Return";
    // "<what> : <seconds> s left"
    static QString waitText(const char* what, int seconds);

    // times: the bounds of the target's restart, from the dialog.
    ConfigWorker(const VORPA::IPAddress& target, std::string serial, std::shared_ptr<std::atomic<bool>> stop,
                 const WorkerTimes& times, const QUORVEL::ProtocolTimes& protocol);

  public slots:
    void process();

  signals:
    void message(const QString& status, const QString& popup);
    void processEnd();

  private:
    // Sleeps one poll interval in short slices; false when a stop was asked for.
    bool pause() const;
    bool stopped() const { return stop_->load(); }
    // A wait's line when its whole seconds left differ from shown.
    void showWait(const char* what, PicoTime deadline, int& shown);

    const VORPA::IPAddress target_;
    const std::string serial_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    const WorkerTimes times_;
    const QUORVEL::ProtocolTimes protocol_;
};
