#pragma once
// The program's own diagnostic lines ("START", the presets it adds, the target
// items it reads): the logging category "quorvel.configura", off unless the
// user turns it on, for example with
//     QT_LOGGING_RULES="quorvel.configura.debug=true" quorvel_asio_configura
// The driver's log lines are another matter: they go to the debug monitor.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcConfigura)
