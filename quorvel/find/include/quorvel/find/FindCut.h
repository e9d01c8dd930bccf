#pragma once
// What the bounds of one discovery left out, for the dialog to tell the user:
// the senders of find, the targets of findSinks and the status entries of
// getStatus, each as read against what the link offered. findAll fills all
// three: the senders served (taken) and named (visited), the accepted targets
// and those whose reads all ended within their own bound, and the status
// entries summed over the targets.

#include <cstdint>

namespace QUORVEL {

struct FindCut {
    // find: the senders that answered discovery, those within the bounds per
    // address and in all, and those visited before the time ran out.
    uint32_t answers = 0;
    uint32_t taken = 0;
    uint32_t visited = 0;
    // findSinks: the targets asked for, and those whose sinks were all listed.
    uint32_t targets = 0;
    uint32_t targetsListed = 0;
    // getStatus: the entries the targets announced, those read, and whether
    // the time ran out (else the count bound cut them).
    uint64_t statusAnnounced = 0;
    uint64_t statusRead = 0;
    bool statusLate = false;

    bool answersCut() const { return visited < answers; }
    bool answersLate() const { return visited < taken; }
    bool targetsCut() const { return targetsListed < targets; }
    bool statusCut() const { return statusLate || statusRead < statusAnnounced; }
};

} // namespace QUORVEL
