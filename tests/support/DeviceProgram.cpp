/*
 * Acts as a device's program on top of TestSinkProgram. onDatagram records every valid request,
 * then answers it from config_ by code: setting items (52, 54), client, entries and control values
 * (58, 60, 62), icon pixels (66, 68), the channel request (74), and an echo for other even codes.
 * mutex_ guards requests_, config_ and the counters; each handler copies what it needs and unlocks
 * before reply sends or sleeps. Answers use the request's code plus one, with flags 1 for success
 * and 0 for refusal.
 */
#include "DeviceProgram.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/SendBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace qvtest {

namespace {

constexpr uint16_t kSinkItem = 52, kSinkValue = 54;
constexpr uint16_t kClient = 58, kEntry = 60, kValue = 62;
constexpr uint16_t kIconFamily1 = 66, kIconFamily2 = 68;
constexpr uint16_t kSynchroChannel = 74;
// The top bit of a value request's first parameter marks a write.
constexpr uint16_t kSetBit = 0x8000;

} // namespace

DeviceProgram::DeviceProgram(DeviceProgramConfig config, DeviceEvents* events)
    : TestSinkProgram(config.sink), events_(events), config_(std::move(config)) {}

DeviceProgram::~DeviceProgram() {
    stop();
}

void DeviceProgram::setSilence(std::function<bool()> silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = std::move(silent);
}

std::vector<ProgramRequest> DeviceProgram::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<ProgramRequest> DeviceProgram::requests(uint16_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ProgramRequest> out;
    for (const ProgramRequest& r : requests_)
        if (r.code == code) out.push_back(r);
    return out;
}

void DeviceProgram::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

std::vector<ControlValue> DeviceProgram::controls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.controls;
}

void DeviceProgram::setControl(size_t index, ControlValue value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < config_.controls.size()) config_.controls[index] = value;
}

std::vector<QUORVEL::SettingItem> DeviceProgram::items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.items;
}

void DeviceProgram::setRefuseWrites(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.refuseWrites = on;
}

uint64_t DeviceProgram::clientId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientId_;
}

void DeviceProgram::reply(const VORPA::IPAddress& to, uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1,
                          uint16_t p2, uint16_t p3, const void* payload, size_t size) {
    QUORVEL::SendBuffer answer(code, flags, p0, p1, p2, p3);
    answer.setPayloadSize(size);
    // Copies only a non-empty payload, so a null payload of size 0 never reaches memcpy.
    if (size != 0) std::memcpy(answer.payload(), payload, size);
    answer.finish();
    socket().sendTo(answer.view(), to);
}

std::string DeviceProgram::itemText(const QUORVEL::SettingItem& item) const {
    // A stored text wins; otherwise a switch reads enable or disable, and a list picks its option
    // by value ("unknown" out of range). Other types give empty text.
    if (!item.text.empty()) return item.text;
    if (item.type == QUORVEL::SettingItem::Switch) return item.value != 0 ? "enable" : "disable";
    if (item.type == QUORVEL::SettingItem::List || item.type == QUORVEL::SettingItem::ReadOnlyText)
        return item.value < item.options.size() ? item.options[item.value] : "unknown";
    return std::string();
}

void DeviceProgram::onDatagram(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    if (!QUORVEL::messageIsValid(bytes, length)) return;
    ProgramRequest r;
    r.code = QUORVEL::messageWord(bytes, length, 2);
    r.flags = QUORVEL::messageWord(bytes, length, 3);
    for (unsigned i = 0; i < 4; ++i)
        r.p[i] = QUORVEL::messageWord(bytes, length, 4 + i);
    const size_t n = QUORVEL::messagePayloadSize(bytes, length);
    const std::string text(reinterpret_cast<const char*>(bytes) + QUORVEL::kMessageHeaderSize, n);

    bool silent = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(r);
        // Evaluated under mutex_ after the request is recorded, so a silenced request still shows
        // in requests().
        silent = silent_ && silent_();
    }
    // Value requests pass even when silent, so writes and finishing requests are still applied and
    // logged with " lost"; only their reply is dropped.
    if (r.code == kSinkValue) {
        onValue(r, text, sender, silent);
        return;
    }
    if (silent) return;
    switch (r.code) {
    case kSinkItem:
        onItem(r, sender);
        break;
    case kClient:
    case kEntry:
    case kValue:
        onControl(r, sender);
        break;
    case kIconFamily1:
    case kIconFamily2:
        onIcon(r, sender);
        break;
    case kSynchroChannel:
        reply(sender, kSynchroChannel + 1, 1, 0, 0, 0, 0);
        break;
    default:
        // Unknown requests are echoed as the responder does (flags 0).
        if ((r.code & 1) == 0) reply(sender, r.code, 0, 0, 0, 0, 0);
        break;
    }
}

void DeviceProgram::onItem(const ProgramRequest& r, const VORPA::IPAddress& sender) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint16_t count = static_cast<uint16_t>(config_.items.size());
    const uint16_t n = r.p[0];
    // Item 0 asks for the count; the answer echoes p1.
    if (n == 0) {
        lock.unlock();
        reply(sender, kSinkItem + 1, 1, count, r.p[1], 0, 0);
        return;
    }
    if (n > count) {
        lock.unlock();
        reply(sender, kSinkItem + 1, 0, n, r.p[1], 0, 0);
        return;
    }
    const QUORVEL::SettingItem item = config_.items[n - 1u];
    lock.unlock();
    uint16_t low = item.minimum, high = item.maximum;
    // Options give the range 0 to size-1 (three options give 0..2), a switch 0..1, and anything
    // else the item's own minimum and maximum.
    if (!item.options.empty()) {
        low = 0;
        high = static_cast<uint16_t>(item.options.size() - 1);
    } else if (item.type == QUORVEL::SettingItem::Switch) {
        low = 0;
        high = 1;
    }
    reply(sender, kSinkItem + 1, 1, n, static_cast<uint16_t>(item.type), low, high, item.name.data(),
          item.name.size());
}

void DeviceProgram::onValue(const ProgramRequest& r, const std::string& text, const VORPA::IPAddress& sender,
                            bool silent) {
    const uint16_t n = r.p[0], op = r.p[1], v = r.p[2];
    const std::string lost = silent ? " lost" : "";
    std::unique_lock<std::mutex> lock(mutex_);
    // Number 0 is a finishing request: op 1 applies, op 2 discards, any other op is refused.
    if (n == 0) {
        if (op == 1 || op == 2) {
            if (events_ != nullptr) events_->add(config_.name + (op == 1 ? " apply" : " discard") + lost);
            lock.unlock();
            if (!silent) reply(sender, kSinkValue + 1, 1, 0, 0, 0, 0);
        } else if (!silent) {
            lock.unlock();
            reply(sender, kSinkValue + 1, 0, 0, 0, 0, 0);
        }
        return;
    }
    if (n > config_.items.size()) {
        lock.unlock();
        if (!silent) reply(sender, kSinkValue + 1, 0, n, 0, 0, 0);
        return;
    }
    QUORVEL::SettingItem& item = config_.items[n - 1u];
    // Op 3 asks for the text of value v and leaves the item unchanged.
    if (op == 3) {
        std::string option;
        if (!item.options.empty())
            option = v < item.options.size() ? item.options[v] : "unknown";
        else if (item.type == QUORVEL::SettingItem::Switch)
            option = v != 0 ? "enable" : "disable";
        lock.unlock();
        if (!silent) reply(sender, kSinkValue + 1, 1, n, 0, 0, 0, option.data(), option.size());
        return;
    }
    uint16_t flags = 1;
    // Op 1 is logged before it takes effect. A refused write keeps the item and answers flags 0. A
    // numeric write clears the stored text, so itemText falls back to the value.
    if (op == 1) {
        const bool refused = config_.refuseWrites;
        if (events_ != nullptr)
            events_->add(config_.name + (refused ? " refused " : " write ") + std::to_string(n) + " " +
                         (item.type == QUORVEL::SettingItem::Text ? text : std::to_string(v)) + lost);
        if (refused) {
            flags = 0;
        } else if (item.type == QUORVEL::SettingItem::Text) {
            item.text = text;
        } else {
            item.value = v;
            item.text.clear();
        }
    }
    // Lists answer without text; the value goes in both p1 and p3.
    const std::string payload = item.type == QUORVEL::SettingItem::List ? std::string() : itemText(item);
    const uint16_t value = item.value;
    lock.unlock();
    if (!silent) reply(sender, kSinkValue + 1, flags, n, value, 0, value, payload.data(), payload.size());
}

void DeviceProgram::ignoreControlRequests(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    ignoreControl_ = n;
}

void DeviceProgram::onControl(const ProgramRequest& r, const VORPA::IPAddress& sender) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Drops the next ignoreControl_ control requests without a reply, one per request.
    if (ignoreControl_ > 0) {
        --ignoreControl_;
        return;
    }
    // The delay applies to entry and value requests but not to the client request, with the lock
    // released while sleeping.
    if (r.code != kClient && config_.controlLateMs != 0) {
        const uint32_t late = config_.controlLateMs;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
        lock.lock();
    }
    if (r.code == kClient) {
        clientId_ = r.value64();
        lock.unlock();
        reply(sender, kClient + 1, 1, 0, 0, 0, 0);
        return;
    }
    if (r.code == kEntry) {
        if (r.p[0] == 0) {
            // A reportedCount of 0 or more overrides the real count, so the count answered can
            // differ from the entries that exist.
            const uint16_t count = config_.reportedCount >= 0
                                       ? static_cast<uint16_t>(config_.reportedCount)
                                       : static_cast<uint16_t>(config_.controls.size());
            lock.unlock();
            reply(sender, kEntry + 1, 1, count, 0, 0, 0);
            return;
        }
        const size_t i = r.p[0];
        // An index past the entries answers kind 0 with flags 0.
        const uint16_t kind = i <= config_.controls.size() ? config_.controls[i - 1].kind : 0;
        lock.unlock();
        reply(sender, kEntry + 1, i <= config_.controls.size() ? 1 : 0, r.p[0], kind, 0, 0);
        return;
    }
    // 62: read (id) or set (id | 0x8000, value in the upper 48 bits).
    const bool set = (r.p[0] & kSetBit) != 0;
    const uint16_t id = static_cast<uint16_t>(r.p[0] & ~kSetBit);
    if (id == 0 || id > config_.controls.size()) {
        lock.unlock();
        reply(sender, kValue + 1, 0, id, 0, 0, 0);
        return;
    }
    ControlValue& entry = config_.controls[id - 1u];
    if (set) entry.value = r.value64() >> 16;
    // With wrongIdFor set to id, the answer names the next id; for example, id 3 answers as 4.
    const uint16_t answerId = id == config_.wrongIdFor ? static_cast<uint16_t>(id + 1) : id;
    const ControlValue now = entry;
    const uint32_t late = set ? config_.setLateMs : 0;
    lock.unlock();
    if (late != 0) std::this_thread::sleep_for(std::chrono::milliseconds(late));
    // The entry's flags, then its value's low three 16-bit words in p1 to p3.
    reply(sender, kValue + 1, now.flags, answerId, static_cast<uint16_t>(now.value),
          static_cast<uint16_t>(now.value >> 16), static_cast<uint16_t>(now.value >> 32));
}

void DeviceProgram::onIcon(const ProgramRequest& r, const VORPA::IPAddress& sender) {
    const uint32_t family = r.code == kIconFamily1 ? 1 : 2;
    const uint16_t number = r.p[0], p1 = r.p[1], p2 = r.p[2], p3 = r.p[3];
    std::unique_lock<std::mutex> lock(mutex_);
    // Keyed by family in the upper 16 bits and number in the lower; family 2, number 5 is 0x20005.
    const auto it = config_.icons.find(family << 16 | number);
    if (it == config_.icons.end() || !it->second.isUsable()) {
        lock.unlock();
        reply(sender, static_cast<uint16_t>(r.code + 1), 0, number, p1, p2, 0);
        return;
    }
    const QUORVEL::IconImage icon = it->second;
    const uint32_t piece = config_.iconPiece;
    lock.unlock();
    const bool oneByte = icon.oneBytePerPixel != 0;
    const uint32_t width = icon.width, height = icon.height();
    // A zero column or row asks for the size: width or height fills the zero parameter. A zero p3
    // gets 2 for one byte per pixel, 1 otherwise.
    if (p1 == 0 || p2 == 0) {
        reply(sender, static_cast<uint16_t>(r.code + 1), 1, number, p1 == 0 ? icon.width : p1,
              p2 == 0 ? static_cast<uint16_t>(height) : p2, p3 == 0 ? (oneByte ? 2 : 1) : 0);
        return;
    }
    // Column and row count from 1; a position outside the image answers p3 0 with no pixels.
    const uint32_t row = p2 - 1u, column = p1 - 1u;
    if (row >= height || column >= width) {
        reply(sender, static_cast<uint16_t>(r.code + 1), 1, number, p1, p2, 0);
        return;
    }
    const size_t at = size_t{row} * width + column;
    // A p3 of 2 or more asks for p3-1 pixels, capped at those left. Otherwise the rest of the row
    // is sent, at most 1000 one-byte or 300 four-byte pixels; iconPiece caps either. Width 64 from
    // column 11 with four bytes gives 54.
    size_t count = p3 >= 2 ? std::min<size_t>(p3 - 1u, icon.pixels.size() - at)
                           : std::min<size_t>(width - column, oneByte ? 1000 : 300);
    if (piece != 0) count = std::min<size_t>(count, piece);
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t px = icon.pixels[at + i];
        // One-byte icons send each pixel's top byte; others send all four bytes, least significant
        // first.
        if (oneByte) {
            payload.push_back(static_cast<uint8_t>(px >> 24));
        } else {
            for (int b = 0; b < 4; ++b)
                payload.push_back(static_cast<uint8_t>(px >> (8 * b)));
        }
    }
    // p3 carries count+1, the same convention the request uses.
    reply(sender, static_cast<uint16_t>(r.code + 1), 1, number, p1, p2, static_cast<uint16_t>(count + 1),
          payload.data(), payload.size());
}

} // namespace qvtest
