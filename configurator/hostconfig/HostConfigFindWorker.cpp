#include "hostconfig/HostConfigFindWorker.h"

#include "common/DialogFind.h"

#include "quorvel/find/Find.h"

HostConfigFindWorker::HostConfigFindWorker(const QUORVEL::FindConfig& config, uint16_t interfaceIndex,
                                           std::shared_ptr<std::atomic<bool>> stop,
                                           const VORPA::IPAddress& named)
    : config_(config), interfaceIndex_(interfaceIndex), stop_(std::move(stop)), named_(named) {}

void HostConfigFindWorker::process() {
    QStringList notes;
    QUORVEL::Find find(config_);
    if (find.open(interfaceIndex_)) {
        // Every answering target is served side by side on its own bound:
        // its rows come as its reads end, whatever the others do.
        QUORVEL::FindAllRequest request;
        request.flags = QUORVEL::Find::kDriverFlags;
        request.stop = stop_.get();
        // The saved target is always asked, whatever else answers.
        if (!named_.isNull()) request.named.push_back(named_);
        QUORVEL::FindAllResult all;
        find.findAll(all, request, [&](const QUORVEL::FoundTarget& target) {
            if (!stopped() && !target.sinks.empty()) emit sinksFound(target.sinks);
        });
        for (const std::string& line : DialogFind::cutNotes(find.findCut()))
            notes << QString::fromStdString(line);
    }
    if (!stopped()) emit searchEnd(notes);
    emit processEnd();
}
