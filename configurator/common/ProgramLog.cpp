#include "common/ProgramLog.h"

// Debug lines off by default: only warnings and above pass without a rule.
Q_LOGGING_CATEGORY(lcConfigura, "quorvel.configura", QtInfoMsg)
