#pragma once
// The discovery configurations of the configuration program's dialogs. Every
// one is the configuration program's build of the discovery client (release
// 149, no multicast debug and status lines).
//
// A dialog's constructor discovers with the main dialog's values; every later
// action makes its own short-lived client from forAction(): default values
// except own product id 0 (no product filter), opened on all interfaces.
// Both take the dialog's answer times.

#include "quorvel/find/FindConfig.h"
#include "quorvel/find/FindCut.h"

#include <cstdint>
#include <string>
#include <vector>

struct DialogFind {
    static QUORVEL::FindConfig fromMainDialog(uint64_t productTag, uint64_t filterValue,
                                              const std::vector<uint64_t>& allowedIds,
                                              const std::string& clientName, bool loopback,
                                              const QUORVEL::ProtocolTimes& times) {
        QUORVEL::FindConfig c;
        c.times = times;
        c.ownProductId = filterValue;
        c.nameId = productTag;
        c.allowedProductIds = allowedIds;
        c.clientName = clientName;
        c.loopback = loopback ? 1 : 0;
        c.build = QUORVEL::FindBuild::Configuration;
        return c;
    }
    static QUORVEL::FindConfig forAction(const QUORVEL::ProtocolTimes& times) {
        QUORVEL::FindConfig c;
        c.times = times;
        c.ownProductId = 0;
        c.build = QUORVEL::FindBuild::Configuration;
        return c;
    }
    // What the bounds of a discovery left out, a line each short enough for
    // the status dialog's text (none when nothing was cut). Whether a count
    // bound or the time budget cut it goes to the log.
    static std::vector<std::string> cutNotes(const QUORVEL::FindCut& cut) {
        std::vector<std::string> notes;
        const auto line = [&](const char* what, uint64_t read, uint64_t all, const char* unit) {
            notes.push_back(std::string(what) + " cut : " + std::to_string(read) + " of " +
                            std::to_string(all) + " " + unit);
        };
        if (cut.answersCut()) line("Find", cut.visited, cut.answers, "answers");
        if (cut.targetsCut()) line("Sinks", cut.targetsListed, cut.targets, "targets");
        if (cut.statusCut()) line("Status", cut.statusRead, cut.statusAnnounced, "entries");
        return notes;
    }
    // Find::open takes a 16-bit index: a larger one (or a negative one) names
    // no interface of ours and is not truncated onto another.
    static bool usableInterfaceIndex(int32_t index) { return index >= 0 && index <= 0xFFFF; }
};
