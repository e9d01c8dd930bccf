// The double of the file-backed registry's one write (posix/RegistryFile.h).
// A test program links this object, so the linker takes its saveRegistryFile
// and never the library's: the write fails as the test asked, or replaces the
// file as the library's does.

#include "platform/savefile.h"
#include "platform/testing/faults.h"
#include "posix/RegistryFile.h"

#include <atomic>

namespace {

std::atomic<int32_t> g_writesBeforeFailure{-1};

// True when this write may go ahead; false once the test's count ran out.
bool writeAllowed() {
    int32_t left = g_writesBeforeFailure.load();
    while (left > 0 && !g_writesBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left != 0;
}

} // namespace

namespace platform {

bool saveRegistryFile(const std::string& path, const std::string& text) {
    if (!writeAllowed()) return false;
    return replaceFileContents(path, text.data(), text.size());
}

void testing::injectRegistryWriteFailure(int32_t writesBefore) {
    g_writesBeforeFailure.store(writesBefore < 0 ? -1 : writesBefore);
}

} // namespace platform
