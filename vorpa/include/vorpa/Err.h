// The base library's assert: the one exception type it throws. Constructing
// one prints the assert line to standard output; the site then throws it.
#pragma once

#include <cstdint>
#include <exception>

namespace VORPA {

class Err : public std::exception {
  public:
    // Fills the fields (code 0) and prints
    // "\nVORPA ASSERT[<file>]Line:<line>[code:<code> Data:<data>]\n".
    Err(const char* file, uint32_t line, uint32_t data);
    const char* what() const noexcept override;

    const char* file;
    uint32_t line;
    uint32_t code;
    uint32_t data;
};

} // namespace VORPA
