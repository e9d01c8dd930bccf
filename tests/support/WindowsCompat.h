// The few POSIX calls of the C library that the tests use, on the Windows C
// runtime. Included before every test source of the Windows build.
#pragma once

#ifdef _WIN32
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

// A new folder from a template ending in "XXXXXX".
inline char* mkdtemp(char* pattern) {
    const size_t length = std::strlen(pattern) + 1;
    char* copy = static_cast<char*>(std::malloc(length));
    if (copy == nullptr) return nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::memcpy(copy, pattern, length);
        if (_mktemp_s(copy, length) != 0) break;
        if (_mkdir(copy) == 0) {
            std::memcpy(pattern, copy, length);
            std::free(copy);
            return pattern;
        }
    }
    std::free(copy);
    return nullptr;
}
#endif
