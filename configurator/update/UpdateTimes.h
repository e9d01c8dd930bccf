#pragma once
// The pauses of the firmware update and the bounds of a request to the update
// server. The update dialog holds them by value and hands them to its worker
// and its server; the defaults here are the program's own values, and the
// program's dialog keeps them.
//
//   pause       1 s     between the update's steps
//   retryPause  3 s     before a failed transfer is tried again
//   writeStep 200 ms    between two write-step requests
//   request    30 s     longest silence of the update server during one request
//   whole      30 min   longest whole time of one request, its body included
//   rateSpan   30 s     span over which a body must come at the lowest rate

#include "vorpa/PicoTime.h"

struct UpdateTimes {
    PicoTime pause = PicoTime::fromSeconds(1);
    PicoTime retryPause = PicoTime::fromSeconds(3);
    PicoTime writeStep = PicoTime::fromMilliseconds(200);
    PicoTime request = PicoTime::fromSeconds(30);
    PicoTime whole = PicoTime::fromSeconds(30 * 60);
    PicoTime rateSpan = PicoTime::fromSeconds(30);
};
