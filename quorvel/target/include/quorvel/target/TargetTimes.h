#pragma once
// The device-side responder's times. A responder holds them by value
// (TargetSetup::times); the defaults here are the protocol's own values. A
// test gives shorter or longer ones to the responder it builds.
//
//   wait              1 s    longest wait of the loop between wakes
//   registration     10 s    a port or status registration lives this long unless refreshed
//   syncPortQuiet    30 s    a host's other sending port seen within this keeps a clock sample from
//                            restarting
//   joinPassReadable 10 s    least time between interface join passes when a socket woke the loop
//   joinPassTimeout   5 s    the same when the wait timed out
//   accessUnit        1 s    the unit of an access entry's lifetime

#include "vorpa/PicoTime.h"

namespace QUORVEL {

struct TargetTimes {
    PicoTime wait = PicoTime::fromSeconds(1);
    PicoTime registration = PicoTime::fromSeconds(10);
    PicoTime syncPortQuiet = PicoTime::fromSeconds(30);
    PicoTime joinPassReadable = PicoTime::fromSeconds(10);
    PicoTime joinPassTimeout = PicoTime::fromSeconds(5);
    PicoTime accessUnit = PicoTime::fromSeconds(1);
};

} // namespace QUORVEL
