// Target commands: version and information texts, the command request, text
// pairs, the setting items of a target and of a sink (listing, reading,
// writing, finishing) and the write steps of a transferred image.
//
// Every loop over a count the target chooses (information parts, items,
// options, text pairs) counts with more than 16 bits, so a count of 65,535 ends.
#include "quorvel/find/Find.h"

#include "vorpa/LogLine.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

// One item's wire type read as the client's kind and bounds.
struct ItemShape {
    // Kind Other with zero bounds is the shape of any wire type outside 1 to 7, so readSettings
    // lists such an item without options.
    uint32_t kind = SettingInfo::Other;
    int32_t min = 0;
    int32_t max = 0;
    bool isSigned = false;
};

// Maps a wire type and its two bound words to a kind and range. Only wire type 2 reads the bounds
// as signed, so low 0xFFF6 with high 10 gives -10 to 10, where type 1 gives 65526 to 10.
ItemShape shapeOf(uint16_t wireType, uint16_t low, uint16_t high) {
    ItemShape s;
    switch (wireType) {
    case 4:
        s.kind = SettingInfo::Text;
        break;
    case 1:
        s.kind = SettingInfo::Number;
        s.min = low;
        s.max = high;
        break;
    case 2:
        s.kind = SettingInfo::Number;
        s.min = static_cast<int16_t>(low);
        s.max = static_cast<int16_t>(high);
        s.isSigned = true;
        break;
    case 3:
        s.kind = SettingInfo::Switch;
        s.min = 0;
        s.max = 1;
        break;
    case 5:
        s.kind = SettingInfo::LabelledNumber;
        s.min = low;
        s.max = high;
        break;
    case 6:
        s.kind = SettingInfo::Choice;
        s.min = low;
        s.max = high;
        break;
    case 7:
        s.kind = SettingInfo::PlainNumber;
        s.min = low;
        s.max = high;
        break;
    default:
        break;
    }
    return s;
}

// Widens a value word by the item's signedness: 0xFFFF becomes -1 for a signed item and 65535
// otherwise.
int32_t wordValue(uint16_t word, bool isSigned) {
    return isSigned ? static_cast<int32_t>(static_cast<int16_t>(word)) : static_cast<int32_t>(word);
}

} // namespace

// The text is cleared first, so a failed or empty (rejected or unanswered) exchange leaves it
// empty and returns false.
bool Find::getVersion(const VORPA::IPAddress& target, std::string& text) {
    text.clear();
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kVersionText, 0, 0, 0, 0, answer) || answer.isEmpty()) return false;
    text = answer.payloadText();
    return true;
}

bool Find::getInfoText(const VORPA::IPAddress& target, std::string& text) {
    text.clear();
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kInfoText, 0, 0, 0, 0, answer) || answer.isEmpty()) return false;
    text = answer.payloadText();
    return true;
}

// Returns true on an empty answer, so each caller decides for itself what a missing part means.
bool Find::infoPart(const VORPA::IPAddress& target, uint16_t selector, uint16_t part,
                    ConnectionBuffer& answer) {
    if (!exchange4(target, kInfoSelector, selector, part, 0, 0, answer)) return false;
    // The answer names its selector: another selector's text is no answer to this one.
    return answer.isEmpty() || answer.param(0) == selector;
}

// Only part 0 is read; an empty answer counts as failure and leaves the buffer at size 0.
bool Find::getInfoBytes(const VORPA::IPAddress& target, uint16_t selector, VORPA::ByteBuffer& out) {
    out.setSize(0);
    ConnectionBuffer answer(*socket());
    if (!infoPart(target, selector, 0, answer) || answer.isEmpty()) return false;
    out.assign(answer.payloadView());
    return true;
}

bool Find::getInfoString(const VORPA::IPAddress& target, uint16_t selector, std::string& text) {
    text.clear();
    ConnectionBuffer answer(*socket());
    if (!infoPart(target, selector, 0, answer) || answer.isEmpty()) return false;
    text = answer.payloadText();
    return true;
}

// Part 0 also carries the number of parts in param(2); a count of 0 or 1 yields only the first
// text.
bool Find::getInfoList(const VORPA::IPAddress& target, uint16_t selector, std::vector<std::string>& list) {
    list.clear();
    ConnectionBuffer answer(*socket());
    if (!infoPart(target, selector, 0, answer) || answer.isEmpty()) return false;
    list.push_back(answer.payloadText());
    const uint32_t parts = answer.param(2);
    for (uint32_t k = 1; k < parts; ++k) {
        if (!infoPart(target, selector, static_cast<uint16_t>(k), answer)) return false;
        // A rejected part ends the list with what arrived; an unanswered one
        // fails it, so that a slow target's list is not taken as complete.
        if (answer.isEmpty()) return !lastUnanswered();
        list.push_back(answer.payloadText());
    }
    return true;
}

// A disabled command sends 0 whatever the value; for example, enable false with value 7 sends 0
// and succeeds only if the target echoes 0.
bool Find::command(const VORPA::IPAddress& target, bool enable, uint16_t value) {
    const uint16_t sent = enable ? value : 0;
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kCommand, sent, 0, 0, 0, answer) || answer.isEmpty()) return false;
    return answer.param(0) == sent;
}

// Request 0 answers with the pair count; pairs are then asked for by their one-based number.
bool Find::readTextPairs(const VORPA::IPAddress& target, std::vector<TextPair>& list) {
    list.clear();
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kTextPairs, 0, 0, 0, 0, answer) || answer.isEmpty()) return false;
    const uint32_t count = answer.param(0);
    // A failure part way returns false but keeps the pairs already pushed.
    for (uint32_t n = 1; n <= count; ++n) {
        if (!exchange4(target, kTextPairs, static_cast<uint16_t>(n), 0, 0, 0, answer) || answer.isEmpty() ||
            answer.param(0) != n)
            return false;
        std::vector<std::string> texts = answer.payloadStrings();
        // Texts beyond the first two are ignored; fewer than two fail the whole read.
        if (texts.size() < 2) return false;
        TextPair pair;
        pair.first = std::move(texts[0]);
        pair.second = std::move(texts[1]);
        pair.value = answer.param(1);
        list.push_back(std::move(pair));
    }
    return true;
}

// The listing code reads names and wire types, and code + 2 reads values (word 2 when values are
// wanted, 0 otherwise) and option texts (word 3 with the option number).
bool Find::readSettings(uint16_t code, const VORPA::IPAddress& address, std::vector<SettingInfo>& list,
                        bool withValues, PicoTime deadline) {
    list.clear();
    // The flag is raised by any cut: a stop request, the deadline, or the item and option caps
    // below.
    settingReadCut_ = false;
    // Past the deadline the read stops between two exchanges: before an
    // item's listing (the items read so far stay) or before an option text
    // (the item keeps the options read so far, as at the count bounds).
    bool stopped = false;
    // Once it has returned true it keeps doing so. The stop flag is checked before the deadline,
    // and a zero deadline means none.
    const auto late = [&](uint32_t itemsRead, uint32_t items) {
        if (stopped) return true;
        if (settingStop_ != nullptr && settingStop_->load(std::memory_order_relaxed)) {
            settingReadCut_ = stopped = true;
            return true;
        }
        if (deadline.value() == 0 || PicoTime::compare(PicoTime::now(), deadline) <= 0) return false;
        settingReadCut_ = stopped = true;
        LogLine(4) << "Setting read stopped at its deadline : " << itemsRead << " of " << items
                   << " items read";
        return true;
    };
    const uint16_t valueCode = static_cast<uint16_t>(code + 2);
    ConnectionBuffer answer(*socket());
    if (!exchange4(address, code, 0, 0, 0, 0, answer) || answer.isEmpty()) return false;
    const uint32_t announced = answer.param(0);
    // Items past kMaxSettingItems are never asked for, and the read still returns true.
    const uint32_t count = std::min(announced, kMaxSettingItems);
    if (count < announced) {
        settingReadCut_ = true;
        LogLine(4) << "Setting read cut : " << announced << " items announced, " << count << " read";
    }
    // The option budget is shared by every item of this read, so many items with many options
    // cannot multiply the round trips.
    uint32_t optionsLeft = kMaxSettingOptionsPerRead;
    for (uint32_t n = 1; n <= count; ++n) {
        if (late(n - 1, count)) break;
        const uint16_t item = static_cast<uint16_t>(n);
        if (!exchange4(address, code, item, 0, 0, 0, answer) || answer.isEmpty() || answer.param(0) != item)
            return false;
        SettingInfo info;
        info.name = answer.payloadText();
        const ItemShape shape = shapeOf(answer.param(1), answer.param(2), answer.param(3));
        info.kind = shape.kind;
        info.min = shape.min;
        info.max = shape.max;

        // A Choice item is never asked for its value word 2; its text comes from the same answer
        // or from its options below.
        const uint16_t ask = withValues && info.kind != SettingInfo::Choice ? 2 : 0;
        if (!exchange4(address, valueCode, item, ask, 0, 0, answer) || answer.isEmpty() ||
            answer.param(0) != item)
            return false;
        info.value = wordValue(answer.param(1), shape.isSigned);
        info.index = wordValue(answer.param(3), shape.isSigned);
        if (info.kind == SettingInfo::Text || info.kind == SettingInfo::Choice)
            info.text = answer.payloadText();

        if (info.kind == SettingInfo::Switch || info.kind == SettingInfo::LabelledNumber ||
            info.kind == SettingInfo::Choice) {
            // Switch gives 2 options (0 and 1). If max is below min the count is 0 or negative, so
            // no option is asked for.
            const int64_t options = static_cast<int64_t>(info.max) - info.min + 1;
            const int64_t taken = std::min<int64_t>(options, std::min(kMaxSettingOptions, optionsLeft));
            if (taken < options) {
                settingReadCut_ = true;
                LogLine(4) << "Setting read cut : item " << n << " announced " << options << " options, "
                           << taken << " read";
            }
            // The clamp keeps a negative count from adding to the unsigned budget.
            optionsLeft -= static_cast<uint32_t>(std::max<int64_t>(taken, 0));
            for (int64_t v = info.min; v < info.min + taken; ++v) {
                // Breaking here still pushes the item with its options so far; the next outer
                // check then ends the item loop.
                if (late(n, count)) break;
                if (!exchange4(address, valueCode, item, 3, static_cast<uint16_t>(v), 0, answer) ||
                    answer.isEmpty() || answer.param(0) != item)
                    return false;
                std::string option = answer.payloadText();
                // A switch whose option text is empty is labelled "disable" for 0 and "enable" for
                // 1.
                if (info.kind == SettingInfo::Switch && option.empty())
                    option = v == 0 ? "disable" : "enable";
                info.options.push_back(std::move(option));
            }
        }
        // Index 2 with three options takes options[2]. Index 3, a negative index, or options cut
        // short give "unknown".
        if (info.kind == SettingInfo::Choice && info.text.empty())
            info.text = info.index >= 0 && static_cast<size_t>(info.index) < info.options.size()
                            ? info.options[static_cast<size_t>(info.index)]
                            : std::string("unknown");
        list.push_back(std::move(info));
    }
    return true;
}

// The write goes on code + 2 with word 1 and the number; an answer is accepted only under command
// code + 3.
bool Find::writeSetting(uint16_t code, const VORPA::IPAddress& address, uint16_t item,
                        const std::string& text, uint16_t number) {
    ConnectionBuffer request(*socket(), address);
    request.setHeader(static_cast<uint16_t>(code + 2), 0, item, 1, number, 0);
    // An empty text sends no payload; a text that does not fit fails before anything is sent.
    if (!text.empty() && !request.setPayloadText(text)) return false;
    request.finish();
    ConnectionBuffer answer(*socket());
    return exchange(request, address, static_cast<uint16_t>(code + 3), answer) && !answer.isEmpty();
}

bool Find::finishWrite(uint16_t code, const VORPA::IPAddress& address, bool apply) {
    ConnectionBuffer answer(*socket());
    // Item 0 with word 1 when applying, word 2 otherwise; any non-empty answer counts as success.
    return exchange4(address, static_cast<uint16_t>(code + 2), 0, apply ? 1 : 2, 0, 0, answer) &&
           !answer.isEmpty();
}

// Step is in and out: sent as given, replaced by the target's param(2) only on success.
bool Find::transferWrite(const VORPA::IPAddress& target, uint32_t slot, uint16_t crc, uint16_t& step) {
    // Slots are one-based on the wire, so slot 0 is sent as 1.
    const uint16_t wireSlot = static_cast<uint16_t>(slot + 1);
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kTransferCheck, wireSlot, crc, step, 0, answer) || answer.isEmpty()) return false;
    // An answer for another slot or checksum is no answer to this write.
    if (answer.param(0) != wireSlot || answer.param(1) != crc) return false;
    step = answer.param(2);
    return true;
}

} // namespace QUORVEL
