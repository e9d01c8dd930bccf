#pragma once
// One element of a target's list of text pairs.

#include <cstdint>
#include <string>

namespace QUORVEL {

struct TextPair {
    std::string first;
    std::string second;
    uint16_t value = 0;
};

} // namespace QUORVEL
