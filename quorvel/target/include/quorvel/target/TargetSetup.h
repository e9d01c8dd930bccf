#pragma once
// The description a device-side responder is built from: identity, texts,
// tables and the registrations that exist from the start. The responder copies
// it whole and never changes it.

#include "quorvel/message/IconImage.h"
#include "quorvel/message/SettingItem.h"
#include "quorvel/message/TextPair.h"
#include "quorvel/target/TargetTimes.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

// A registration that exists from the start of the responder's loop and never
// expires (until a changed registration of the same port replaces it).
struct StaticPort {
    uint16_t notifyPort = 0;
    uint16_t port = 0;
    std::string name;
    // Non-zero selects the second table of the kind.
    uint16_t direction = 0;
    // 1, 2 or 4; any other kind is skipped.
    uint16_t kind = 1;
};

struct TargetSetup {
    // The responder's times (the protocol's own unless a test sets others).
    TargetTimes times;
    // Carried in the DISCOVER answer.
    uint64_t productId = 0;
    // Its low 16 bits stand in for a zero kind word in a port listing.
    uint64_t defaultKind = 1;
    // Payload of the DISCOVER answer.
    std::string targetName;
    // Payload of the sink-list answer.
    std::string sinkText;
    std::string versionText;
    std::string infoText;
    // Answer of the local identity query.
    uint64_t identityValue = 0;
    // 0 rejects every command request.
    uint8_t commandsAllowed = 0;
    // Non-zero: every datagram on the log socket is also sent on to [::1]:514.
    uint8_t forwardLog = 0;
    std::string selector0Text;
    std::vector<std::string> selector1List;
    std::vector<std::string> selector5List;
    std::string selector4Text;
    // Non-zero: DISCOVER from ::1 is answered, and opening by interface may use ::1.
    uint8_t loopbackAllowed = 0;
    // Non-zero: clock samples are handled and the loop thread runs at time-critical priority.
    uint8_t synchronisationOn = 0;
    std::vector<StaticPort> staticPorts;
    // Bytes a host may send before it waits for an acknowledgement; 0xFFFF = no limit.
    uint16_t burstLimit = 0xFFFF;
    uint16_t slotCount = 0;
    // (a, b, c) of each slot.
    std::vector<std::array<uint16_t, 3>> slotGeometry;
    std::vector<SettingItem> settingItems;
    // Icon 1 to 8.
    std::array<IconImage, 8> icons;
    std::vector<TextPair> textPairs;
};

} // namespace QUORVEL
