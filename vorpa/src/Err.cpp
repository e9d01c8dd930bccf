/*
 * An assertion exception that prints its file, line, code (always 0 here) and data to stdout when
 * constructed; what() gives fixed text.
 */
#include "vorpa/Err.h"

#include <cstdio>

namespace VORPA {

Err::Err(const char* sourceFile, uint32_t sourceLine, uint32_t value)
    : file(sourceFile), line(sourceLine), code(0), data(value) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::printf("VORPA ASSERT[%s]Line:%u[code:%u Data:%u]\n", file != nullptr ? file : "", line, code, data);
    std::fflush(stdout);
}

const char* Err::what() const noexcept {
    return "VORPA ASSERT";
}

} // namespace VORPA
