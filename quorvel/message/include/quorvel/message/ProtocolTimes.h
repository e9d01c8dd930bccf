#pragma once
// The protocol's answer time-outs. Each object that waits on a peer holds them
// by value from its owner (a Connection and what is built on it, a session, a
// control client, the configuration program's workers); the defaults here
// are the protocol's own values, and every shipped program keeps them: nothing
// from a user's environment changes them. A test gives shorter or longer ones
// to the object it builds.
//
//   answer           30 ms  per try of most requests (three tries)
//   streamOpen       10 s   per try of the requests that open a stream
//   discoveryWindow  30 ms  answers collected per interface by a discovery query
//   mtuProbe         10 ms  per receive of an MTU probe's answer (three tries)
//   requestPairLimit 10 s    the whole loopback request pair
//   requestPairWait  300 ms  per wait for an answer of the loopback request pair
//   iconFetch        10 s    the whole of one icon's fetch (with its alternatives)
//   controlPass      250 ms  the whole of one control-table read or refresh
//   findWhole        300 ms  the exchanges after one discovery's queries (the
//                            configuration program's sync names, sinks, status)
//   findTarget       2 s     all exchanges of one answering target after a
//                            discovery (its name, sinks and status), each
//                            target on its own bound: far above what a device
//                            with a few sinks takes at the answer time
//   findAllWhole     3 s     the whole of a side-by-side discovery after its
//                            queries (every sender's name, then the targets
//                            served in turn, each also on findTarget): what a
//                            host's init can wait, whatever the crowd
//   targetRead       200 ms  the reads of one target's update information in
//                            the configuration program's update dialog
//   settingsFetch    10 s    the reads of one target's setting items (and its
//                            sinks') by the target configuration dialog's
//                            worker, off the window's thread: far above what a
//                            healthy device with many items takes

#include "vorpa/PicoTime.h"

namespace QUORVEL {

struct ProtocolTimes {
    // Tries of an acknowledged exchange.
    static constexpr int kTries = 3;

    PicoTime answer = PicoTime::fromMilliseconds(30);
    PicoTime streamOpen = PicoTime::fromSeconds(10);
    PicoTime discoveryWindow = PicoTime::fromMilliseconds(30);
    PicoTime mtuProbe = PicoTime::fromMilliseconds(10);
    PicoTime requestPairLimit = PicoTime::fromSeconds(10);
    PicoTime requestPairWait = PicoTime::fromMilliseconds(300);
    PicoTime iconFetch = PicoTime::fromSeconds(10);
    PicoTime controlPass = PicoTime::fromMilliseconds(250);
    PicoTime findWhole = PicoTime::fromMilliseconds(300);
    PicoTime findTarget = PicoTime::fromSeconds(2);
    PicoTime findAllWhole = PicoTime::fromSeconds(3);
    PicoTime targetRead = PicoTime::fromMilliseconds(200);
    PicoTime settingsFetch = PicoTime::fromSeconds(10);
};

} // namespace QUORVEL
