// The running process's identity.
#pragma once

#include <cstdint>

namespace platform {

// The process id, as the system numbers processes.
uint32_t currentProcessId();

} // namespace platform
