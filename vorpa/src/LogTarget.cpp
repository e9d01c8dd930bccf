/*
 * Holds the process-wide current LogTarget and log level as atomics, and writes the priority and
 * timestamp header over reserved leading bytes of a log text. The returned StampedText starts
 * where the priority's '<' lands, which depends on how many digits the priority has.
 */
#include "vorpa/LogTarget.h"

#include <atomic>

namespace {

std::atomic<LogTarget*> gCurrentTarget{nullptr};
// Starts at -1, so every line is filtered until setLogLevel raises it.
std::atomic<int32_t> gLogLevel{-1};

const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void putTwoDigits(char* at, int32_t value) {
    // Out-of-range values print as 00 rather than spilling past two digits.
    if (value < 0 || value > 99) value = 0;
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

} // namespace

LogTarget::~LogTarget() = default;

LogTarget* currentLogTarget() {
    return gCurrentTarget.load(std::memory_order_acquire);
}

void setCurrentLogTarget(LogTarget* target) {
    gCurrentTarget.store(target, std::memory_order_release);
}

int32_t logLevel() {
    return gLogLevel.load(std::memory_order_relaxed);
}

void setLogLevel(int32_t level) {
    gLogLevel.store(level, std::memory_order_relaxed);
}

StampedText stampLogTextAt(uint8_t priority, char* text, size_t length, const platform::LocalTime& time) {
    // Priority digits right-aligned before the ">" at position 4, "<" just before them.
    text[4] = '>';
    size_t start;
    if (priority >= 100) {
        text[1] = static_cast<char>('0' + priority / 100);
        text[2] = static_cast<char>('0' + priority / 10 % 10);
        text[3] = static_cast<char>('0' + priority % 10);
        start = 0;
    } else if (priority >= 10) {
        text[2] = static_cast<char>('0' + priority / 10);
        text[3] = static_cast<char>('0' + priority % 10);
        start = 1;
    } else {
        text[3] = static_cast<char>('0' + priority);
        start = 2;
    }
    // Priority 11 puts <11> at indexes 1 to 4, so the stamp starts at index 1 and the length drops
    // by 1.
    text[start] = '<';

    // An invalid month prints as Jan.
    const int32_t month = (time.month >= 1 && time.month <= 12) ? time.month - 1 : 0;
    text[5] = kMonths[month][0];
    text[6] = kMonths[month][1];
    text[7] = kMonths[month][2];
    text[8] = ' ';
    putTwoDigits(text + 9, time.day);
    text[11] = ' ';
    putTwoDigits(text + 12, time.hour);
    text[14] = ':';
    putTwoDigits(text + 15, time.minute);
    text[17] = ':';
    putTwoDigits(text + 18, time.second);
    text[20] = ' ';
    // The result points into text and is valid only while that buffer is.
    return StampedText{text + start, length - start};
}

StampedText stampLogText(uint8_t priority, char* text, size_t length) {
    return stampLogTextAt(priority, text, length, platform::localTimeNow());
}
