#pragma once
// One setting item of a target or sink as the host reads it: the client's kind,
// the name, the current value and text, bounds and the option texts.

#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

struct SettingInfo {
    // The client's kinds, from the item's wire type.
    enum Kind : uint32_t {
        Other = 0,
        Text = 1,           // wire type 4
        Number = 2,         // wire types 1 and 2 (signed)
        Switch = 3,         // wire type 3
        LabelledNumber = 4, // wire type 5
        Choice = 5,         // wire type 6
        PlainNumber = 6,    // wire type 7
    };

    uint32_t kind = Other;
    std::string name;
    // The current value as text (kinds Text and Choice).
    std::string text;
    // The texts of the values min to max (kinds Switch, LabelledNumber, Choice).
    std::vector<std::string> options;
    int32_t value = 0;
    int32_t min = 0;
    int32_t max = 0;
    // For a choice the option number of the current value.
    int32_t index = 0;
};

} // namespace QUORVEL
