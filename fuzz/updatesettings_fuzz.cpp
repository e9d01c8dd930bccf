// The update settings on top of the settings file: the input is the whole of
// update.inf in a private settings folder. Whatever the file holds, the
// settings that come out are usable only with a host that is a plain host name
// or address (never a path, a query, a user or an escape), the firmware limit
// is at least one byte, and the status text says exactly when the server may
// not be used. The host check runs on the input's first line as well.
#include "update/UpdateSettings.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool plainHost(const std::string& host) {
    if (host.empty()) return false;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || std::strchr("/\\?#@%", c) != nullptr) return false;
    return true;
}

// A private folder of the run's own, removed when the run ends (its name in
// plain storage, which outlives the strings that exit destroys).
char folderName[] = "/tmp/updatesettings_fuzz.XXXXXX";

std::string folder() {
    static const bool made = [] {
        check(mkdtemp(folderName) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folderName, ignored);
        });
        return true;
    }();
    (void)made;
    return folderName;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
    if (size > 100000) return 0;
    // The environment wins over the file: none of it may come from outside here.
    for (const char* v : {"QUORVEL_UPDATE_HOST", "QUORVEL_UPDATE_USER", "QUORVEL_UPDATE_PASSWORD",
                          "QUORVEL_UPDATE_CA_FILE", "QUORVEL_INSTALLER", "QUORVEL_FIRMWARE_LIMIT"})
        unsetenv(v);

    const std::string file = folder() + "/" + UpdateSettings::kFileName;
    FILE* out = std::fopen(file.c_str(), "wb");
    check(out != nullptr);
    if (size != 0) check(std::fwrite(data, 1, size, out) == size);
    std::fclose(out);
    // As the program makes it: for the user alone.
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const UpdateSettings settings = UpdateSettings::load(folder());
    check(!settings.filePublic); // the harness's file is the user's alone
    check(settings.firmwareLimit >= 1);
    const std::string problem = settings.problem();
    check(problem.empty() == settings.complete());
    if (settings.complete()) {
        check(plainHost(settings.host));
        check(!settings.user.empty() && !settings.password.empty());
    }

    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    const std::string line(reinterpret_cast<const char*>(data), end != nullptr ? end - data : size);
    if (UpdateSettings::validHost(line)) check(plainHost(line));
    return 0;
}
