#pragma once
// The program's console of log lines: the lines the dialogs' log sender hands
// the console printer (a library's release number, the target items read)
// are the program's diagnostic lines, so they go to the logging category
// "quorvel.configura" (ProgramLog.h), which is off unless the user turns it on.

#include "vorpa/DebugOut.h"

class ProgramConsole : public DebugOut::Output {
  public:
    void printLine(const char* text, size_t length) override;
    void notice(const char* text) override;

    // Makes this the output of the process's console printer (before the
    // first line is logged).
    static void install();
};
