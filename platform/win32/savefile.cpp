// Replacing a file whole: a temporary file beside the target, written and
// flushed, then moved over the target in one step (MoveFileExW).

#include "platform/savefile.h"

#include "Wide.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform {
namespace {

std::atomic<unsigned> tempCounter{0};

bool writeAll(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

bool replaceFileContents(const std::string& path, const void* data, std::size_t size, std::string* why) {
    auto fail = [why] {
        if (why != nullptr) *why = "error " + std::to_string(GetLastError());
        return false;
    };
    if (path.empty() || path.back() == '/' || path.back() == '\\') {
        SetLastError(ERROR_INVALID_NAME);
        return fail();
    }

    std::wstring temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp%lu.%u", static_cast<unsigned long>(GetCurrentProcessId()),
                      tempCounter.fetch_add(1, std::memory_order_relaxed));
        temp = win32::wide(path + suffix);
        // CREATE_NEW never reuses a file that someone else made.
        file =
            CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return fail();
    }
    if (file == INVALID_HANDLE_VALUE) return fail();

    bool ok = writeAll(file, static_cast<const char*>(data), size);
    ok = ok && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    ok = ok && MoveFileExW(temp.c_str(), win32::wide(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        const DWORD error = GetLastError();
        DeleteFileW(temp.c_str());
        SetLastError(error);
        return fail();
    }
    return true;
}

bool replacePrivateFileContents(const std::string& path, const void* data, std::size_t size) {
    // The new file takes the access list of its folder, which the caller has
    // made its user's alone.
    return replaceFileContents(path, data, size);
}

} // namespace platform
