#pragma once
// One typed setting of a device as its responder serves it (item numbers on
// the wire count from 1).

#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

struct SettingItem {
    // How the configuration program shows the item.
    enum Type : uint64_t {
        Unsigned = 1,
        Signed = 2,
        Switch = 3,
        Text = 4,
        List = 5,
        ReadOnlyText = 6,
        NumberNoStep = 7,
    };

    uint64_t type = 0;
    std::string name;
    // The current value as text; when empty, the text is derived from the value.
    std::string text;
    uint16_t minimum = 0;
    uint16_t maximum = 0;
    // The current value (an index for lists and switches).
    uint16_t value = 0;
    // The choices of a list.
    std::vector<std::string> options;
    // Copied with the item, not used by the responder.
    uint64_t reserved = 0;
};

} // namespace QUORVEL
