// The responder's content requests: slots and transfers, version and
// information texts, setting items, icons and text pairs.
//
// What a host asks is bounded before it is served: transfer data beyond the
// slot's size is not stored, and an icon answer never carries more than one
// datagram can hold.
#include "quorvel/target/Target.h"

#include "TargetLoop.h"

#include "quorvel/message/MessageHeader.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/LogLine.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

// Answering places named in the "UDP send error " line.
enum Place : int {
    PlaceSlot = 30,
    PlaceTransferAck = 31,
    PlaceTransferCheck = 32,
    PlaceText = 33,
    PlaceInfoSelector = 34,
    PlaceSettingItem = 35,
    PlaceSettingValue = 36,
    PlaceIcon = 37,
    PlaceTextPair = 38,
};

// The top bit of a transfer packet's first word marks the last packet of a burst. Its low 15 bits
// are the slot number.
constexpr uint16_t kLastOfBurst = 0x8000;
// Addresses are appended while fewer than 1000 bytes are collected. 62 × 16 = 992 is still under
// the limit, so at most 63 addresses (1008 bytes) are sent.
constexpr size_t kAddressPayload = 1000;
// Pixels sent when the host gives no count: 1000 one-byte pixels, or 300 four-byte pixels (1200
// bytes).
constexpr uint32_t kIconRowOneByte = 1000;
constexpr uint32_t kIconRowFourBytes = 300;
// The largest payload whose padded message still fits one UDP/IPv6 datagram
// (65,527 bytes): 16 + 65,504 + 0 pad = 65,520.
constexpr uint32_t kDatagramPayload = 65504;

// A count word of the setup's tables (a setup larger than a word can count
// shows its first 65,535 entries).
uint16_t countWord(size_t n) {
    // Example: 70,000 entries count as 65,535, and entries past that cannot be asked for.
    return static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF));
}

const char* switchText(uint32_t value) {
    return value != 0 ? "enable" : "disable";
}

// An index outside the options gives "unknown" rather than failing.
std::string optionText(const std::vector<std::string>& options, uint32_t value) {
    return value < options.size() ? options[value] : std::string("unknown");
}

} // namespace

// Returns false for codes not handled here. Each answer code is the request code plus one and goes
// back to the sender.
bool Target::onContent(uint16_t code, const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    switch (code) {
    case SLOT_QUERY:
        onSlotQuery(bytes, sender);
        return true;
    case TRANSFERDATA_SET:
        onTransferData(bytes, length, sender);
        return true;
    case TRANSFER_CHECK:
        onTransferCheck(bytes, sender);
        return true;
    case VERSION_TEXT:
        onText(VERSION_TEXT + 1, setup_.versionText, sender);
        return true;
    case INFO_TEXT:
        onText(INFO_TEXT + 1, setup_.infoText, sender);
        return true;
    case INFO_SELECTOR:
        onInfoSelector(bytes, sender);
        return true;
    case SETTING_ITEM:
        onSettingItem(bytes, sender);
        return true;
    case SETTING_VALUE:
        onSettingValue(bytes, length, sender);
        return true;
    case ICON:
        onIcon(bytes, sender);
        return true;
    case TEXT_PAIR:
        onTextPair(bytes, sender);
        return true;
    default:
        return false;
    }
}

// ---- slots and transfers ----

void Target::onSlotQuery(const uint8_t* bytes, const VORPA::IPAddress& sender) {
    const uint16_t slot = param(bytes, 0);
    if (slot == 0) {
        // Slot 0 asks for the slot count, answered together with the burst limit.
        sendBare(PlaceSlot, SLOT_QUERY + 1, 1, setup_.slotCount, setup_.burstLimit, 0, 0, sender);
        return;
    }
    // A slot the setup gives no geometry for is no slot.
    if (slot > setup_.slotCount || slot > setup_.slotGeometry.size()) {
        sendBare(PlaceSlot, SLOT_QUERY + 1, 0, 0, 0, 0, 0, sender);
        return;
    }
    // Slot numbers are 1-based on the wire. The loop stores the 0-based index.
    const auto& g = setup_.slotGeometry[slot - 1u];
    // A host asks for the geometry as each transfer begins: the packet count
    // starts afresh here, so a lost first packet is reported as lost rather
    // than as the count the previous transfer ended with.
    Loop& loop = *loop_;
    loop.expectedPacket = 0;
    loop.currentSlot = slot - 1;
    loop.transferBytes = 0;
    sendBare(PlaceSlot, SLOT_QUERY + 1, 1, slot, g[0], g[1], g[2], sender);
}

// A bad slot is only logged, with no acknowledgement. A packet whose number, index in block and
// block index are all zero starts a transfer. A burst's last packet is acknowledged before the
// sequence check, with the count from before this packet. Example: after packets 0 to 2, packet 3
// marked last is acknowledged with 3 and then raises the count to 4.
void Target::onTransferData(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    Loop& loop = *loop_;
    const uint16_t p0 = param(bytes, 0), number = param(bytes, 1), indexInBlock = param(bytes, 2),
                   blockIndex = param(bytes, 3);
    const uint16_t slot = p0 & 0x7FFF;
    const bool lastOfBurst = (p0 & kLastOfBurst) != 0;
    if (slot == 0 || slot > setup_.slotCount) {
        LogLine(3) << "TRANSFERDATA_SET error " << p0 << " " << setup_.slotCount;
        return;
    }
    const int32_t slotIndex = slot - 1;
    if (number == 0 && indexInBlock == 0 && blockIndex == 0) {
        loop.expectedPacket = 0;
        loop.currentSlot = slotIndex;
        loop.transferBytes = 0;
    }
    if (lastOfBurst)
        sendBare(PlaceTransferAck, TRANSFERDATA_SET + 1, 1, slot, loop.expectedPacket, 0, 0, sender);

    // A packet out of sequence or for another slot leaves the count unchanged. Every later packet
    // then misses too, until a slot query or a packet numbered 0 resets the count.
    if (number != loop.expectedPacket || slotIndex != loop.currentSlot) {
        LogLine(6) << "TRANSFERDATA miss " << loop.expectedPacket << " " << number << " " << loop.currentSlot
                   << " " << slotIndex << " " << (lastOfBurst ? 1 : 0);
        return;
    }
    // The slot holds a x b x c bytes (the client's reading of the geometry,
    // each word + 1) in packets of at most a bytes; nothing beyond is stored.
    const size_t n = messagePayloadSize(bytes, length);
    uint64_t packetSize = 0, capacity = 0;
    if (static_cast<size_t>(slotIndex) < setup_.slotGeometry.size()) {
        const auto& g = setup_.slotGeometry[static_cast<size_t>(slotIndex)];
        // Example: geometry (99, 9, 0) gives packets of up to 100 bytes and a capacity of 100 × 10
        // × 1 = 1000 bytes. A slot with no geometry entry has a capacity of 0.
        packetSize = uint64_t{g[0]} + 1;
        capacity = packetSize * (uint64_t{g[1]} + 1) * (uint64_t{g[2]} + 1);
    }
    if (n > packetSize || loop.transferBytes + n > capacity) {
        LogLine(3) << "TRANSFERDATA over slot size " << loop.transferBytes + n << " " << capacity;
        return;
    }
    // The count wraps from 65,535 back to 0.
    loop.expectedPacket = static_cast<uint16_t>(loop.expectedPacket + 1);
    loop.transferBytes += n;
    // The payload starts right after the fixed header.
    receiveData(VORPA::BufferCS_const(bytes + kMessageHeaderSize, n), static_cast<uint64_t>(slotIndex),
                indexInBlock, blockIndex);
}

void Target::onTransferCheck(const uint8_t* bytes, const VORPA::IPAddress& sender) {
    const uint16_t slot = param(bytes, 0);
    if (slot == 0 || slot > setup_.slotCount) {
        sendBare(PlaceTransferCheck, TRANSFER_CHECK + 1, 0, 0, 0, 0, 0, sender);
        return;
    }
    uint16_t check = param(bytes, 1), step = param(bytes, 2);
    // Success echoes the slot, the check and the step. Any failure answers with all zeros, so the
    // device value that finishTransfer wrote into check is not sent.
    if (finishTransfer(slot - 1u, check, step))
        sendBare(PlaceTransferCheck, TRANSFER_CHECK + 1, 1, slot, check, step, 0, sender);
    else
        sendBare(PlaceTransferCheck, TRANSFER_CHECK + 1, 0, 0, 0, 0, 0, sender);
}

// ---- texts and selectors ----

void Target::onText(uint16_t code, const std::string& text, const VORPA::IPAddress& sender) {
    // An empty text answers with flag 0 and no payload.
    if (text.empty())
        sendBare(PlaceText, code, 0, 0, 0, 0, 0, sender);
    else
        sendPayload(PlaceText, code, 1, 0, 0, 0, 0, text.data(), text.size(), sender);
}

void Target::onInfoSelector(const uint8_t* bytes, const VORPA::IPAddress& sender) {
    const uint16_t selector = param(bytes, 0), index = param(bytes, 1);
    constexpr uint16_t answer = INFO_SELECTOR + 1;
    // Single texts (selectors 0 and 4) carry 1 in p1. List entries carry 0 in p1 and the list's
    // count in p2. An index past the list answers with flag 0 and the count.
    auto sendText = [&](const std::string& text) {
        sendPayload(PlaceInfoSelector, answer, 1, selector, 1, 0, 0, text.data(), text.size(), sender);
    };
    auto sendList = [&](const std::vector<std::string>& list) {
        const uint16_t n = countWord(list.size());
        if (index < n)
            sendPayload(PlaceInfoSelector, answer, 1, selector, 0, n, 0, list[index].data(),
                        list[index].size(), sender);
        else
            sendBare(PlaceInfoSelector, answer, 0, selector, 0, n, 0, sender);
    };
    switch (selector) {
    case 0:
        sendText(setup_.selector0Text);
        break;
    case 1:
        sendList(setup_.selector1List);
        break;
    case 2: {
        uint64_t offset = 0;
        // Offsets are kept per host address with port 0, so a request from any of the host's ports
        // finds it. An unknown host gets 0. The eight bytes go least significant first: 0x0102 is
        // sent as 02 01 00 00 00 00 00 00.
        const auto it = syncPeers_.find(VORPA::IPAddress::fromBytes(sender.bytes(), 0, sender.scope()));
        if (it != syncPeers_.end()) offset = static_cast<uint64_t>(it->second.value);
        uint8_t word[8];
        for (int i = 0; i < 8; ++i)
            word[i] = static_cast<uint8_t>(offset >> (8 * i));
        sendPayload(PlaceInfoSelector, answer, 1, selector, 1, 0, 0, word, sizeof word, sender);
        break;
    }
    case 3: {
        // Raw 16-byte addresses, loopback left out. If the address list cannot be read, an empty
        // payload is still sent with flag 1.
        std::vector<uint8_t> addresses;
        VORPA::LocalAddressMap map;
        if (VORPA::getMyLocalAddresV6(map, false)) {
            for (const auto& entry : map) {
                if (addresses.size() >= kAddressPayload) break;
                if (entry.first.isLoopback()) continue;
                addresses.insert(addresses.end(), entry.first.bytes(), entry.first.bytes() + 16);
            }
        }
        sendPayload(PlaceInfoSelector, answer, 1, selector, 1, 0, 0, addresses.data(), addresses.size(),
                    sender);
        break;
    }
    case 4:
        sendText(setup_.selector4Text);
        break;
    case 5:
        sendList(setup_.selector5List);
        break;
    default:
        sendBare(PlaceInfoSelector, answer, 0, selector, 0, 0, 0, sender);
        break;
    }
}

// ---- setting items ----

void Target::onSettingItem(const uint8_t* bytes, const VORPA::IPAddress& sender) {
    const uint16_t n = param(bytes, 0), echo = param(bytes, 1);
    const uint16_t count = countWord(setup_.settingItems.size());
    // Item 0 asks for the count. The echo word comes back in p1 of every answer.
    if (n == 0) {
        sendBare(PlaceSettingItem, SETTING_ITEM + 1, 1, count, echo, 0, 0, sender);
        return;
    }
    if (n > count) {
        sendBare(PlaceSettingItem, SETTING_ITEM + 1, 0, n, echo, 0, 0, sender);
        return;
    }
    const SettingItem& item = setup_.settingItems[n - 1u];
    uint16_t low = item.minimum, high = item.maximum;
    // Items with options report the range of option indices: with 3 options, 0 to 2. A switch
    // reports 0 to 1, and other items report their own minimum and maximum.
    if (!item.options.empty()) {
        low = 0;
        high = static_cast<uint16_t>(countWord(item.options.size()) - 1);
    } else if (item.type == SettingItem::Switch) {
        low = 0;
        high = 1;
    }
    sendPayload(PlaceSettingItem, SETTING_ITEM + 1, 1, n, static_cast<uint16_t>(item.type), low, high,
                item.name.data(), item.name.size(), sender);
}

// The answer carries the item number in p0, the reported value in p1, the stored word in p3, and
// the item's text. Operation 3 only turns v into text. Operation 1 writes, and operation 2 calls
// setSetting with its last argument true. Any other operation only reads back.
void Target::onSettingValue(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    const uint16_t n = param(bytes, 0), operation = param(bytes, 1), v = param(bytes, 2);
    constexpr uint16_t code = SETTING_VALUE + 1;
    if (n == 0) {
        // Item 0 applies all settings: operation 1 passes true, 2 passes false, and any other
        // operation fails.
        if (operation != 1 && operation != 2) {
            sendBare(PlaceSettingValue, code, 0, 0, 0, 0, 0, sender);
            return;
        }
        const bool done = applySettings(operation == 1);
        sendBare(PlaceSettingValue, code, done ? 1 : 0, 0, 0, 0, 0, sender);
        if (done) {
            // A successful apply is recorded in command_ and in the loop state's endByCommand.
            command_.store(1, std::memory_order_release);
            loop_->endByCommand = true;
        }
        return;
    }
    if (n > setup_.settingItems.size()) {
        sendBare(PlaceSettingValue, code, 0, n, 0, 0, 0, sender);
        return;
    }
    const uint32_t index = n - 1u;
    const SettingItem& item = setup_.settingItems[index];
    const uint64_t type = item.type;
    const bool hasOptions = !item.options.empty();

    if (operation == 3) {
        std::string text;
        if (hasOptions)
            text = optionText(item.options, v);
        else if (type == SettingItem::Switch)
            text = switchText(v);
        sendPayload(PlaceSettingValue, code, 1, n, 0, 0, 0, text.data(), text.size(), sender);
        return;
    }

    // The item as the setup holds it.
    std::string payload = item.text;
    uint16_t stored = item.value, reported = item.value;
    uint16_t flags = 1;
    // When the setup gives no text, a switch shows "enable" or "disable", and a list or read-only
    // item shows its option for the stored value.
    if (payload.empty()) {
        if (type == SettingItem::Switch)
            payload = switchText(item.value);
        else if (type == SettingItem::List || type == SettingItem::ReadOnlyText)
            payload = optionText(item.options, item.value);
    }

    if (operation == 2) {
        std::string text;
        uint16_t word = 0;
        bool ok = false;
        if (type == SettingItem::Text) {
            text = item.text;
            ok = setSetting(index, text, word, true);
        } else if (type == SettingItem::Unsigned || type == SettingItem::Signed ||
                   type == SettingItem::Switch || type == SettingItem::List ||
                   type == SettingItem::NumberNoStep) {
            // Passing stored lets setSetting change the word that is answered in p3.
            ok = setSetting(index, text, stored, true);
        }
        if (!ok) flags = 0;
    } else if (operation == 1) {
        uint16_t word = v;
        std::string text;
        bool known = true;
        if (type == SettingItem::Text) {
            const size_t size = messagePayloadSize(bytes, length);
            // A text item takes its new value from the message payload, not from v, and its word
            // is 0.
            text.assign(reinterpret_cast<const char*>(bytes + kMessageHeaderSize), size);
            payload = text;
            word = 0;
        } else if (type == SettingItem::Switch) {
            text = switchText(v);
        } else if (type == SettingItem::List) {
            text = optionText(item.options, v);
        } else if (type != SettingItem::Unsigned && type != SettingItem::Signed &&
                   type != SettingItem::NumberNoStep) {
            known = false;
        }
        // Types that cannot be written answer with flag 0 without calling setSetting.
        if (!known || !setSetting(index, text, word, false)) flags = 0;
    }

    // Read back what the device holds now.
    std::string text;
    uint16_t word = 0;
    // When the read fails, the answer keeps the setup's value and text.
    if (getSetting(index, text, word)) {
        if (type == SettingItem::Text) {
            payload = text;
        } else if (type == SettingItem::Unsigned || type == SettingItem::Signed ||
                   type == SettingItem::Switch || type == SettingItem::NumberNoStep) {
            reported = word;
            if (type == SettingItem::Switch) {
                // For a switch, a text of "disable" or "enable" overrides the word that was read.
                if (text == "disable") reported = 0;
                if (text == "enable") reported = 1;
            }
        } else if (type == SettingItem::List || type == SettingItem::ReadOnlyText) {
            // A list's text is looked up among the options to give its index, and text not found
            // leaves the setup's value. A list answer then drops the text, since the index says
            // it, while a read-only item keeps it.
            if (text.empty()) {
                reported = word;
            } else {
                payload = text;
                const auto it = std::find(item.options.begin(), item.options.end(), text);
                if (it != item.options.end())
                    reported = countWord(static_cast<size_t>(it - item.options.begin()));
                if (type == SettingItem::List) payload.clear();
            }
        }
    }
    sendPayload(PlaceSettingValue, code, flags, n, reported, 0, stored, payload.data(), payload.size(),
                sender);
}

// ---- icons ----

void Target::onIcon(const uint8_t* bytes, const VORPA::IPAddress& sender) {
    const uint16_t number = param(bytes, 0), p1 = param(bytes, 1), p2 = param(bytes, 2), p3 = param(bytes, 3);
    constexpr uint16_t code = ICON + 1;
    // Icons are numbered 1 to 8. A missing or unusable icon answers with flag 0 and the request's
    // words echoed.
    if (number < 1 || number > setup_.icons.size() || !setup_.icons[number - 1u].isUsable()) {
        sendBare(PlaceIcon, code, 0, number, p1, p2, 0, sender);
        return;
    }
    const IconImage& icon = setup_.icons[number - 1u];
    const uint64_t width = icon.width;
    const uint64_t height = icon.height();
    const bool oneByte = icon.oneBytePerPixel != 0;
    // A zero column or row asks for the size: the width and height are sent in place of the zero
    // words. When p3 is 0, p3 answers 2 for one-byte pixels and 1 for four-byte pixels.
    if (p1 == 0 || p2 == 0) {
        sendBare(PlaceIcon, code, 1, number, p1 == 0 ? icon.width : p1,
                 p2 == 0 ? static_cast<uint16_t>(std::min<uint64_t>(height, 0xFFFF)) : p2,
                 p3 == 0 ? (oneByte ? 2 : 1) : 0, sender);
        return;
    }
    // p1 is the column and p2 the row, both 1-based. A position outside the icon answers flag 1
    // with no pixels and p3 set to 0.
    const uint64_t row = p2 - 1u, column = p1 - 1u;
    if (row >= height || column >= width) {
        sendBare(PlaceIcon, code, 1, number, p1, p2, 0, sender);
        return;
    }
    const uint64_t at = row * width + column;
    const uint64_t pixelSize = oneByte ? 1 : 4;
    uint64_t count;
    // A p3 of 2 or more asks for p3 − 1 pixels, which may run on past the row's end. Otherwise the
    // rest of the row is sent, capped at 1000 or 300 pixels. Example: width 64, p1 = 11, four-byte
    // pixels gives min(54, 300) = 54 pixels, 216 bytes, with 55 in p3.
    if (p3 >= 2)
        count = std::min<uint64_t>(p3 - 1u, icon.pixels.size() - at);
    else
        count = std::min<uint64_t>(width - column, oneByte ? kIconRowOneByte : kIconRowFourBytes);
    // The datagram bound allows 16,376 four-byte pixels or 65,504 one-byte pixels.
    count = std::min<uint64_t>(count, kDatagramPayload / pixelSize);

    SendBuffer& answer = loop_->answer;
    answer.setHeader(code, 1, number, p1, p2, static_cast<uint16_t>(count + 1));
    if (!answer.setPayloadSize(static_cast<size_t>(count * pixelSize))) return;
    uint8_t* out = answer.payload();
    const uint32_t* pixels = icon.pixels.data() + at;
    if (oneByte) {
        for (uint64_t i = 0; i < count; ++i)
            out[i] = static_cast<uint8_t>(pixels[i] >> 24);
    } else {
        // Four-byte pixels go out as they lie in memory.
        std::memcpy(out, pixels, static_cast<size_t>(count * 4));
    }
    answer.finish();
    LogLine(7) << "Icon Load " << number << " " << column << " " << row << " " << count;
    sendAnswer(PlaceIcon, answer.view(), sender);
    answer.clearPayload();
}

// ---- text pairs ----

void Target::onTextPair(const uint8_t* bytes, const VORPA::IPAddress& sender) {
    const uint16_t n = param(bytes, 0);
    const uint16_t count = countWord(setup_.textPairs.size());
    // Pair 0 asks for the count. A number past the count answers with all zeros.
    if (n == 0) {
        sendBare(PlaceTextPair, TEXT_PAIR + 1, 1, count, 0, 0, 0, sender);
        return;
    }
    if (n > count) {
        sendBare(PlaceTextPair, TEXT_PAIR + 1, 0, 0, 0, 0, 0, sender);
        return;
    }
    const TextPair& pair = setup_.textPairs[n - 1u];
    // The payload is the first text, a NUL byte, then the second text. The pair's value goes in
    // p1.
    std::string payload = pair.first;
    payload.push_back('\0');
    payload += pair.second;
    sendPayload(PlaceTextPair, TEXT_PAIR + 1, 1, n, pair.value, 0, 0, payload.data(), payload.size(), sender);
}

} // namespace QUORVEL
