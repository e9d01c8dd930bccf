#include "update/UpdateWorker.h"
#include "common/ProgramLog.h"

#include "common/WorkerTimes.h"
#include "update/UpdateTimes.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/Crc16.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

namespace {

constexpr uint64_t kSliceMilliseconds = 20;
constexpr uint64_t kPicosPerMillisecond = 1'000'000'000ull;
constexpr uint64_t kPicosPerSecond = 1'000'000'000'000ull;

bool passed(PicoTime deadline) {
    return PicoTime::compare(PicoTime::now(), deadline) >= 0;
}

} // namespace

UpdateWorker::UpdateWorker(const VORPA::IPAddress& target, std::string serial, QByteArray image,
                           std::shared_ptr<std::atomic<bool>> stop, QUORVEL::FindConfig client,
                           const UpdateTimes& times, const WorkerTimes& restart)
    : target_(target), serial_(std::move(serial)), image_(std::move(image)), stop_(std::move(stop)),
      client_(std::move(client)), times_(times), restart_(restart) {}

void UpdateWorker::setVersions(std::string before, std::string imageName) {
    before_ = std::move(before);
    imageName_ = std::move(imageName);
}

std::pair<QString, QString> UpdateWorker::outcome(const std::string& before, const std::string& imageName,
                                                  bool read, const std::string& after) {
    const QString version = QString::fromStdString(read ? after : std::string());
    // The same version as before the write: the target runs its old firmware.
    if (read && !before.empty() && after == before && imageName != before)
        return {QString::fromLatin1(kOldVersion) + " : the target still reports " + version,
                "Error : the update did not take, the target still reports " + version};
    return {QStringLiteral("Complete Reboot Target"), "Ready : " + version};
}

QString UpdateWorker::progressText(uint64_t sent, uint64_t size) {
    const uint64_t percent = size != 0 ? std::min<uint64_t>(sent, size) * 100u / size : 0u;
    return QStringLiteral("FW Transfer %1%").arg(percent);
}

uint64_t UpdateWorker::blockBytes(uint64_t slotBytes, uint16_t blocks) {
    return slotBytes / (blocks != 0 ? uint64_t{blocks} : uint64_t{65536});
}

QString UpdateWorker::waitText(const char* step, uint64_t secondsLeft) {
    return QStringLiteral("%1, %2 s left").arg(QString::fromLatin1(step)).arg(secondsLeft);
}

void UpdateWorker::showWait(const char* step, PicoTime deadline, uint64_t& shown) {
    const PicoTime now = PicoTime::now();
    const uint64_t left = PicoTime::compare(now, deadline) >= 0
                              ? 0
                              : PicoTime::subtract(deadline, now).value() / kPicosPerSecond;
    if (left == shown) return;
    shown = left;
    emit message(waitText(step, left), QString());
}

bool UpdateWorker::sleep(const PicoTime& time) const {
    const PicoTime end = PicoTime::add(PicoTime::now(), time);
    while (!stopped() && !passed(end)) {
        const uint64_t leftMs = PicoTime::subtract(end, PicoTime::now()).value() / kPicosPerMillisecond;
        QThread::msleep(static_cast<unsigned long>(std::clamp<uint64_t>(leftMs, 1, kSliceMilliseconds)));
    }
    return !stopped();
}

void UpdateWorker::fail(const char* text) {
    emit message(QString::fromLatin1(text), QStringLiteral("Error"));
}

void UpdateWorker::process() {
    if (sleep(times_.pause)) {
        status("Start FW Transfer");
        QUORVEL::Crc16 crc;
        crc.update(reinterpret_cast<const uint8_t*>(image_.constData()), static_cast<size_t>(image_.size()));
        QUORVEL::Find find(client_);
        if (!find.openAll()) {
            fail("Error Find Open");
        } else if (transfer(find) && writeImage(find, crc.value()) && waitForRestart(find)) {
            status("End Reboot Target");
            std::string version;
            const bool read = find.getVersion(target_, version);
            if (sleep(times_.pause)) {
                const auto [text, popup] = outcome(before_, imageName_, read, version);
                emit message(text, popup);
            }
        }
    }
    emit processEnd();
}

bool UpdateWorker::transfer(QUORVEL::Find& find) {
    const VORPA::BufferCS_const data(reinterpret_cast<const uint8_t*>(image_.constData()),
                                     static_cast<size_t>(image_.size()));
    // The callback gives a block's index and the slot's count of blocks: the
    // share of the image sent is that many blocks of the slot's block size.
    uint64_t slotBytes = 0;
    if (!find.slotSize(target_, kSlot, slotBytes)) slotBytes = 0;
    const uint64_t size = static_cast<uint64_t>(image_.size());
    const auto progress = [this, slotBytes, size](uint16_t blockIndex, uint16_t blocks) {
        emit message(progressText(uint64_t{blockIndex} * blockBytes(slotBytes, blocks), size), QString());
    };
    // The transfer's own stop ends a transfer under way, not only the waits
    // around it (the dialog sets it also as it goes away).
    if (transferStop_) find.setTransferStop(transferStop_.get());
    emit transferring(true);
    const bool sent = [&] {
        if (find.Transfer(target_, kSlot, data, kBurstLimit, progress)) return true;
        if (transferStopped()) return false;
        status("Sleep Transfer");
        if (!sleep(times_.retryPause) || transferStopped()) return false;
        status("Retry Transfer");
        if (find.Transfer(target_, kSlot, data, kRetryBurstLimit, progress)) return true;
        if (!transferStopped()) fail("Error Transfer");
        return false;
    }();
    find.setTransferStop(nullptr);
    emit transferring(false);
    return sent;
}

// The target answers each write-step request with the next step; 0 means the
// image is written. A target that never gets there ends the update.
bool UpdateWorker::writeImage(QUORVEL::Find& find, uint16_t crc) {
    status("Complete Transfer");
    if (!sleep(times_.pause)) return false;
    status("Start Write FW");
    const PicoTime writtenBy = PicoTime::add(PicoTime::now(), restart_.comeBack);
    for (;;) {
        uint16_t step = 0;
        if (!find.transferWrite(target_, static_cast<uint32_t>(kSlot), crc, step)) {
            fail("Error Write FW");
            return false;
        }
        emit message(QStringLiteral("Write FW %1step").arg(step), QString());
        if (step == 0) break;
        if (passed(writtenBy)) {
            fail("Error Write FW");
            return false;
        }
        if (!sleep(times_.writeStep)) return false;
    }
    status("Complete Write FW");
    if (!find.command(target_, true, kRebootCommand)) {
        fail("Error Reboot Target");
        return false;
    }
    return true;
}

// First the target falls silent, then it answers again: at its address, or at
// a new one that a discovery finds by its serial. The address it is found at
// is the one the version is read from afterwards.
bool UpdateWorker::waitForRestart(QUORVEL::Find& find) {
    if (!sleep(times_.pause)) return false;
    status("Start Reboot Target");
    const PicoTime silentBy = PicoTime::add(PicoTime::now(), restart_.goSilent);
    // While it waits the status line counts down the time left.
    uint64_t shown = UINT64_MAX;
    while (find.ping(target_)) {
        if (!sleep(restart_.poll)) return false;
        if (passed(silentBy)) {
            fail(kNotRestarted);
            return false;
        }
        showWait("Start Reboot Target", silentBy, shown);
    }
    status("Do Reboot Target");
    const PicoTime backBy = PicoTime::add(PicoTime::now(), restart_.comeBack);
    shown = UINT64_MAX;
    // find() empties the map it fills, so the answers are gathered here.
    QUORVEL::DiscoveryMap seen;
    for (;;) {
        if (!sleep(restart_.poll)) return false;
        qCDebug(lcConfigura) << "ping";
        if (find.ping(target_)) return true;
        if (!serial_.empty()) {
            qCDebug(lcConfigura) << "find";
            QUORVEL::DiscoveryMap found;
            find.find(found);
            for (auto& [address, answer] : found)
                seen[address] = std::move(answer);
            for (const auto& [address, answer] : seen) {
                std::string serial;
                if (find.getInfoString(address, 1, serial) && serial == serial_) {
                    target_ = address;
                    return true;
                }
                if (stopped()) return false;
            }
        }
        if (passed(backBy)) {
            fail(kNotFound);
            return false;
        }
        showWait("Do Reboot Target", backBy, shown);
    }
}
