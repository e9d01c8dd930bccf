// Building the setting items a test device serves.
#pragma once

#include "quorvel/message/SettingItem.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// Fills every field of a setting item from the arguments. text defaults to empty and options to
// none, and the option list is moved into the item.
inline QUORVEL::SettingItem settingItem(uint64_t type, const std::string& name, uint16_t min, uint16_t max,
                                        uint16_t value, const std::string& text = {},
                                        std::vector<std::string> options = {}) {
    QUORVEL::SettingItem s;
    s.type = type;
    s.name = name;
    s.minimum = min;
    s.maximum = max;
    s.value = value;
    s.text = text;
    s.options = std::move(options);
    return s;
}

} // namespace qvtest
