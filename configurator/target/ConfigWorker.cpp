/*
 * Watches a target restart in two bounded phases on a worker thread: polling ping until it falls
 * silent, then until it answers at its address or a discovery turns up an address reporting the
 * same serial. Each poll sleeps through pause, which wakes in short slices to notice a stop, and
 * showWait emits a countdown line only when the whole seconds left change.
 */
#include "target/ConfigWorker.h"
#include "common/ProgramLog.h"

#include "common/DialogFind.h"

#include "quorvel/find/Find.h"

#include "vorpa/PicoTime.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

namespace {

// Longest single sleep in pause, so a stop request is seen within about this many milliseconds.
constexpr uint64_t kSliceMilliseconds = 20;
constexpr uint64_t kPicosPerSecond = 1'000'000'000'000ull;

bool passed(PicoTime deadline) {
    return PicoTime::compare(PicoTime::now(), deadline) >= 0;
}

} // namespace

ConfigWorker::ConfigWorker(const VORPA::IPAddress& target, std::string serial,
                           std::shared_ptr<std::atomic<bool>> stop, const WorkerTimes& times,
                           const QUORVEL::ProtocolTimes& protocol)
    : target_(target), serial_(std::move(serial)), stop_(std::move(stop)), times_(times),
      protocol_(protocol) {}

bool ConfigWorker::pause() const {
    const PicoTime end = PicoTime::add(PicoTime::now(), times_.poll);
    while (!stopped() && !passed(end)) {
        // Picoseconds to whole milliseconds, rounded down; the clamp sleeps at least 1 ms, so 3.7
        // ms left sleeps 3 ms and then 1 ms instead of spinning on zero.
        const uint64_t leftMs = PicoTime::subtract(end, PicoTime::now()).value() / 1'000'000'000ull;
        QThread::msleep(static_cast<unsigned long>(std::clamp<uint64_t>(leftMs, 1, kSliceMilliseconds)));
    }
    return !stopped();
}

void ConfigWorker::showWait(const char* what, PicoTime deadline, int& shown) {
    const PicoTime now = PicoTime::now();
    // A passed deadline counts as 0 left, keeping the unsigned subtraction from running past it.
    const uint64_t left =
        PicoTime::compare(now, deadline) >= 0 ? 0 : PicoTime::subtract(deadline, now).value();
    // Whole seconds, rounded up: the line counts down to 0 as the wait ends.
    const auto seconds = static_cast<int>((left + kPicosPerSecond - 1) / kPicosPerSecond);
    if (seconds == shown) return;
    shown = seconds;
    emit message(waitText(what, seconds), QString());
}

QString ConfigWorker::waitText(const char* what, int seconds) {
    return QString::fromLatin1(what) + QStringLiteral(" : ") + QString::number(seconds) +
           QStringLiteral(" s left");
}

void ConfigWorker::process() {
    QUORVEL::Find find(DialogFind::forAction(protocol_));
    find.openAll(); // a failed open shows as a target that never answers

    // The target restarts to apply its settings: wait for it to fall silent.
    const PicoTime silentBy = PicoTime::add(PicoTime::now(), times_.goSilent);
    // -1 matches no count, so the first showWait of each phase always emits.
    int shown = -1;
    showWait(kWaitRestart, silentBy, shown);
    while (find.ping(target_)) {
        showWait(kWaitRestart, silentBy, shown);
        if (!pause()) {
            emit processEnd();
            return;
        }
        // The deadline is checked only after a ping answered and a pause, so the error comes at
        // the first poll past it.
        if (passed(silentBy)) {
            emit message(kNotRestarted, "Error");
            emit processEnd();
            return;
        }
    }

    // Then for it to answer again, here or (by its serial) at a new address.
    // find() empties the map it fills, so the answers are gathered here.
    const PicoTime backBy = PicoTime::add(PicoTime::now(), times_.comeBack);
    QUORVEL::DiscoveryMap seen;
    shown = -1;
    for (;;) {
        showWait(kWaitReturn, backBy, shown);
        if (!pause()) {
            emit processEnd();
            return;
        }
        qCDebug(lcConfigura) << "ping";
        if (find.ping(target_)) break;
        // Without a serial only an answer at the old address ends this phase.
        if (!serial_.empty()) {
            qCDebug(lcConfigura) << "find";
            QUORVEL::DiscoveryMap found;
            find.find(found);
            for (auto& [address, answer] : found)
                seen[address] = std::move(answer);
            bool match = false;
            for (const auto& [address, answer] : seen) {
                std::string serial;
                // Item 1 of each address's info strings must equal the serial; a failed read just
                // moves on to the next address.
                if (find.getInfoString(address, 1, serial) && serial == serial_) {
                    match = true;
                    break;
                }
                if (stopped()) break;
            }
            if (match) break;
        }
        if (passed(backBy)) {
            emit message(kNotFound, "Error");
            emit processEnd();
            return;
        }
    }
    emit message(kComplete, "Complete");
    emit processEnd();
}
