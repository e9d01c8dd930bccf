#include "platform/process.h"

#include <windows.h>

namespace platform {

uint32_t currentProcessId() {
    return static_cast<uint32_t>(GetCurrentProcessId());
}

bool processRunning(uint32_t id) {
    if (id == 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    // A process that may not be opened exists all the same.
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

} // namespace platform
