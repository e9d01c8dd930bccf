// labels: net root threaded
// Every read of the configuration program's discovery client against a target
// whose answers all come after the try's time-out: each read gives what the
// same read gives against the target itself, or fails; never the data of
// another request.
#include "ContentLink.h"
#include "support/LateRelay.h"
#include "support/SettingItems.h"
#include "support/TestIcons.h"

#include "quorvel/find/Find.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QUORVEL::Find;
using QUORVEL::FindConfig;
using QUORVEL::IconImage;
using QUORVEL::SettingInfo;
using QUORVEL::SettingItem;

// A read as text (what it gave), or nothing when it failed.
using Result = std::optional<std::string>;
struct Read {
    std::string name;
    std::function<Result(Find&, const VORPA::IPAddress&)> run;
};

// Size, format and a digest of the pixels (FNV-1a), short enough to read in a failure.
std::string iconText(const IconImage& image) {
    uint64_t digest = 14695981039346656037ull;
    for (uint32_t p : image.pixels)
        for (int i = 0; i < 4; ++i)
            digest = (digest ^ ((p >> (8 * i)) & 0xFF)) * 1099511628211ull;
    std::ostringstream s;
    s << image.width << "x" << image.height() << "/" << int{image.oneBytePerPixel} << " pixels " << std::hex
      << digest;
    return s.str();
}

std::vector<Read> reads() {
    std::vector<Read> list;
    list.push_back({"version", [](Find& f, const VORPA::IPAddress& a) -> Result {
                        std::string t;
                        if (!f.getVersion(a, t)) return std::nullopt;
                        return t;
                    }});
    list.push_back({"info text", [](Find& f, const VORPA::IPAddress& a) -> Result {
                        std::string t;
                        if (!f.getInfoText(a, t)) return std::nullopt;
                        return t;
                    }});
    list.push_back({"info string 0", [](Find& f, const VORPA::IPAddress& a) -> Result {
                        std::string t;
                        if (!f.getInfoString(a, 0, t)) return std::nullopt;
                        return t;
                    }});
    list.push_back({"info list 1", [](Find& f, const VORPA::IPAddress& a) -> Result {
                        std::vector<std::string> parts;
                        if (!f.getInfoList(a, 1, parts)) return std::nullopt;
                        std::string t;
                        for (const std::string& p : parts)
                            t += p + "|";
                        return t;
                    }});
    list.push_back({"text pairs", [](Find& f, const VORPA::IPAddress& a) -> Result {
                        std::vector<QUORVEL::TextPair> pairs;
                        if (!f.readTextPairs(a, pairs)) return std::nullopt;
                        std::string t;
                        for (const auto& p : pairs)
                            t += p.first + "=" + p.second + "/" + std::to_string(p.value) + "|";
                        return t;
                    }});
    list.push_back({"settings", [](Find& f, const VORPA::IPAddress& a) -> Result {
                        std::vector<SettingInfo> items;
                        if (!f.getTargetSettings(a, items, true)) return std::nullopt;
                        std::ostringstream s;
                        for (const SettingInfo& i : items) {
                            s << i.kind << " " << i.name << " " << i.text << " " << i.value << " " << i.min
                              << " " << i.max << " " << i.index << " [";
                            for (const std::string& o : i.options)
                                s << o << ",";
                            s << "]|";
                        }
                        return s.str();
                    }});
    for (uint16_t icon = 1; icon <= 8; ++icon) {
        for (uint16_t preferred : {16, 32}) {
            list.push_back({"icon " + std::to_string(icon) + " at " + std::to_string(preferred),
                            [icon, preferred](Find& f, const VORPA::IPAddress& a) -> Result {
                                IconImage image;
                                if (!f.loadIcon(a, icon, image, preferred)) return std::nullopt;
                                return iconText(image);
                            }});
        }
    }
    return list;
}

class LateAnswers : public qvtest::ContentLink {
  protected:
    // The configuration program's client: the one that reads icons, texts and settings.
    std::vector<Result> readAll(const VORPA::IPAddress& address, const std::vector<Read>& list) {
        return hostNs->runInThread([&] {
            FindConfig config = hostConfig();
            config.ownProductId = 0;
            config.build = QUORVEL::FindBuild::Configuration;
            Find find(config);
            EXPECT_TRUE(find.openAll());
            std::vector<Result> results;
            for (const Read& r : list)
                results.push_back(r.run(find, address));
            return results;
        });
    }
};

TEST_F(LateAnswers, EveryReadIsRightOrFailsNeverAnotherRequestsData) {
    setup.versionText = "version 7.1";
    setup.infoText = "the information text";
    setup.selector0Text = "selector zero";
    setup.selector1List = {"first part", "second part", "third part", "fourth part"};
    setup.textPairs = {{"one", "1", 1}, {"two", "2", 2}, {"three", "3", 3}};
    setup.settingItems = {
        qvtest::settingItem(SettingItem::Unsigned, "unsigned", 1, 100, 5, {}, {}),
        qvtest::settingItem(SettingItem::Switch, "switch", 0, 0, 1, {}, {}),
        qvtest::settingItem(SettingItem::Text, "text", 0, 0, 0, "hello", {}),
        qvtest::settingItem(SettingItem::List, "list", 0, 0, 1, {}, {"low", "mid", "high", "top"}),
        qvtest::settingItem(SettingItem::ReadOnlyText, "read only", 0, 0, 2, {}, {"a", "b", "c"}),
    };
    // Icons of different sizes and formats, some missing, so that an answer
    // for one icon or chunk taken for another shows.
    setup.icons[0] = qvtest::patternIcon(16, 16, false, 1);
    setup.icons[1] = qvtest::patternIcon(24, 10, true, 2);
    setup.icons[3] = qvtest::patternIcon(32, 32, false, 4);
    setup.icons[5] = qvtest::patternIcon(12, 20, false, 6);
    setup.icons[6] = qvtest::patternIcon(40, 3, true, 7);
    openTarget();

    const std::vector<Read> list = reads();
    const std::vector<Result> reference = readAll(device(), list);
    for (size_t i = 0; i < list.size(); ++i)
        ASSERT_TRUE(reference[i].has_value()) << list[i].name << " fails against the target itself";

    // The protocol's 30 ms tries; every answer 40 ms late.
    client.times.answer = QUORVEL::ProtocolTimes{}.answer;
    const PicoTime delay = PicoTime::fromRaw(client.times.answer.value() * 4 / 3);
    auto late = hostNs->runInThread([&] { return std::make_unique<qvtest::LateRelay>(device(), delay); });
    ASSERT_TRUE(late && late->ok());

    // Twice over, so that late answers of one pass meet the requests of the next.
    size_t right = 0, failed = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<Result> results = readAll(late->address(), list);
        for (size_t i = 0; i < list.size(); ++i) {
            if (!results[i]) {
                ++failed;
                continue;
            }
            EXPECT_EQ(*results[i], *reference[i])
                << list[i].name << " (pass " << pass + 1 << ") gave the data of another request";
            if (*results[i] == *reference[i]) ++right;
        }
    }
    std::printf("late answers: %zu reads right, %zu failed, %llu answers late, %llu host ports\n", right,
                failed, static_cast<unsigned long long>(late->answers()),
                static_cast<unsigned long long>(late->hostPorts()));
    // Each answer still comes within the next try: a client that takes only its
    // own answers reads (a loaded machine aside) everything.
    EXPECT_GE(right, list.size());
}

} // namespace
