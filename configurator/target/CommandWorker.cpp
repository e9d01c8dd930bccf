/*
 * Runs one console command on a worker thread through a discovery client built from the dialog's
 * times, then reports the outcome unless a stop was asked, always ending with processEnd.
 */
#include "target/CommandWorker.h"

#include "common/DialogFind.h"

#include "quorvel/find/Find.h"

CommandWorker::CommandWorker(const VORPA::IPAddress& target, uint16_t value, int tries,
                             std::shared_ptr<std::atomic<bool>> stop, const QUORVEL::ProtocolTimes& times)
    : target_(target), value_(value), tries_(tries), stop_(std::move(stop)), times_(times) {}

void CommandWorker::process() {
    bool accepted = false;
    QUORVEL::Find find(DialogFind::forAction(times_));
    if (find.openAll()) {
        // The loop ends at the first accepted answer; with tries at zero or below nothing is sent
        // and sent reports false.
        for (int attempt = 0; attempt < tries_ && !accepted && !stop_->load(); ++attempt)
            accepted = find.command(target_, true, value_);
    }
    if (!stop_->load()) emit sent(value_, accepted);
    emit processEnd();
}
