#pragma once
// The times of the slotted transfer. A discovery client holds them by value
// (FindConfig::transfer); the defaults here are the protocol's own values and
// every shipped program keeps them. A test gives shorter or longer ones to the
// client it builds.
//
//   acknowledgement  1 s     longest wait for the target's answer after a burst
//                            before it is asked again (the first burst waits
//                            all of it); three of it in silence end a transfer
//   drain            100 ms  wait for a stray datagram after a detected loss

#include "vorpa/PicoTime.h"

namespace QUORVEL {

struct TransferTimes {
    PicoTime acknowledgement = PicoTime::fromSeconds(1);
    PicoTime drain = PicoTime::fromMilliseconds(100);
};

} // namespace QUORVEL
