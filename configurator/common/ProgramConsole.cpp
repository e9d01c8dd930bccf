/*
 * Sends the console printer's lines to the lcConfigura debug category.
 */
#include "common/ProgramConsole.h"

#include "common/ProgramLog.h"

#include <QString>

void ProgramConsole::printLine(const char* text, size_t length) {
    qCDebug(lcConfigura).noquote() << QString::fromUtf8(text, static_cast<qsizetype>(length));
}

void ProgramConsole::notice(const char* text) {
    qCDebug(lcConfigura).noquote() << QString::fromUtf8(text);
}

void ProgramConsole::install() {
    // The static console lives until exit, so the output it registers stays valid.
    static ProgramConsole console;
    DebugOut::setProcessOutput(console);
}
