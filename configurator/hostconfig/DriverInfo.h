#pragma once
// What the configuration program keeps of the driver-information object that
// the bound driver module's export returned.

#include <cstdint>
#include <string>
#include <vector>

struct DriverInfo {
    // The per-user settings file the program edits.
    std::string settingsPath;
    // The name id of every discovery (the driver build's product tag).
    uint64_t productTag = 0;
    // The own product id of every discovery; 0 keeps every target.
    uint64_t findValue = 0;
    // Further product ids discovery accepts.
    std::vector<uint64_t> productIds;
};
