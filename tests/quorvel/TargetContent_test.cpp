// The responder's content requests fed straight into its intake (no sockets):
// transfers into slots, the slot size bound, the transfer check, selectors,
// setting values, icon answers and their bound; and the client's icon chunking
// rule and alternatives table.
#include "TargetTestClient.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/Crc16.h"
#include "quorvel/target/Target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using QUORVEL::Find;
using QUORVEL::Target;
using qvtest::Answer;
using qvtest::message;

// Fed exposes the protected transfer buffer and calls feed() directly, with no sockets involved.
// It collects whatever the responder sends through the send tap while one request is handled.
class Fed : public Target {
  public:
    using Target::Target;
    using Target::transferBuffer;

    // Feeds one request and returns every answer it caused.
    std::vector<Answer> ask(const std::vector<uint8_t>& request) {
        std::vector<Answer> out;
        // The tap writes into the local vector by reference. It is cleared again after feed(), so
        // no later send can reach the vector once this call has returned.
        setSendTap([&](VORPA::BufferCS_const bytes, const VORPA::IPAddress&, Channel) {
            Answer a;
            a.bytes.assign(bytes.data, bytes.data + bytes.length);
            out.push_back(a);
        });
        // Every request comes on the request channel from the same host, with a default PicoTime.
        feed(Channel::Request, VORPA::BufferCS_const(request.data(), request.size()), host(), PicoTime());
        setSendTap(nullptr);
        return out;
    }
    // A missing answer still fails the check and yields an empty Answer, so the caller's later
    // checks fail instead of reading past the end.
    Answer one(const std::vector<uint8_t>& request) {
        auto all = ask(request);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Answer{} : all[0];
    }
    // The sender is a link-local fe80::1 on port 40000 with a scope id set.
    static VORPA::IPAddress host() {
        const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 1};
        VORPA::IPAddress a = VORPA::IPAddress::fromGroups(g, 40000);
        a.setScope(3);
        return a;
    }
};

// Only a packet whose p0 carries 0x8000 is answered, and p0 also names the slot. So data(1 |
// 0x8000, 2, 0, 1, "ij") is packet number 2, index 0, block 1 of slot 1, and it ends the transfer.
std::vector<uint8_t> data(uint16_t p0, uint16_t number, uint16_t index, uint16_t block,
                          const std::string& bytes) {
    return message(Target::TRANSFERDATA_SET, 0, p0, number, index, block, bytes.data(), bytes.size());
}

std::string text(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// There are two slots with a burst limit of 1234. A slot's packet size is its first geometry value
// plus one, so slot 1 takes packets of at most 4 bytes.
QUORVEL::TargetSetup slots() {
    QUORVEL::TargetSetup s;
    s.slotCount = 2;
    s.burstLimit = 1234;
    s.slotGeometry = {{3, 1, 1}, {9, 9, 9}}; // slot 1 holds 4 x 2 x 2 = 16 bytes
    return s;
}

TEST(TargetContent, TransferIntoASlotAndCheck) {
    Fed t(slots());
    // A query without a slot number answers the slot count and the burst limit. Slot 2 answers 2
    // and 9, and slot 3 lies past the count.
    Answer a = t.one(message(Target::SLOT_QUERY));
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.param(0), 2);
    EXPECT_EQ(a.param(1), 1234);
    a = t.one(message(Target::SLOT_QUERY, 2));
    EXPECT_EQ(a.param(0), 2);
    EXPECT_EQ(a.param(1), 9);
    EXPECT_EQ(t.one(message(Target::SLOT_QUERY, 3)).flags(), 0);

    // Packets 0 and 1 are stored without an answer. The second packet numbered 1 is dropped, which
    // is why "XXXX" never shows in the buffer.
    EXPECT_TRUE(t.ask(data(1, 0, 0, 0, "abcd")).empty());
    EXPECT_TRUE(t.ask(data(1, 1, 1, 0, "efgh")).empty());
    EXPECT_TRUE(t.ask(data(1, 1, 1, 0, "XXXX")).empty()) << "a repeated packet is not stored";
    // The last packet gets code 29 with the slot in p0. The 2 in p1 counts packets 0 and 1.
    a = t.one(data(1 | 0x8000, 2, 0, 1, "ij"));
    EXPECT_EQ(a.code(), 29);
    EXPECT_EQ(a.param(0), 1);
    EXPECT_EQ(a.param(1), 2) << "packets that arrived in a row before the last";
    EXPECT_EQ(std::string(t.transferBuffer().data(), t.transferBuffer().end()), "abcdefghij");

    // The checksum covers all ten stored bytes. A check passes only for slot 1, the matching sum
    // and the step word 0xFFFF, and the answer echoes the sum and the step word.
    QUORVEL::Crc16 crc;
    crc.update(reinterpret_cast<const uint8_t*>("abcdefghij"), 10);
    a = t.one(message(Target::TRANSFER_CHECK, 1, crc.value(), 0xFFFF));
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.param(1), crc.value());
    EXPECT_EQ(a.param(2), 0xFFFF);
    EXPECT_EQ(
        t.one(message(Target::TRANSFER_CHECK, 1, static_cast<uint16_t>(crc.value() + 1), 0xFFFF)).flags(), 0);
    EXPECT_EQ(t.one(message(Target::TRANSFER_CHECK, 1, crc.value(), 0)).flags(), 0)
        << "the base has no steps";
    EXPECT_EQ(t.one(message(Target::TRANSFER_CHECK, 3, crc.value(), 0xFFFF)).flags(), 0);

    // Slot 0 and the missing slot 3 stay silent even with the last-packet flag set.
    EXPECT_TRUE(t.ask(data(0x8000, 0, 0, 0, "ab")).empty()) << "slot 0: no answer";
    EXPECT_TRUE(t.ask(data(3 | 0x8000, 0, 0, 0, "ab")).empty()) << "no slot 3: no answer";
}

// Slot 1 holds 16 bytes in packets of at most 4: nothing beyond is stored, and
// the host hears of it from the expected number.
TEST(TargetContent, TransferDataBeyondTheSlotIsRefused) {
    // Index i % 2 and block i / 2 give (0,0), (1,0), (0,1) and (1,1). Four 4-byte packets fill
    // slot 1's 16 bytes.
    Fed t(slots());
    uint16_t n = 0;
    for (int i = 0; i < 4; ++i, ++n)
        t.ask(data(1, n, static_cast<uint16_t>(i % 2), static_cast<uint16_t>(i / 2), "1234"));
    EXPECT_EQ(t.transferBuffer().size(), 16u);
    // Block 2 lies past the slot, so the byte is refused. p1 stays at the four stored packets, and
    // sending the same number again gets the same 4.
    Answer a = t.one(data(1 | 0x8000, n, 0, 2, "5"));
    EXPECT_EQ(a.param(1), 4);
    EXPECT_EQ(t.transferBuffer().size(), 16u);
    a = t.one(data(1 | 0x8000, n, 0, 2, "5"));
    EXPECT_EQ(a.param(1), 4) << "the refused packet was not counted";

    Fed u(slots());
    u.ask(data(1, 0, 0, 0, "12345")); // larger than a packet of the slot
    EXPECT_EQ(u.transferBuffer().size(), 0u);
    // A slot the setup gives no geometry for stores nothing.
    QUORVEL::TargetSetup s = slots();
    // Dropping the second geometry entry leaves slot 2 without a size.
    s.slotGeometry.resize(1);
    Fed v(s);
    EXPECT_EQ(v.one(message(Target::SLOT_QUERY, 2)).flags(), 0);
    v.ask(data(2, 0, 0, 0, "1"));
    EXPECT_EQ(v.transferBuffer().size(), 0u);
}

TEST(TargetContent, TextsAndSelectors) {
    QUORVEL::TargetSetup s;
    s.versionText = "v1";
    s.selector1List = {"one", "two"};
    Fed t(s);
    Answer a = t.one(message(Target::VERSION_TEXT));
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.payloadText(), "v1");
    // No info text is set, so the answer carries code 35 with flags 0.
    EXPECT_EQ(t.one(message(Target::INFO_TEXT)).code(), 35);
    EXPECT_EQ(t.one(message(Target::INFO_TEXT)).flags(), 0);
    // Selector 1 takes an index into selector1List. Index 1 gives "two", and p2 reports the list
    // size even when the index is out of range.
    a = t.one(message(Target::INFO_SELECTOR, 1, 1));
    EXPECT_EQ(a.payloadText(), "two");
    EXPECT_EQ(a.param(2), 2);
    a = t.one(message(Target::INFO_SELECTOR, 1, 2));
    EXPECT_EQ(a.flags(), 0);
    EXPECT_EQ(a.param(2), 2);
    // Selectors 6 and 9 echo the selector with flags 0 and no payload.
    for (uint16_t selector : {6, 9}) {
        a = t.one(message(Target::INFO_SELECTOR, selector));
        EXPECT_EQ(a.flags(), 0);
        EXPECT_EQ(a.param(0), selector);
        EXPECT_TRUE(a.payload().empty());
    }
    a = t.one(message(Target::INFO_SELECTOR, 2));
    EXPECT_EQ(a.payload(), std::vector<uint8_t>(8, 0)) << "no clock samples from this host";
}

TEST(TargetContent, SettingItemsAndValues) {
    QUORVEL::TargetSetup s;
    QUORVEL::SettingItem sw;
    sw.type = QUORVEL::SettingItem::Switch;
    sw.name = "power";
    sw.value = 1;
    QUORVEL::SettingItem list;
    list.type = QUORVEL::SettingItem::List;
    list.name = "mode";
    list.value = 7;
    list.options = {"a", "b", "c", "d", "e"};
    s.settingItems = {sw, list};
    Fed t(s);
    // Item 0 answers the item count and echoes the second parameter.
    Answer a = t.one(message(Target::SETTING_ITEM, 0, 77));
    EXPECT_EQ(a.param(0), 2);
    EXPECT_EQ(a.param(1), 77);
    // The switch reports 0 and 1 in p2 and p3. The five-option list reports 4 in p3.
    a = t.one(message(Target::SETTING_ITEM, 1));
    EXPECT_EQ(a.payloadText(), "power");
    EXPECT_EQ(a.param(2), 0);
    EXPECT_EQ(a.param(3), 1);
    a = t.one(message(Target::SETTING_ITEM, 2));
    EXPECT_EQ(a.param(3), 4);
    EXPECT_EQ(t.one(message(Target::SETTING_ITEM, 3)).flags(), 0);

    // A switch value reads as "enable" or "disable". A list value past its options reads as
    // "unknown", and with second parameter 3 the third parameter is named as text, so option 1 is
    // "b".
    a = t.one(message(Target::SETTING_VALUE, 1));
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.payloadText(), "enable");
    EXPECT_EQ(a.param(1), 1);
    a = t.one(message(Target::SETTING_VALUE, 2));
    EXPECT_EQ(a.payloadText(), "unknown") << "value 7 of five options";
    a = t.one(message(Target::SETTING_VALUE, 2, 3, 1));
    EXPECT_EQ(a.payloadText(), "b");
    a = t.one(message(Target::SETTING_VALUE, 1, 3, 0));
    EXPECT_EQ(a.payloadText(), "disable");
    EXPECT_EQ(t.one(message(Target::SETTING_VALUE, 1, 1, 0)).flags(), 0) << "the base stores nothing";
    // Item 0 and item 3 are not setting items, so they are refused.
    EXPECT_EQ(t.one(message(Target::SETTING_VALUE, 0, 1)).flags(), 0);
    EXPECT_EQ(t.one(message(Target::SETTING_VALUE, 3)).flags(), 0);
}

// Pixel k holds k in each of its four bytes, so every pixel is distinct.
QUORVEL::IconImage icon(uint16_t width, size_t pixels, bool oneByte) {
    QUORVEL::IconImage i;
    i.width = width;
    i.oneBytePerPixel = oneByte ? 1 : 0;
    i.pixels.resize(pixels);
    for (size_t k = 0; k < pixels; ++k)
        i.pixels[k] = static_cast<uint32_t>(k) * 0x01010101u;
    return i;
}

TEST(TargetContent, IconAnswers) {
    QUORVEL::TargetSetup s;
    s.icons[0] = icon(40, 1600, false);
    s.icons[1] = icon(500, 1000, false);
    s.icons[2] = icon(500, 1000, true);
    s.icons[3] = icon(200, 40000, false);
    s.icons[4] = icon(30, 100, false); // not whole rows: not usable
    Fed t(s);
    // Without a column the answer gives width 40, 40 rows, and 1 in p3.
    Answer a = t.one(message(Target::ICON, 1));
    EXPECT_EQ(a.flags(), 1);
    EXPECT_EQ(a.param(1), 40);
    EXPECT_EQ(a.param(2), 40);
    EXPECT_EQ(a.param(3), 1);
    // A request from column 1 returns one 40-pixel row of four bytes, 160 bytes. p3 becomes 41,
    // the start column plus the pixels sent.
    a = t.one(message(Target::ICON, 1, 1, 1));
    EXPECT_EQ(a.payload().size(), 160u);
    EXPECT_EQ(a.param(3), 41);
    // A 500-wide row of four-byte pixels would be 2000 bytes, but only 1200 come back. The
    // one-byte icon returns its full 500-byte row.
    EXPECT_EQ(t.one(message(Target::ICON, 2, 1, 1)).payload().size(), 1200u);
    EXPECT_EQ(t.one(message(Target::ICON, 3, 1, 1)).payload().size(), 500u);
    EXPECT_EQ(t.one(message(Target::ICON, 3)).param(3), 2);
    // A count that asks for 160,000 bytes gets what one datagram holds.
    a = t.one(message(Target::ICON, 4, 1, 1, 0xFFFF));
    // The answer stops at 16376 pixels, or 65504 bytes. p3 is 1 + 16376.
    EXPECT_EQ(a.payload().size(), 16376u * 4);
    EXPECT_EQ(a.param(3), 16377);
    EXPECT_EQ(t.one(message(Target::ICON, 5)).flags(), 0);
    EXPECT_EQ(t.one(message(Target::ICON, 9)).flags(), 0);
    // Column 41 is past the 40-pixel row, so the answer succeeds with no data.
    a = t.one(message(Target::ICON, 1, 41, 1));
    EXPECT_EQ(a.flags(), 1);
    EXPECT_TRUE(a.payload().empty()) << "a column beyond the row";
}

TEST(TargetContent, TextPairs) {
    QUORVEL::TargetSetup s;
    s.textPairs = {{"left", "right", 9}};
    Fed t(s);
    EXPECT_EQ(t.one(message(Target::TEXT_PAIR)).param(0), 1);
    Answer a = t.one(message(Target::TEXT_PAIR, 1));
    EXPECT_EQ(a.param(1), 9);
    // The pair is sent as both texts joined by a single NUL, 10 bytes, with the pair's number in
    // p1.
    EXPECT_EQ(text(a.payload()), std::string("left\0right", 10));
    EXPECT_EQ(t.one(message(Target::TEXT_PAIR, 2)).flags(), 0);
}

TEST(FindIcons, RowsPerRequestAndAlternatives) {
    // Rows of 700 bytes still get 2 per request while 701 gets 0. Rows of 1200 and 4096 bytes get
    // 0, and a 1-byte row gets 1200.
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {
        {256, 5}, {512, 2}, {600, 2}, {700, 2}, {701, 0}, {128, 10}, {1200, 0}, {4096, 0}, {1, 1200}};
    for (auto [bytes, k] : rows)
        EXPECT_EQ(Find::iconRowsPerRequest(bytes), k) << bytes;
    // Each size lists itself first and then three alternatives, and size 9 has no entry, so it
    // gets all zeros.
    EXPECT_EQ(Find::iconAlternatives(2), (std::array<uint8_t, 4>{2, 1, 4, 3}));
    EXPECT_EQ(Find::iconAlternatives(7), (std::array<uint8_t, 4>{7, 5, 8, 6}));
    EXPECT_EQ(Find::iconAlternatives(9), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

} // namespace
