// Shell services: per-user folders and starting other programs.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The per-user application-data folder without a trailing separator:
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
// The folder is not created. Empty when neither is known.
std::string appDataFolder();

// The user's download and desktop folders from the XDG user directories
// (user-dirs.dirs in the configuration folder), else $HOME/Downloads and
// $HOME/Desktop. Empty when the home folder is unknown.
std::string downloadFolder();
std::string desktopFolder();

// Creates the folder and each missing folder above it, every new one with
// access for its owner only (0700); folders that exist are left as they are.
// True when the path is a folder afterwards.
bool makePrivateFolders(const std::string& folder);

// makePrivateFolders, and then the folder itself (not those above it) set to
// access for its owner only when it belongs to the user running the process.
// True when the path is a folder afterwards.
bool makeOwnFolderPrivate(const std::string& folder);

// The path exists (links followed) and belongs to the user running the process.
bool ownedByCurrentUser(const std::string& path);

// A folder for a file that no other user can change or replace between its
// writing and its use (an installer that is started once it is written).
struct PrivateFolder {
    std::string path;    // empty when there is none
    bool made = false;   // path is a folder made for the file: remove it when done
    std::string problem; // when there is none: the folder that stands in the way and why
};

// In or at the folder: the folder itself (its links resolved) when neither it
// nor a folder above it can be changed by another user: each belongs to the
// user or to the administrator and lets nobody else write in it, or is sticky
// (others cannot move or remove what is not theirs) above the folder. When
// the folder itself is sticky, a new folder made in it for the user alone,
// named prefix and a random ending. None for a folder that others can change.
PrivateFolder privateFolderIn(const std::string& folder, const std::string& prefix);

// Result of starting a program and waiting for it.
struct RunResult {
    bool started = false; // the program could be started
    int exitCode = -1;    // its exit status (0-255), or -1 when it ended by a signal
};

// Starts the program at path with the given arguments (argv[1] on) and waits
// until it ends. The arguments are passed as they are: no shell sees them.
RunResult runAndWait(const std::string& path, const std::vector<std::string>& args);

// The same for a helper program that a windowed program runs behind its
// window: what the helper writes (standard output and error, at most
// outputLimit bytes of it) goes to *output rather than to the terminal the
// program was started from, for the program to log. On Windows the helper
// writes into a console of its own, as a console program started by a
// windowed one does, and *output stays empty.
RunResult runAndWaitQuietly(const std::string& path, const std::vector<std::string>& args,
                            std::string* output, size_t outputLimit = 4096);

// Starts the program (looked up on PATH when the name holds no separator) and
// does not wait for it; true when it could be started.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

} // namespace platform
