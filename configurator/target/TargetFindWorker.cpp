/*
 * Searches one interface for targets, then reads each target's serial under its own bound and
 * hands each target to the dialog as soon as its reads end. Entries keep the order of the search's
 * answers, and serveTargets calls back with an index into that order. The stop flag is shared with
 * the dialog and is checked between steps.
 */
#include "target/TargetFindWorker.h"

#include "common/DialogFind.h"

#include "quorvel/find/Find.h"
#include "quorvel/find/FoundTarget.h"

#include <string>
#include <vector>

TargetFindWorker::TargetFindWorker(const QUORVEL::FindConfig& config, int32_t interfaceIndex,
                                   std::shared_ptr<std::atomic<bool>> stop)
    : config_(config), interfaceIndex_(interfaceIndex), stop_(std::move(stop)) {}

void TargetFindWorker::process() {
    QStringList notes;
    QUORVEL::Find find(config_);
    // If the index is unusable or the interface fails to open, the search is skipped; discovered
    // still comes, with no notes.
    if (DialogFind::usableInterfaceIndex(interfaceIndex_) &&
        find.open(static_cast<uint16_t>(interfaceIndex_))) {
        QUORVEL::FindAllRequest request;
        request.sinks = false;
        request.stop = stop_.get();
        QUORVEL::FindAllResult all;
        find.findAll(all, request);
        for (const std::string& text : DialogFind::cutNotes(find.findCut()))
            notes << QString::fromStdString(text);
        std::vector<VORPA::IPAddress> addresses;
        std::vector<TargetConfigEntry> entries;
        // addresses and entries are filled side by side, so the index i that serveTargets passes
        // names the same target in both.
        for (const auto& [address, answer] : all.targets) {
            if (stopped()) break;
            TargetConfigEntry entry;
            entry.address = address;
            entry.name = answer.payload;
            addresses.push_back(address);
            entries.push_back(std::move(entry));
        }
        // Each target's serial on its own bound: a target that does not
        // answer it is listed without one (it is then not looked for by its
        // serial after a restart).
        if (!stopped())
            find.serveTargets(
                addresses,
                [&](QUORVEL::Find& own, const VORPA::IPAddress& target, size_t i) {
                    own.getInfoString(target, 1, entries[i].serial);
                },
                [&](size_t i) {
                    if (!stopped()) emit found(entries[i]);
                },
                stop_.get());
    }
    // processEnd comes on every path, even after a stop.
    if (!stopped()) emit discovered(notes);
    emit processEnd();
}
