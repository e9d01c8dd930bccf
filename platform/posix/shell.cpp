/*
 * Finds per-user folders by the XDG base-directory conventions, makes and checks private folders,
 * and runs helper programs with posix_spawn. homeFolder prefers an absolute HOME and falls back to
 * the password database. appDataFolder builds on it, and userDir reads entries of the
 * user-dirs.dirs file in that config folder. privateFolderIn walks a resolved path from the root,
 * refusing folders other users own or can change, and makes its own mkdtemp subfolder inside a
 * sticky shared one. The three run functions share argumentVector and waitFor.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    struct passwd entry {};
    struct passwd* result = nullptr;
    // If the entry needs more than this fixed buffer holds, getpwuid_r fails and an empty string
    // is returned.
    std::vector<char> buffer(4096);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/')
        return result->pw_dir;
    return std::string();
}

std::string withoutTrailingSlash(std::string path) {
    // A lone "/" is kept: "/a//" becomes "/a", and "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Reads one entry (such as XDG_DOWNLOAD_DIR) of the user-dirs.dirs file; the
// file's values are "$HOME/..." or absolute paths in double quotes.
std::string userDir(const char* key, const char* fallback) {
    std::string home = homeFolder();
    if (home.empty()) return std::string();
    std::string config = appDataFolder();
    std::string found;
    if (!config.empty()) {
        if (std::FILE* file = std::fopen((config + "/user-dirs.dirs").c_str(), "rb")) {
            char line[4096];
            std::string prefix = std::string(key) + "=\"";
            // Every line is read, so a later valid entry for the key overwrites an earlier one.
            while (std::fgets(line, sizeof line, file) != nullptr) {
                std::string text(line);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                size_t start = text.find_first_not_of(" \t");
                if (start == std::string::npos || text.compare(start, prefix.size(), prefix) != 0) continue;
                size_t end = text.rfind('"');
                // Skips a line whose only quote is the opening one: for XDG_X=" the last quote is
                // at start + prefix.size() - 1. An empty value "" gets past this check but matches
                // neither branch below.
                if (end <= start + prefix.size() - 1) continue;
                std::string value = text.substr(start + prefix.size(), end - start - prefix.size());
                // $HOME counts only as a whole segment: "$HOME/Downloads" becomes home +
                // "/Downloads", while "$HOMEX" is ignored.
                if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
                    found = home + value.substr(5);
                else if (!value.empty() && value[0] == '/')
                    found = value;
            }
            std::fclose(file);
        }
    }
    if (found.empty()) found = home + "/" + fallback;
    return withoutTrailingSlash(found);
}

std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // The pointers borrow from program and args, which must outlive every use of the vector.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Death by a signal and a waitpid error both give -1; a normal exit gives its 0–255 status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

std::string appDataFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The base-directory rules ignore a relative value.
    if (config != nullptr && config[0] == '/') return withoutTrailingSlash(config);
    std::string home = homeFolder();
    if (home.empty()) return std::string();
    return withoutTrailingSlash(home) + "/.config";
}

std::string downloadFolder() {
    return userDir("XDG_DOWNLOAD_DIR", "Downloads");
}

std::string desktopFolder() {
    return userDir("XDG_DESKTOP_DIR", "Desktop");
}

bool makePrivateFolders(const std::string& folder) {
    const std::string path = withoutTrailingSlash(folder);
    if (path.empty()) return false;
    // Makes each prefix in turn: "/a/b" tries "/a", then "/a/b". EEXIST is accepted at every
    // level, so existing folders keep their modes.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    // An existing non-folder at the last part gets past mkdir's EEXIST check and is caught here.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeOwnFolderPrivate(const std::string& folder) {
    if (!makePrivateFolders(folder)) return false;
    const std::string path = withoutTrailingSlash(folder);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // Tightens the mode only on a folder the effective user owns. The chmod result is ignored, so
    // true only means the folder exists.
    if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != S_IRWXU) ::chmod(path.c_str(), S_IRWXU);
    return true;
}

bool ownedByCurrentUser(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

PrivateFolder privateFolderIn(const std::string& folder, const std::string& prefix) {
    PrivateFolder result;
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        result.problem = folder + ": " + std::strerror(errno);
        return result;
    }
    const std::string path = resolved;
    std::free(resolved);
    const uid_t me = ::geteuid();
    // Each folder from the root down; realpath left no link, and lstat sees
    // one that came since.
    struct stat info {};
    // Because end starts at 1, the first part is "/", followed by each prefix up to the next slash
    // and finally the whole path.
    for (size_t end = 1;; end = path.find('/', end + 1)) {
        const std::string part = end == std::string::npos ? path : path.substr(0, end);
        const bool last = end == std::string::npos;
        if (::lstat(part.c_str(), &info) != 0) {
            result.problem = part + ": " + std::strerror(errno);
            return result;
        }
        if (!S_ISDIR(info.st_mode)) {
            result.problem = part + ": not a folder";
            return result;
        }
        if (info.st_uid != me && info.st_uid != 0) {
            result.problem = part + ": belongs to another user";
            return result;
        }
        // A folder others can write passes only when it is sticky, since then they cannot remove
        // or rename entries they do not own.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            result.problem = part + ": other users can change it";
            return result;
        }
        if (last) break;
    }
    // Here info holds the last part's lstat. A folder nobody else can write is used as it is, with
    // made left false.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        result.path = path;
        return result;
    }
    // Sticky and open to others: a folder of its own, which mkdtemp makes
    // new and for the user alone; it is checked as it is after the making.
    std::string name = path + (path == "/" ? "" : "/") + prefix + ".XXXXXX";
    // mkdtemp rewrites the six X characters in place, through the writable buffer that
    // std::string::data gives.
    if (::mkdtemp(name.data()) == nullptr) {
        result.problem = path + ": " + std::strerror(errno);
        return result;
    }
    struct stat made {};
    // Rejects anything that is not a directory owned by the user with no group or other bits, and
    // removes it before reporting.
    if (::lstat(name.c_str(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != me ||
        (made.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::rmdir(name.c_str());
        result.problem = name + ": not private";
        return result;
    }
    result.path = name;
    result.made = true;
    return result;
}

RunResult runAndWait(const std::string& path, const std::vector<std::string>& args) {
    RunResult result;
    std::vector<char*> argv = argumentVector(path, args);
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return result;
    result.started = true;
    result.exitCode = waitFor(pid);
    return result;
}

RunResult runAndWaitQuietly(const std::string& path, const std::vector<std::string>& args,
                            std::string* output, size_t outputLimit) {
    RunResult result;
    if (output != nullptr) output->clear();
    int pipeEnds[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of the child; the dup2 actions give it clean copies as stdout
    // and stderr.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper's output and errors go into the pipe; its input reads nothing.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv = argumentVector(path, args);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would never see end-of-file
    // once the helper exits.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return result;
    }
    result.started = true;
    // Read to the end (the helper's exit closes the pipe), keeping the first
    // outputLimit bytes: a helper that writes more is not held up by a full pipe.
    char chunk[1024];
    for (;;) {
        const ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output != nullptr && output->size() < outputLimit)
            output->append(chunk, std::min<size_t>(static_cast<size_t>(n), outputLimit - output->size()));
    }
    close(pipeEnds[0]);
    result.exitCode = waitFor(pid);
    return result;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv = argumentVector(program, args);
    pid_t pid = 0;
    // posix_spawnp searches PATH for program, unlike the two run functions, which use path as
    // given.
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Reap the child when it ends so that it leaves no zombie behind.
    std::thread([pid] { waitFor(pid); }).detach();
    return true;
}

} // namespace platform
