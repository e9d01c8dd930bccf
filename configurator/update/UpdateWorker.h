#pragma once
// The firmware update of one target, on a thread of its own: the verified
// image goes into slot 0 by the slotted transfer (once more, one packet per
// burst, when the first try fails), the target writes it in steps, restarts
// on command 1, and the worker waits until it answers again at its address
// or, by its serial, at a new one. Every step is reported through message
// (status text, pop-up text); every path ends with processEnd.
//
// Every wait is bounded (the WorkerTimes and UpdateTimes given): a target that never stops
// answering, never answers again or never finishes writing ends the worker
// with an error status and the pop-up "Error"; while the worker waits for the
// target's restart, the status counts down the seconds left. A stop request (the dialog
// going away) ends it early without a message; the transfer's own stop
// (setTransferStop) ends the transfer at once, wherever it is, and nothing after it.

#include "common/WorkerTimes.h"
#include "update/UpdateTimes.h"

#include "quorvel/find/FindConfig.h"

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace QUORVEL {
class Find;
}

class UpdateWorker : public QObject {
    Q_OBJECT

  public:
    // The burst limits of the first transfer and of its retry.
    static constexpr size_t kBurstLimit = 48000;
    static constexpr size_t kRetryBurstLimit = 1;
    static constexpr int kSlot = 0;
    static constexpr uint16_t kRebootCommand = 1;
    static constexpr const char* kNotRestarted = "Error Reboot Target Not Restarted";
    static constexpr const char* kNotFound = "Error Reboot Target Not Found";

    // client: the discovery client the worker builds (its filter and its
    // times); times and restart: the update's pauses and the bounds of the
    // target's restart. All from the dialog.
    UpdateWorker(const VORPA::IPAddress& target, std::string serial, QByteArray image,
                 std::shared_ptr<std::atomic<bool>> stop, QUORVEL::FindConfig client,
                 const UpdateTimes& times, const WorkerTimes& restart);
    // The version the target reported before the update and the image's name
    // in the list. A target that reports its old version after the restart
    // did not take the image (unless the image is that version): the update
    // ends with kOldVersion and the pop-up says so.
    void setVersions(std::string before, std::string imageName);
    // A flag that ends the transfer alone, wherever it is: once the image is
    // sent, the target's write and restart go on (a stop there would leave
    // a half-written image).
    void setTransferStop(std::shared_ptr<std::atomic<bool>> stop) { transferStop_ = std::move(stop); }
    static constexpr const char* kOldVersion = "Error FW Not Updated";
    // The outcome of the version read after the restart: the status and the
    // pop-up (empty status: the update took).
    static std::pair<QString, QString> outcome(const std::string& before, const std::string& imageName,
                                               bool read, const std::string& after);

    // The text of the transfer's progress: the share of the image's size that
    // was sent (a size of 0 shows 0 %).
    static QString progressText(uint64_t sent, uint64_t size);
    // The bytes of one block of a slot that holds slotBytes in blocks (the
    // count 0 stands for 65,536).
    static uint64_t blockBytes(uint64_t slotBytes, uint16_t blocks);
    // The status of a wait for the target: the step and the seconds left.
    static QString waitText(const char* step, uint64_t secondsLeft);

  public slots:
    void process();

  signals:
    void message(const QString& status, const QString& popup);
    // The image is on its way to the target (true) or no longer (false).
    void transferring(bool running);
    void processEnd();

  private:
    // Each returns false when the update ended (its message already sent).
    bool transfer(QUORVEL::Find& find);
    bool writeImage(QUORVEL::Find& find, uint16_t crc);
    bool waitForRestart(QUORVEL::Find& find);
    void status(const char* text) { emit message(QString::fromLatin1(text), QString()); }
    void fail(const char* text);
    // Sends the wait's status when its whole seconds left changed from shown.
    void showWait(const char* step, PicoTime deadline, uint64_t& shown);
    // Sleeps in short slices; false when a stop was asked for.
    bool sleep(const PicoTime& time) const;
    bool stopped() const { return stop_->load(); }
    bool transferStopped() const { return stopped() || (transferStop_ && transferStop_->load()); }

    VORPA::IPAddress target_;
    const std::string serial_;
    std::string before_;
    std::string imageName_;
    const QByteArray image_;
    const std::shared_ptr<std::atomic<bool>> stop_;
    const QUORVEL::FindConfig client_;
    const UpdateTimes times_;
    const WorkerTimes restart_;
    std::shared_ptr<std::atomic<bool>> transferStop_;
};
