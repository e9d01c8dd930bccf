// An Ethernet address written as six hexadecimal bytes with colons
// ("02:00:00:00:00:0b"), as the emulated targets take it on their command line.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

namespace qvtest {

// False (mac unchanged) unless the text holds six bytes.
inline bool parseMac(const char* text, std::array<uint8_t, 6>& mac) {
    unsigned v[6];
    char end = 0;
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) != 6)
        return false;
    for (unsigned byte : v)
        if (byte > 0xff) return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

} // namespace qvtest
