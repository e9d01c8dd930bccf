#include "hostconfig/HostConfigFindWorker.h"

#include "common/DialogFind.h"

#include "quorvel/find/Find.h"

HostConfigFindWorker::HostConfigFindWorker(const QUORVEL::FindConfig& config, uint16_t interfaceIndex,
                                           std::shared_ptr<std::atomic<bool>> stop)
    : config_(config), interfaceIndex_(interfaceIndex), stop_(std::move(stop)) {}

void HostConfigFindWorker::process() {
    QStringList notes;
    const auto note = [&](const QUORVEL::FindCut& cut) {
        for (const std::string& line : DialogFind::cutNotes(cut))
            if (!notes.contains(QString::fromStdString(line))) notes << QString::fromStdString(line);
    };
    QUORVEL::DiscoveryMap found;
    {
        QUORVEL::Find find(config_);
        if (find.open(interfaceIndex_)) {
            find.find(found);
            note(find.findCut());
        }
    }
    // Each target on a client of its own, whose time bound starts with it:
    // one that answered discovery and then keeps silent spends only its own.
    uint32_t cutTargets = 0;
    for (const auto& [address, answer] : found) {
        if (stopped()) break;
        QUORVEL::Find find(config_);
        if (!find.open(interfaceIndex_)) continue;
        QUORVEL::TargetMap sinks;
        const QUORVEL::DiscoveryMap one{{address, answer}};
        if (!find.findSinks(one, sinks, QUORVEL::Find::kDriverFlags)) continue;
        if (find.findCut().targetsCut()) ++cutTargets;
        if (stopped()) break;
        if (!sinks.empty()) emit sinksFound(sinks);
    }
    if (cutTargets != 0)
        notes << QString::fromStdString("Sinks cut : " + std::to_string(found.size() - cutTargets) + " of " +
                                        std::to_string(found.size()) + " targets");
    if (!stopped()) emit searchEnd(notes);
    emit processEnd();
}
