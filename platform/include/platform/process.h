// The running process's identity.
#pragma once

#include <cstdint>

namespace platform {

// The process id, as the system numbers processes.
uint32_t currentProcessId();

// A process of that id exists and has not ended (one of another user counts
// as well; one that has ended and waits to be reaped does not). A number the
// system has given to a new process since is taken for the old one: the
// answer errs towards "still running".
bool processRunning(uint32_t id);

} // namespace platform
