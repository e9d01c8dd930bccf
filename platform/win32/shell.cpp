// Shell services of Windows: the known folders (SHGetKnownFolderPath) and
// starting programs with ShellExecuteExW.

#include "platform/shell.h"

#include "Wide.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

namespace platform {
namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::string result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path))) result = win32::utf8(path);
    CoTaskMemFree(path);
    while (result.size() > 3 && (result.back() == '\\' || result.back() == '/'))
        result.pop_back();
    return result;
}

// One argument in the form the C runtime's command-line parser (and
// CommandLineToArgvW) reads back as it stands: quoted when it holds a space,
// tab or quote or is empty, with the backslashes before a quote doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring parameters(const std::vector<std::string>& args) {
    std::wstring line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += L' ';
        appendQuoted(line, win32::wide(arg));
    }
    return line;
}

// Starts the program; the process handle when asked for one.
bool start(const std::string& program, const std::vector<std::string>& args, HANDLE* process) {
    const std::wstring file = win32::wide(program);
    const std::wstring params = parameters(args);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error box, nothing left to the shell's asynchronous start.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (process != nullptr ? SEE_MASK_NOCLOSEPROCESS : 0);
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = params.empty() ? nullptr : params.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return false;
    if (process != nullptr) *process = info.hProcess;
    return true;
}

} // namespace

std::string appDataFolder() {
    return knownFolder(FOLDERID_RoamingAppData);
}

std::string downloadFolder() {
    return knownFolder(FOLDERID_Downloads);
}

std::string desktopFolder() {
    return knownFolder(FOLDERID_Desktop);
}

// New folders take the access rules of the folder above them (a profile's
// folders are its owner's alone).
bool makePrivateFolders(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/'))
        path.pop_back();
    if (path.empty()) return false;
    // Skip the drive ("C:\") or the share ("\\server\share\") at the start.
    size_t start = 0;
    if (path.size() >= 2 && path[1] == ':')
        start = 3;
    else if (path.rfind("\\\\", 0) == 0)
        start = path.find_first_of("\\/", path.find_first_of("\\/", 2) + 1);
    for (size_t sep = path.find_first_of("\\/", start == std::string::npos ? path.size() : start);;
         sep = path.find_first_of("\\/", sep + 1)) {
        const std::string part = sep == std::string::npos ? path : path.substr(0, sep);
        if (!part.empty() && !CreateDirectoryW(win32::wide(part).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED)
            return false;
        if (sep == std::string::npos) break;
    }
    const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool makeOwnFolderPrivate(const std::string& folder) {
    // A new folder takes its access list from the folder above it; the
    // per-user application-data folder is its user's alone already.
    return makePrivateFolders(folder);
}

// The folders of a profile have their user's access list; the folder is taken
// as it is when it is one (the configuration program, which asks for it, is
// not built for Windows).
PrivateFolder privateFolderIn(const std::string& folder, const std::string&) {
    PrivateFolder result;
    const DWORD attributes = GetFileAttributesW(win32::wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        result.problem = folder + ": not a folder";
    else
        result.path = folder;
    return result;
}

bool ownedByCurrentUser(const std::string& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = win32::wide(path);
    if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            same =
                owner != nullptr && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return same;
}

RunResult runAndWait(const std::string& path, const std::vector<std::string>& args) {
    RunResult result;
    HANDLE process = nullptr;
    if (!start(path, args, &process)) return result;
    result.started = true;
    if (process == nullptr) return result;
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code)) result.exitCode = static_cast<int>(code);
    CloseHandle(process);
    return result;
}

RunResult runAndWaitQuietly(const std::string& path, const std::vector<std::string>& args,
                            std::string* output, size_t) {
    // A console program started here writes into a console of its own.
    if (output != nullptr) output->clear();
    return runAndWait(path, args);
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
    return start(program, args, nullptr);
}

} // namespace platform
