#include "platform/process.h"

#include <cerrno>
#include <csignal>

#include <sys/types.h>
#include <unistd.h>

namespace platform {

uint32_t currentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

bool processRunning(uint32_t id) {
    // 0 and numbers beyond pid_t would name a process group or none.
    if (id == 0 || id > 0x7FFFFFFFu) return false;
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

} // namespace platform
