#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace platform {

namespace {

// A process that has ended stays listed, as a zombie, until its parent reaps
// it; an orphan's parent is init, which may reap only every few seconds. Such
// a process runs no more. Without /proc the listing is taken as it is.
bool ended(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char text[512];
    const size_t length = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // "pid (name) state ...": the name may hold any character, ')' included.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ') return false;
    return close[2] == 'Z' || close[2] == 'X';
}

} // namespace

uint32_t currentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

bool processRunning(uint32_t id) {
    // 0 and numbers beyond pid_t would name a process group or none.
    if (id == 0 || id > 0x7FFFFFFFu) return false;
    const pid_t pid = static_cast<pid_t>(id);
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return !ended(pid);
}

} // namespace platform
