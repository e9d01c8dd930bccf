// lodevane: records where the driver's per-user settings file lives, as the key
// Lodevane of lodevane.inf in the tool's own folder.
//
//   lodevane PATH            record PATH (an absolute path; one at the root, as
//                            /setting.inf, has an extension or names a file)
//   lodevane /Install NAME   record <application-data folder>/NAME/setting.inf
//   lodevane /Install        the same as no argument
//   lodevane /Uninstall      delete lodevane.inf
//   lodevane                 record the path that the driver beside the tool gives
//   lodevane --help          print the usage
// Arguments after the first (after NAME for /Install) are ignored.
//
// Exit status 0 on success (also when the recorded path was already the one
// given), with one line on standard output that says what was recorded or
// deleted; -1 (255) on failure, with one line on standard error that says why
// (/Uninstall without a lodevane.inf to delete is one), and 2 with the usage
// for an argument that cannot be meant: an unknown switch, an empty or
// relative PATH, an empty NAME or one that holds a folder separator.

#include "driver/asio_quorvel_find_call.h"
#include "platform/shell.h"
#include "vorpa/ModuleSearch.h"
#include "vorpa/PathUtil.h"
#include "vorpa/SettingsFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = -1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: lodevane [PATH | /Install NAME | /Uninstall | --help]\n"
    "  PATH            record PATH, an absolute path, as the settings file's path\n"
    "  /Install NAME   record <application-data folder>/NAME/setting.inf\n"
    "  /Uninstall      delete lodevane.inf beside the tool\n"
    "  (nothing)       record the path that the driver beside the tool gives; so does /Install alone\n"
    "Further arguments are ignored. Exit status: 0 done (also when the path was already recorded),\n"
    "255 failed (also /Uninstall with no lodevane.inf to delete), 2 an argument that cannot be meant.\n";

constexpr char kPathFileName[] = "lodevane.inf";
constexpr char kPathKey[] = "Lodevane";

// The tool's own folder with its trailing separator.
std::string baseDirectory() {
    std::string exe = modulePathUtf8();
    if (exe.empty() || endsWithBackslash(exe)) return exe;
    std::string folder = directoryOf(exe);
    return folder.empty() ? exe : folder;
}

// An option word: a leading "/", no further separator and no dot, and no file
// of that name. A path given as the argument is absolute here, so it starts
// with "/" as well: one of more than one part ("/home/user/setting.inf"), or
// a file at the root that has an extension or is there ("/setting.inf").
// "/Install" and "/Uninstall" are words, and so is a mistyped one ("/Instal").
bool isOptionWord(const std::string& arg) {
    if (arg.empty() || arg[0] != '/' || arg.find(pathSeparator(), 1) != std::string::npos) return false;
    if (arg == "/Install" || arg == "/Uninstall") return true;
    std::error_code ignored;
    return arg.find('.') == std::string::npos && !std::filesystem::exists(arg, ignored);
}

// The driver-information object, kept (not deleted) until the process ends.
QUORVEL::asio_quorvel_find_call* gDriverInfo = nullptr;

// Loads each module of the folder with the platform's module suffix (exact
// case), in name order, until one exports the driver-information function; asks
// its object for the settings path. Modules are never unloaded and the object is
// not deleted.
std::optional<std::string> settingsPathFromDriver(const std::string& folder) {
    const ModuleExport found = findModuleExport(folder, QUORVEL::kDllQuorvelfindName, false);
    if (found.symbol == nullptr) return std::nullopt;
    auto find = reinterpret_cast<QUORVEL::DllQuorvelfindFunction>(found.symbol);
    gDriverInfo = find();
    if (gDriverInfo == nullptr) return std::nullopt;
    return gDriverInfo->settingsPath();
}

bool holdsControlByte(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

int fail(const std::string& why) {
    std::fprintf(stderr, "lodevane: %s\n", why.c_str());
    return kExitFailure;
}

// Success says what was done, in one line on standard output.
int done(const std::string& what) {
    std::printf("lodevane: %s\n", what.c_str());
    return kExitSuccess;
}

int refuse(const std::string& why) {
    std::fprintf(stderr, "lodevane: %s\n%s", why.c_str(), kUsage);
    return kExitUsage;
}

// A driver's display name names one folder under the application-data folder.
bool isFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

int run(int argc, char** argv) {
    const std::string baseDir = baseDirectory();
    const std::string pathFile = baseDir + kPathFileName;
    const std::string first = argc > 1 ? argv[1] : std::string();

    if (first == "--help" || first == "-h") {
        std::fputs(kUsage, stdout);
        return kExitSuccess;
    }
    // "-x" and "/Word" are switches; one that the tool does not know is refused
    // rather than taken for a path or for no argument at all.
    const bool unknownSwitch = (first.size() > 1 && first[0] == '-') ||
                               (isOptionWord(first) && first != "/Uninstall" && first != "/Install");
    if (unknownSwitch)
        return refuse("unknown argument " + first +
                      (first[0] == '/' ? " (the switches are /Install and /Uninstall; a settings file at the "
                                         "root is given with its extension, as /setting.inf)"
                                       : std::string()));
    // The path is read by drivers that run in other folders: only a whole path
    // names the same file for all of them.
    if (argc > 1 && !isOptionWord(first) && !std::filesystem::path(first).is_absolute())
        return refuse(first.empty() ? "an empty settings path" : "not an absolute path: " + first);
    if (first == "/Install" && argc > 2 && !isFolderName(argv[2]))
        return refuse(std::string("/Install takes the driver's name, one folder name, not \"") + argv[2] +
                      "\"");

    if (first == "/Uninstall") {
        if (std::remove(pathFile.c_str()) == 0) return done("deleted " + pathFile);
        if (errno == ENOENT) return fail("nothing to uninstall: there is no " + pathFile);
        return fail("cannot remove " + pathFile + ": " + std::strerror(errno));
    }

    std::string target;
    if (argc > 1 && !isOptionWord(first)) {
        target = first;
    } else if (first == "/Install" && argc > 2) {
        const char sep = pathSeparator();
        target = platform::appDataFolder() + sep + argv[2] + sep + "setting.inf";
    } else {
        std::optional<std::string> fromDriver = settingsPathFromDriver(baseDir);
        if (!fromDriver) return fail("no driver module in " + baseDir + " gives a settings path");
        target = *fromDriver;
    }
    // A control byte (a line end above all) cannot be stored in the path file;
    // it would break the file for every reader or add keys of its own.
    if (holdsControlByte(target)) return fail("a settings path with a control character is not recorded");

    SettingsFile settings;
    settings.setSection("global");
    settings.load(pathFile); // a missing or unreadable file leaves it empty
    if (settings.get(kPathKey) == target) return done(pathFile + " already records " + target);
    if (!settings.set(kPathKey, target))
        return fail("a settings path with a control character is not recorded");
    std::string why;
    if (!settings.save(pathFile, &why))
        return fail("cannot write " + pathFile + (why.empty() ? std::string() : ": " + why));
    return done("recorded " + target + " in " + pathFile);
}

} // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
