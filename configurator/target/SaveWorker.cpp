/*
 * Sends a save job through one discovery client in a fixed order: each item as a text or numeric
 * setting on its sink or on the target, then the sinks' finishing requests, then the target's. The
 * first refused request emits Failed with its status text and sends nothing more. Finishing the
 * target yields Restart; otherwise the job ends with SinksDone.
 */
#include "target/SaveWorker.h"

#include "common/DialogFind.h"

#include "quorvel/find/Find.h"

SaveWorker::SaveWorker(Job job, std::shared_ptr<std::atomic<bool>> stop, const QUORVEL::ProtocolTimes& times)
    : job_(std::move(job)), stop_(std::move(stop)), times_(times) {}

void SaveWorker::process() {
    run();
    emit processEnd();
}

void SaveWorker::run() {
    QUORVEL::Find find(DialogFind::forAction(times_));
    find.openAll();
    const auto fail = [this](const char* text) {
        // fail stays silent after a stop, so a request broken off by the closing dialog reports
        // nothing.
        if (!stopped()) emit saved(static_cast<int>(Outcome::Failed), QString::fromLatin1(text));
    };
    for (const Write& w : job_.writes) {
        if (stopped()) return;
        bool ok = false;
        // text picks the string value, otherwise the number is written; sink picks the sink or
        // target request.
        if (w.text)
            ok = w.sink ? find.setSinkSetting(w.address, w.item, w.value)
                        : find.setTargetSetting(w.address, w.item, w.value);
        else
            ok = w.sink ? find.setSinkSettingValue(w.address, w.item, w.number)
                        : find.setTargetSettingValue(w.address, w.item, w.number);
        if (!ok) {
            fail(w.sink ? "Error Set Sink Setting socket" : "Error Set Target Setting socket");
            return;
        }
    }
    if (stopped()) return;
    emit progress(QStringLiteral("Do Configration"));
    // The sinks are finished first: the target restarts as soon as its own
    // finish is answered, and a sink finished after that would lose its settings.
    if (job_.finishSinks) {
        // The map walks the sinks in address order; written tells each sink whether any of its
        // items changed.
        for (const auto& [sink, written] : job_.sinks) {
            if (stopped()) return;
            if (!find.applySinkSettings(sink, written)) {
                fail("Error Set Sink Setting Finale socket");
                return;
            }
        }
    }
    if (job_.finishTarget) {
        if (stopped()) return;
        if (!find.applyTargetSettings(job_.target, job_.targetWritten)) {
            fail("Error Set Target Setting Finale socket");
            return;
        }
        // Restart carries no status text; the caller goes on to wait for the target.
        emit saved(static_cast<int>(Outcome::Restart), QString());
        return;
    }
    emit saved(static_cast<int>(Outcome::SinksDone), QStringLiteral("Complete Config Sink"));
}
