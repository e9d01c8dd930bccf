// The process-wide end point of log lines and the global log level.
//
// A LogLine asks the current target for its syslog facility when it starts and hands
// its stamped text to sendStamped() when it ends. While no target is set, lines are
// started with facility 0 and ending one stamps and sends nothing. The level starts at
// -1: nothing is logged (or even allocated) until a level is set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

class LogTarget {
  public:
    virtual ~LogTarget();
    // Syslog facility of the lines started while this target is current.
    virtual uint32_t logFacility() const = 0;
    // One stamped line: text from its "<", `length` characters, NUL-terminated there
    // (the NUL is not counted). Called in the thread that ends the line; never throws.
    virtual void sendStamped(const char* text, size_t length) = 0;
};

LogTarget* currentLogTarget();
void setCurrentLogTarget(LogTarget* target);

int32_t logLevel();
void setLogLevel(int32_t level);

// Stamping of a line's text laid out like a LogRecord's (the 31-character prefix at the
// front, `length` characters in all): the priority in decimal between "<" and ">" ending
// at position 4, then the local date and time at positions 5-20. Returns where the
// stamped text starts (position 0, 1 or 2 for a three-, two- or one-digit priority) and
// its length. `length` must be at least 21 and `text` must hold the prefix.
struct StampedText {
    char* text;
    size_t length;
};
StampedText stampLogText(uint8_t priority, char* text, size_t length);
StampedText stampLogTextAt(uint8_t priority, char* text, size_t length, const platform::LocalTime& time);
