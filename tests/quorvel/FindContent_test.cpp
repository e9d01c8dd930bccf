// labels: net root threaded
// Target commands, setting items, icons and texts between the host's Find and
// the responder over a veth pair; a scripted target for answers the responder
// never gives (oversized icons, misplaced chunks, broken text pairs).
#include "ContentLink.h"
#include "support/Relay.h"
#include "support/SettingItems.h"
#include "support/TestIcons.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/SendBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using QUORVEL::Find;
using QUORVEL::FindConfig;
using QUORVEL::IconImage;
using QUORVEL::SettingInfo;
using QUORVEL::SettingItem;
using qvtest::LogCapture;

SettingItem item(uint64_t type, const std::string& name, uint16_t min, uint16_t max, uint16_t value,
                 const std::string& text = {}, std::vector<std::string> options = {}) {
    return qvtest::settingItem(type, name, min, max, value, text, std::move(options));
}

// Fixture over the veth link: openTarget() starts the responder on the device side, and device()
// and deviceNs name it, while hostNs, hostConfig(), setup, target and client come from
// ContentLink.
class Content : public qvtest::ContentLink {
  protected:
    // Runs f on a thread inside the host namespace with a freshly opened Find and returns what f
    // returns, so a test body can hand its verdict back to EXPECT_TRUE or EXPECT_FALSE outside.
    // The Find is rebuilt on every call, so no state is carried between two withFind blocks.
    template <typename F> auto withFind(F&& f) {
        return hostNs->runInThread([&] {
            Find find(hostConfig());
            EXPECT_TRUE(find.openAll());
            return f(find);
        });
    }
};

TEST_F(Content, TextsSelectorsTextPairsAndCommands) {
    setup.versionText = "1.2.3";
    setup.selector0Text = "selector zero";
    setup.selector1List = {"SER123", "rev B", "third"};
    // The second pair has an empty second text and the largest 16-bit value, checking that neither
    // is lost or read as the end of the pairs.
    setup.textPairs = {{"name", "value", 7}, {"empty second", "", 0xFFFF}};
    setup.commandsAllowed = 1;
    openTarget();
    withFind([&](Find& find) {
        // Starting from "stale" shows each read writes its output: the refused information text
        // below still leaves text empty rather than stale.
        std::string text = "stale";
        EXPECT_TRUE(find.getVersion(device(), text));
        EXPECT_EQ(text, "1.2.3");
        EXPECT_FALSE(find.getInfoText(device(), text)) << "an empty information text is no answer";
        EXPECT_EQ(text, "");
        EXPECT_TRUE(find.getInfoString(device(), 0, text));
        EXPECT_EQ(text, "selector zero");
        std::vector<std::string> list;
        // Selector 1 answers as a list, and getInfoString on the same selector gives only its
        // first entry, "SER123".
        EXPECT_TRUE(find.getInfoList(device(), 1, list));
        EXPECT_EQ(list, (std::vector<std::string>{"SER123", "rev B", "third"}));
        EXPECT_TRUE(find.getInfoString(device(), 1, text));
        EXPECT_EQ(text, "SER123");
        // Selectors 5 and 6 were never set up, so both list reads fail.
        EXPECT_FALSE(find.getInfoList(device(), 5, list)) << "an empty list";
        EXPECT_FALSE(find.getInfoList(device(), 6, list));
        VORPA::ByteBuffer offset;
        // Selector 2 answers raw bytes rather than text; the test only pins their count at eight.
        EXPECT_TRUE(find.getInfoBytes(device(), 2, offset));
        EXPECT_EQ(offset.size(), 8u);

        std::vector<QUORVEL::TextPair> pairs;
        EXPECT_TRUE(find.readTextPairs(device(), pairs));
        ASSERT_EQ(pairs.size(), 2u);
        EXPECT_EQ(pairs[0].first, "name");
        EXPECT_EQ(pairs[0].second, "value");
        EXPECT_EQ(pairs[0].value, 7);
        EXPECT_EQ(pairs[1].first, "empty second");
        EXPECT_EQ(pairs[1].second, "");
        EXPECT_EQ(pairs[1].value, 0xFFFF);

        // Value 0 is echoed and changes nothing; a real command ends the loop.
        EXPECT_TRUE(find.command(device(), false, 7));
        // A result of 0 after the non-final command shows the target's loop is still running.
        EXPECT_EQ(target->result(), 0u);
        EXPECT_TRUE(find.command(device(), true, 5));
    });
    // The final command is acted on by the target after it answers, so this polls up to 100 times
    // at 10 ms, about one second in all, for result 3 before checking.
    for (int i = 0; i < 100 && target->result() != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(target->result(), 3u);
    EXPECT_EQ(target->command(), 5);
}

TEST_F(Content, CommandsRefusedAndWriteSteps) {
    // With commands not allowed the command below is refused, while the single store slot 0 still
    // accepts transfer writes.
    setup.commandsAllowed = 0;
    setup.slotCount = 1;
    setup.slotGeometry = {{99, 0, 0}};
    openTarget();
    withFind([&](Find& find) {
        EXPECT_FALSE(find.command(device(), true, 1));
        // The store's device walks steps 0 -> 1 -> 0.
        uint16_t step = 0;
        EXPECT_TRUE(find.transferWrite(device(), 0, 0x1234, step));
        EXPECT_EQ(step, 1);
        EXPECT_TRUE(find.transferWrite(device(), 0, 0x1234, step));
        EXPECT_EQ(step, 0);
        // Step is set to 3 first so the failing write to slot 1, which does not exist with
        // slotCount 1, can be seen to leave it unchanged.
        step = 3;
        EXPECT_FALSE(find.transferWrite(device(), 1, 0x1234, step)) << "no such slot";
        EXPECT_EQ(step, 3);
    });
}

// Each setting kind maps to a reading kind: Unsigned and Signed to Number, List to LabelledNumber,
// ReadOnlyText to Choice, NumberNoStep to PlainNumber. Signed bounds are 16-bit two's complement,
// so 0xFFF6 reads as 65526 - 65536 = -10 and 0xFFFD as -3.
TEST_F(Content, SettingItemsOfEveryKindRoundTrip) {
    setup.settingItems = {
        item(SettingItem::Unsigned, "unsigned", 1, 100, 5),
        item(SettingItem::Signed, "signed", 0xFFF6, 10, 0xFFFD),
        item(SettingItem::Switch, "switch", 0, 0, 1),
        item(SettingItem::Text, "text", 0, 0, 0, "hello"),
        item(SettingItem::List, "list", 0, 0, 1, {}, {"low", "mid", "high"}),
        item(SettingItem::ReadOnlyText, "read only", 0, 0, 2, {}, {"a", "b", "c"}),
        item(SettingItem::NumberNoStep, "plain", 0, 1000, 44),
    };
    openTarget();
    withFind([&](Find& find) {
        std::vector<SettingInfo> list;
        // The third argument asks for fresh values; the base-device test below shows it is the
        // part that needs the target to refresh.
        EXPECT_TRUE(find.getTargetSettings(device(), list, true));
        ASSERT_EQ(list.size(), 7u);
        EXPECT_EQ(list[0].kind, SettingInfo::Number);
        EXPECT_EQ(list[0].name, "unsigned");
        EXPECT_EQ(list[0].min, 1);
        EXPECT_EQ(list[0].max, 100);
        EXPECT_EQ(list[0].value, 5);
        EXPECT_EQ(list[1].kind, SettingInfo::Number);
        EXPECT_EQ(list[1].min, -10);
        EXPECT_EQ(list[1].max, 10);
        EXPECT_EQ(list[1].value, -3);
        EXPECT_EQ(list[2].kind, SettingInfo::Switch);
        // A switch item carries no options of its own; the reading supplies the two labels.
        EXPECT_EQ(list[2].options, (std::vector<std::string>{"disable", "enable"}));
        EXPECT_EQ(list[2].value, 1);
        EXPECT_EQ(list[3].kind, SettingInfo::Text);
        EXPECT_EQ(list[3].text, "hello");
        EXPECT_EQ(list[4].kind, SettingInfo::LabelledNumber);
        EXPECT_EQ(list[4].options, (std::vector<std::string>{"low", "mid", "high"}));
        EXPECT_EQ(list[4].value, 1);
        EXPECT_EQ(list[5].kind, SettingInfo::Choice);
        EXPECT_EQ(list[5].options, (std::vector<std::string>{"a", "b", "c"}));
        // A read-only text item reports its option at index value, so value 2 over {"a", "b", "c"}
        // gives "c".
        EXPECT_EQ(list[5].text, "c");
        EXPECT_EQ(list[6].kind, SettingInfo::PlainNumber);
        EXPECT_EQ(list[6].value, 44);

        // Writes reach the device and come back in the next reading.
        EXPECT_TRUE(find.setTargetSettingValue(device(), 1, 42));
        EXPECT_TRUE(find.setTargetSettingValue(device(), 2, 0xFFF8));
        EXPECT_TRUE(find.setTargetSettingValue(device(), 3, 0));
        EXPECT_TRUE(find.setTargetSetting(device(), 4, "world"));
        EXPECT_TRUE(find.setTargetSettingValue(device(), 5, 2));
        EXPECT_FALSE(find.setTargetSettingValue(device(), 6, 0)) << "a read-only item";
        // 999 lies within the plain number's 0 to 1000 range, so it is accepted.
        EXPECT_TRUE(find.setTargetSettingValue(device(), 7, 999));
        EXPECT_FALSE(find.setTargetSettingValue(device(), 8, 1)) << "no such item";
        // This reading does not ask for a refresh, yet it already shows every write, so writes
        // update what the target reports.
        EXPECT_TRUE(find.getTargetSettings(device(), list, false));
        ASSERT_EQ(list.size(), 7u);
        EXPECT_EQ(list[0].value, 42);
        EXPECT_EQ(list[1].value, -8);
        EXPECT_EQ(list[2].value, 0);
        EXPECT_EQ(list[3].text, "world");
        EXPECT_EQ(list[4].value, 2);
        EXPECT_EQ(list[6].value, 999);

        // Finishing without the flag is recorded by the target as a single false, and like the
        // final command it ends the target's loop with result 3, here with command 1.
        EXPECT_TRUE(find.applyTargetSettings(device(), false));
    });
    EXPECT_EQ(target->applied(), std::vector<bool>{false});
    for (int i = 0; i < 100 && target->result() != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(target->result(), 3u) << "finishing ends the loop for the device to act on it";
    EXPECT_EQ(target->command(), 1);

    // The target is opened again because finishing ended its loop; a second apply with the flag
    // set is recorded as true.
    openTarget();
    withFind([&](Find& find) { EXPECT_TRUE(find.applyTargetSettings(device(), true)); });
    EXPECT_EQ(target->applied(), std::vector<bool>{true});
}

// The base device stores nothing: reads answer the setup, writes and finishing are refused.
TEST_F(Content, BaseDeviceRefusesWrites) {
    setup.settingItems = {item(SettingItem::Switch, "switch", 0, 0, 1)};
    // A plain Target is built from the same setup and opened in the device namespace instead of
    // through openTarget(), so no store backs it.
    auto base = std::make_unique<QUORVEL::Target>(setup);
    ASSERT_TRUE(deviceNs->runInThread([&] { return base->open(false); }));
    // The host must reach the new target before any query, or the reads below could fail for lack
    // of a route rather than by refusal.
    ASSERT_TRUE(waitReachable());
    withFind([&](Find& find) {
        std::vector<SettingInfo> list;
        EXPECT_TRUE(find.getTargetSettings(device(), list, false));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].value, 1);
        EXPECT_FALSE(find.getTargetSettings(device(), list, true))
            << "asking for values refreshes, which fails";
        EXPECT_FALSE(find.setTargetSettingValue(device(), 1, 0));
        EXPECT_FALSE(find.applyTargetSettings(device(), true));
    });
    // The base target is closed by hand because the fixture does not own it.
    base->close();
}

// Icon n is setup.icons[n - 1]. Icon 1 is 64 x 64 at four bytes a pixel, 256 bytes a row; five
// rows a request gives 12 requests of five and one of four, 13 in all. Icon 5 is 128 x 128 at one
// byte a pixel, so ten rows a request gives 12 of ten and one of eight, again 13.
TEST_F(Content, IconsInChunksAndAlternatives) {
    setup.icons[0] = qvtest::patternIcon(64, 64, false, 1);
    setup.icons[1] = qvtest::patternIcon(48, 48, false, 2);
    setup.icons[4] = qvtest::patternIcon(128, 128, true, 5);
    setup.icons[5] = qvtest::patternIcon(512, 3, false, 6);
    openTarget();
    // Captures log lines from here on so the request counts below can be read from the "Icon Load"
    // lines.
    LogCapture::start(7);
    withFind([&](Find& find) {
        IconImage image;
        EXPECT_TRUE(find.fetchIcon(device(), 1, image));
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.pixels, setup.icons[0].pixels);
        EXPECT_EQ(image.oneBytePerPixel, 0);
        EXPECT_EQ(LogCapture::count("Icon Load 1 "), 13) << "five rows a request, four in the last";

        EXPECT_TRUE(find.fetchIcon(device(), 5, image));
        EXPECT_EQ(image.width, 128);
        EXPECT_EQ(image.oneBytePerPixel, 1);
        EXPECT_EQ(image.pixels, setup.icons[4].pixels);
        EXPECT_EQ(LogCapture::count("Icon Load 5 "), 13) << "ten rows a request";

        // 512 pixels of 4 bytes: row by row, each row in a piece of 300 and one of 212.
        EXPECT_TRUE(find.fetchIcon(device(), 6, image));
        EXPECT_EQ(image.pixels, setup.icons[5].pixels);
        EXPECT_TRUE(LogCapture::contains("Icon Load 6 300 2 212"));
        EXPECT_EQ(LogCapture::count("Icon Load 6 "), 6);

        // Icon 4 was never set up: the fetch succeeds with an empty image, which is how a missing
        // icon is reported.
        EXPECT_TRUE(find.fetchIcon(device(), 3, image));
        EXPECT_TRUE(image.isEmpty()) << "an icon the target does not have";
        LogCapture::clear();
        // The family sits above the low 16 bits, so 0x30001 is icon 1 of family 3; that family is
        // refused before any request, so nothing comes back.
        EXPECT_FALSE(find.fetchIcon(device(), 0x30001, image));
        EXPECT_EQ(LogCapture::count("Receive udp:"), 0) << "family 3 sends nothing";

        // Icon 2 is 48 wide, below 1.5 x 64: the odd row (1, 2, 3, 4) gives icon 1.
        EXPECT_TRUE(find.loadIcon(device(), 2, image, 64));
        EXPECT_EQ(image.pixels, setup.icons[0].pixels);
        // Preferred 48: icon 2 itself.
        EXPECT_TRUE(find.loadIcon(device(), 2, image, 48));
        EXPECT_EQ(image.pixels, setup.icons[1].pixels);
        // Icon 7 is missing: 7, 5 -> icon 5.
        EXPECT_TRUE(find.loadIcon(device(), 7, image, 64));
        EXPECT_EQ(image.pixels, setup.icons[4].pixels);
        // Icon 8 is missing: 8, 7, 6 -> icon 6 (512 wide, not below 1.5 x 64).
        EXPECT_TRUE(find.loadIcon(device(), 8, image, 64));
        EXPECT_EQ(image.pixels, setup.icons[5].pixels);
    });
}

// A query that goes unanswered in all its tries says nothing of what the
// target has: the read fails instead of taking it for a rejection. Icon 5 is
// missing, so its alternatives go on to icon 6; with icon 6's size query
// unanswered, icon 7 would stand in for it. A list whose middle part goes
// unanswered would pass for a shorter list.
TEST_F(Content, AnUnansweredQueryFailsTheReadInsteadOfEndingIt) {
    // Icon 6 is 12 x 20 and icon 7 is 40 x 3, so loading icon 5 at preferred size 16 should end at
    // icon 6 and would wrongly reach icon 7 only if icon 6's size query were taken as a rejection.
    setup.icons[5] = qvtest::patternIcon(12, 20, false, 6);
    setup.icons[6] = qvtest::patternIcon(40, 3, true, 7);
    setup.selector1List = {"first", "second", "third"};
    openTarget();
    // The relay is built in the host namespace and sits between Find and the target; reads go to
    // relay->address(), and its fault hook sees every message in both directions.
    auto relay = hostNs->runInThread([&] { return std::make_unique<qvtest::Relay>(device()); });
    ASSERT_TRUE(relay->ok());
    struct Case {
        const char* name;
        uint16_t command, p0, p1; // the request the relay never passes on
        std::function<bool(Find&, const VORPA::IPAddress&)> read;
    };
    const auto icon5 = [&](Find& find, const VORPA::IPAddress& a) {
        IconImage image;
        // The check accepts a failed load or icon 6's pixels, never any other icon's.
        const bool ok = find.loadIcon(a, 5, image, 16);
        EXPECT_TRUE(!ok || image.pixels == setup.icons[5].pixels) << "another icon than icon 6";
        return ok;
    };
    const auto list1 = [&](Find& find, const VORPA::IPAddress& a) {
        std::vector<std::string> list;
        const bool ok = find.getInfoList(a, 1, list);
        EXPECT_TRUE(!ok || list == setup.selector1List) << "a part of the list left out";
        return ok;
    };
    // Each case names the request the relay swallows: icon 6's size query, or the second part of
    // selector 1's list.
    const std::vector<Case> cases = {
        {"icon 6's size query", Find::kIcon, 6, 0, icon5},
        {"the list's second part", Find::kInfoSelector, 1, 1, list1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no fault installed, each case is first run once as a control, so the later failure
        // can only come from the dropped request.
        relay->setFault(nullptr);
        EXPECT_TRUE(withFind([&](Find& find) { return c.read(find, relay->address()); })) << "control";
        std::atomic<int> dropped{0};
        // The hook returns 0 to drop a message and 1 to pass it; only a request to the target
        // whose words 2, 4, 5 and 6 match the case is dropped, and each drop is counted.
        relay->setFault([&](qvtest::Way way, std::vector<uint8_t>& m) {
            const bool hit = way == qvtest::Way::ToTarget && qvtest::word(m, 2) == c.command &&
                             qvtest::word(m, 4) == c.p0 && qvtest::word(m, 5) == c.p1 &&
                             qvtest::word(m, 6) == 0;
            if (hit) ++dropped;
            return hit ? 0 : 1;
        });
        EXPECT_FALSE(withFind([&](Find& find) { return c.read(find, relay->address()); }));
        // Every try of the query is dropped, three in all, and the read then fails instead of
        // treating the missing answer as the end.
        EXPECT_EQ(dropped.load(), 3) << "the three tries of the query";
    }
    relay->setFault(nullptr);
}

// A target that answers icon requests as the test says.
class ScriptedIcons {
  public:
    // p1 to p3 are the three header words sent back, followed by the payload bytes.
    struct Reply {
        uint16_t p1, p2, p3;
        std::vector<uint8_t> payload;
    };
    // header: the answer to the size query; chunk: the answer to a pixel request.
    ScriptedIcons(Reply header, std::function<Reply(uint16_t, uint16_t, uint16_t)> chunk)
        : header_(std::move(header)), chunk_(std::move(chunk)) {
        // The socket is opened and bound in the constructor, so building the object through
        // deviceNs->runInThread puts it in the device namespace; ok() reports whether the bind to
        // port 19650 worked.
        socket_.open();
        VORPA::IPAddress any;
        any.setHostPort(19650);
        ok_ = socket_.bind(any);
        thread_ = std::thread([this] { run(); });
    }
    // The loop waits at most 20 ms per round, so setting stop_ ends it within about that time
    // before the join.
    ~ScriptedIcons() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    int requests() const { return requests_.load(); }

  private:
    void run() {
        VORPA::ByteBuffer buffer;
        while (!stop_) {
            // Any result of the wait other than 2 is taken as nothing to read, and the loop goes
            // round again to check stop_.
            if (socket_.waitReadable(PicoTime::fromMilliseconds(20)) != 2) continue;
            VORPA::IPAddress from;
            // Messages shorter than 16 bytes are ignored and not counted as requests.
            if (!socket_.receiveFrom(buffer, from) || buffer.size() < 16) continue;
            std::vector<uint8_t> m(buffer.data(), buffer.data() + buffer.size());
            ++requests_;
            const uint16_t p1 = qvtest::word(m, 5), p2 = qvtest::word(m, 6), p3 = qvtest::word(m, 7);
            // A request with words 5 and 6 both zero is the size query and gets the fixed header;
            // any other is passed to chunk_ with its three words.
            const Reply r = p1 == 0 && p2 == 0 ? header_ : chunk_(p1, p2, p3);
            // The answer echoes word 4 of the request, so Find can match it to what it asked.
            QUORVEL::SendBuffer answer(65, 1, qvtest::word(m, 4), r.p1, r.p2, r.p3);
            answer.setPayloadSize(r.payload.size());
            if (!r.payload.empty()) std::memcpy(answer.payload(), r.payload.data(), r.payload.size());
            answer.finish();
            socket_.sendTo(answer.view(), from);
        }
    }
    Reply header_;
    std::function<Reply(uint16_t, uint16_t, uint16_t)> chunk_;
    VORPA::UDPV6 socket_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Each case starts a fresh scripted target on port 19650 and counts how many requests one
// fetchIcon of icon 1 sends to it.
TEST_F(Content, IconAnswersAreChecked) {
    VORPA::IPAddress scripted = device();
    scripted.setHostPort(19650);
    struct Case {
        const char* name;
        ScriptedIcons::Reply header;
        std::function<ScriptedIcons::Reply(uint16_t, uint16_t, uint16_t)> chunk;
        bool ok;
        int requests;
    };
    // A 4 x 4 image of four-byte pixels is 64 bytes, so this answers the whole image in one chunk,
    // and the fetch needs the header plus one request.
    const auto whole = [](uint16_t p1, uint16_t p2, uint16_t) {
        return ScriptedIcons::Reply{p1, p2, 0, std::vector<uint8_t>(16 * 4, 0xAB)};
    };
    const std::vector<Case> cases = {
        {"4 x 4 pixels", {4, 4, 1, {}}, whole, true, 2},
        {"65535 x 65535 is no image", {0xFFFF, 0xFFFF, 1, {}}, whole, true, 1},
        {"4097 x 4096 is no image", {4097, 4096, 2, {}}, whole, true, 1},
        {"a chunk for another row",
         {4, 4, 1, {}},
         [](uint16_t p1, uint16_t p2, uint16_t) {
             // Answering for the next row, with more bytes than the image holds, or with 6 bytes
             // that are not whole four-byte pixels makes the fetch fail after its one pixel
             // request.
             return ScriptedIcons::Reply{p1, static_cast<uint16_t>(p2 + 1), 0, std::vector<uint8_t>(16, 1)};
         },
         false,
         2},
        {"a chunk beyond the image",
         {4, 4, 1, {}},
         [](uint16_t p1, uint16_t p2, uint16_t) {
             return ScriptedIcons::Reply{p1, p2, 0, std::vector<uint8_t>(17 * 4, 1)};
         },
         false,
         2},
        {"a chunk of partial pixels",
         {4, 4, 1, {}},
         [](uint16_t p1, uint16_t p2, uint16_t) {
             return ScriptedIcons::Reply{p1, p2, 0, std::vector<uint8_t>(6, 1)};
         },
         false,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script =
            deviceNs->runInThread([&] { return std::make_unique<ScriptedIcons>(c.header, c.chunk); });
        ASSERT_TRUE(script->ok());
        IconImage image;
        const bool ok = withFind([&](Find& find) { return find.fetchIcon(scripted, 1, image); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(script->requests(), c.requests);
        // Only the header-only cases succeed without pixels, so only they must leave the image
        // empty.
        if (c.ok && c.requests == 1) {
            EXPECT_TRUE(image.isEmpty());
        }
        if (!c.ok) {
            EXPECT_TRUE(image.isEmpty());
        }
    }
}

// A target that has an icon but sends it one pixel at a time, or each piece
// late, gets no icon: the fetch ends after the round trips the image needs in
// pieces of kIconLeastPieceBytes, or after the whole fetch's time, with a log
// line saying why. A target that sends whole pieces still gives its icon.
TEST_F(Content, IconFetchIsBoundedInRoundTripsAndTime) {
    VORPA::IPAddress scripted = device();
    scripted.setHostPort(19650);
    const auto pixels = [](uint16_t count) {
        return [count](uint16_t p1, uint16_t p2, uint16_t) {
            return ScriptedIcons::Reply{p1, p2, 0, std::vector<uint8_t>(size_t{count} * 4, 0x5A)};
        };
    };
    // 64 pixels of 4 bytes is one 256-byte piece; 256 pieces at 20 ms each is about 5.1 s, well
    // past the 500 ms fetch time set below, so this case drops as too slow.
    const auto late = [](uint16_t p1, uint16_t p2, uint16_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ScriptedIcons::Reply{p1, p2, 0, std::vector<uint8_t>(64 * 4, 0x5A)};
    };
    // 128 x 128 four-byte pixels: 65,536 bytes in pieces of 256 and one per row.
    const int roundTrips = 128 * 128 * 4 / 256 + 128;
    struct Case {
        const char* name;
        std::function<ScriptedIcons::Reply(uint16_t, uint16_t, uint16_t)> chunk;
        bool ok;
        Find::IconDrop drop;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"one pixel a piece", pixels(1), false, Find::IconDrop::SmallPieces,
         "Icon dropped : icon 1 of family 0, 128x128, "},
        {"64 pixels a piece, each 20 ms late", late, false, Find::IconDrop::TooSlow,
         "Icon dropped : icon 1 of family 0, 128x128, "},
        {"64 pixels a piece at once", pixels(64), true, Find::IconDrop::None, nullptr},
    };
    // The whole fetch is limited to 500 ms, short enough for the late pieces to exceed it and long
    // enough for prompt pieces to finish.
    client.times.iconFetch = PicoTime::fromMilliseconds(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = deviceNs->runInThread([&] {
            return std::make_unique<ScriptedIcons>(ScriptedIcons::Reply{128, 128, 1, {}}, c.chunk);
        });
        ASSERT_TRUE(script->ok());
        LogCapture::start(6);
        IconImage image;
        // drop starts as Stopped, a value no case expects, so each check shows iconDrop() was
        // really written.
        Find::IconDrop drop = Find::IconDrop::Stopped;
        const bool ok = withFind([&](Find& find) {
            const bool fetched = find.loadIcon(scripted, 1, image, 128);
            drop = find.iconDrop();
            return fetched;
        });
        LogCapture::stop();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(drop, c.drop);
        EXPECT_EQ(image.isEmpty(), !c.ok);
        EXPECT_LE(script->requests(), 1 + roundTrips) << "the header and at most the bound's round trips";
        if (c.line != nullptr) {
            EXPECT_EQ(LogCapture::count(c.line), 1) << LogCapture::all();
        } else {
            EXPECT_EQ(LogCapture::count("Icon dropped"), 0) << LogCapture::all();
            // Whole 256-byte pieces need 128 x 128 / 64 = 256 requests, plus the header, 257.
            EXPECT_EQ(script->requests(), 1 + 128 * 128 / 64);
        }
    }
}

// A stop asked for from another thread ends a fetch between two exchanges.
TEST_F(Content, IconFetchEndsOnStop) {
    VORPA::IPAddress scripted = device();
    scripted.setHostPort(19650);
    std::atomic<bool> stop{false};
    std::atomic<int> pieces{0};
    // Each piece is 64 pixels, one row of this 64 x 64 image, and answering the third piece raises
    // the stop flag.
    auto script = deviceNs->runInThread([&] {
        return std::make_unique<ScriptedIcons>(
            ScriptedIcons::Reply{64, 64, 1, {}}, [&](uint16_t p1, uint16_t p2, uint16_t) {
                if (++pieces == 3) stop = true;
                return ScriptedIcons::Reply{p1, p2, 0, std::vector<uint8_t>(64 * 4, 0x5A)};
            });
    });
    ASSERT_TRUE(script->ok());
    IconImage image;
    Find::IconDrop drop = Find::IconDrop::None;
    const bool ok = withFind([&](Find& find) {
        // Find keeps the pointer and checks the flag between exchanges, so the atomic must outlive
        // the fetch.
        find.setIconStop(&stop);
        const bool fetched = find.fetchIcon(scripted, 1, image);
        drop = find.iconDrop();
        return fetched;
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(image.isEmpty());
    EXPECT_EQ(drop, Find::IconDrop::Stopped);
    // The stop is raised while the third piece is answered and is seen before a fourth is asked
    // for, giving the header plus three requests.
    EXPECT_EQ(script->requests(), 4) << "the header and the three pieces before the stop";
}

} // namespace
