#pragma once
// The loopback request pair: two bare requests to a local process-control peer
// on [::1]:19639, one after the other, each optionally acknowledged.
//
//   first  0x800A, parameters = the announcement value (low word first), answer 0x800B
//   second 0x8008, parameters = the four words,                           answer 0x8009
//
// Both carry the flags word in their fourth header word. Each phase resends
// its request every wait (requestPairWait of the times given, 300 ms shipped)
// until its answer comes; the whole exchange gives up requestPairLimit (10 s)
// after it started, so a first request that is never answered means the
// second is never sent.
//
// Returns 1 when both phases are over (answered, sent without waiting, or out
// of time) and 0 when the socket could not be opened or bound, or a send failed.
// Runs on the calling thread with its own socket.

#include "quorvel/message/ProtocolTimes.h"

#include <cstdint>

namespace QUORVEL {

inline constexpr uint16_t kRequestPairPort = 19639;
inline constexpr uint16_t kAnnounceRequest = 0x800A;
inline constexpr uint16_t kCoresRequest = 0x8008;

int udpRequest(uint64_t announcement, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3, uint16_t flags,
               bool waitForAnswers, const ProtocolTimes& times);

} // namespace QUORVEL
