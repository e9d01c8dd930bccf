#pragma once
// The waits of the configuration program's workers that restart a target. A
// worker holds them by value from its dialog; the defaults here are the
// program's own values, and the program's dialogs keep them. Every wait ends:
// a target that never stops answering, or never answers again, ends the
// worker with an error.
//
//   poll        1 s    sleep between two looks at the target
//   goSilent   30 s    longest wait for a target to stop answering (its restart)
//   comeBack  180 s    longest wait for a restarted target to answer again

#include "vorpa/PicoTime.h"

struct WorkerTimes {
    PicoTime poll = PicoTime::fromSeconds(1);
    PicoTime goSilent = PicoTime::fromSeconds(30);
    PicoTime comeBack = PicoTime::fromSeconds(180);
};
