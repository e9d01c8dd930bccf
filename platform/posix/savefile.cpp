#include "platform/savefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

std::atomic<unsigned> tempCounter{0};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool replaceContents(const std::string& path, const void* data, std::size_t size, bool ownerOnly,
                     std::string* why) {
    auto fail = [why](int error) {
        if (why != nullptr) *why = std::strerror(error);
        return false;
    };
    if (path.empty() || path.back() == '/') return fail(EISDIR);

    // A temporary name beside the target, so that the rename stays within one
    // file system; O_EXCL never reuses a file that someone else made.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(getpid()),
                      tempCounter.fetch_add(1, std::memory_order_relaxed));
        temp = path + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    ownerOnly ? S_IRUSR | S_IWUSR : 0666);
        if (fd < 0 && errno != EEXIST) return fail(errno);
    }
    if (fd < 0) return fail(EEXIST);

    bool ok = true;
    if (ownerOnly) {
        // Created owner-only, so nobody else could open it in between; the
        // mode is set again in case the umask took more away.
        ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    } else {
        // Keep the permissions of a file that is replaced; a link at the path
        // is replaced itself, and the mode of what it points to is not taken.
        struct stat old {};
        if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
    }

    int error = ok ? 0 : errno;
    if (ok && !writeAll(fd, static_cast<const char*>(data), size)) error = errno != 0 ? errno : EIO;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return fail(error);
    }
    // Make the rename itself durable; a failure here no longer changes the outcome.
    int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

bool replaceFileContents(const std::string& path, const void* data, std::size_t size, std::string* why) {
    return replaceContents(path, data, size, false, why);
}

bool replacePrivateFileContents(const std::string& path, const void* data, std::size_t size) {
    return replaceContents(path, data, size, true, nullptr);
}

} // namespace platform
