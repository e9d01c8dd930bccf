// labels: net root threaded
// The target configuration dialog against a target that holds, trickles or
// delays its icons: the dialog is built and usable before any icon arrives,
// shows an icon that comes later, and tells on its status line which icon it
// dropped and why. Against a target that answers every setting request late,
// the dialog is shown at once and reads its target on a thread of its own,
// says the read was cut at its bound, neither writes nor finishes an item it
// did not read, and stops the read when it is closed.
#include "DeviceLink.h"
#include "DialogTestKit.h"

#include "target/SettingRow.h"
#include "target/TargetConfig.h"

#include "support/FakeTarget.h"
#include "support/TestIcons.h"
#include "support/WaitUntil.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextDocument>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class TargetIcons : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        const bool made = link.make(&why);
        if (!link.host) GTEST_SKIP() << "no test namespace: " << why;
        ASSERT_TRUE(made) << why;
        host = link.host.get();
        device = link.device.get();
        knobs.name = "Icon Target";
        knobs.versionText = "1.0";
    }
    void TearDown() override {
        dialog.reset();
        fake.reset();
    }
    void startTarget() {
        device->runInThread([&] {
            fake = std::make_unique<fake::FakeTarget>(knobs,
                                                      std::vector<uint32_t>{device->interfaceIndex("qd0")});
        });
        ASSERT_TRUE(fake->ok());
    }
    void open() {
        dialog = std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, TargetEntry(),
                                                static_cast<int32_t>(host->interfaceIndex("qh0")), false,
                                                "qh0", nullptr, WorkerTimes{}, times);
        EXPECT_TRUE(
            qvtest::eventsUntil([&] { return !dialog->isLoading(); }, "the end of the dialog's read"));
    }
    // The target's setting requests once a mark sent now, over the same link,
    // has reached it: what was sent before this call has been seen, so a
    // count taken here is final for a read that has ended.
    size_t settledSettingRequests() {
        constexpr uint16_t kMark = 0x7FF0; // a code the target counts and does not answer
        const int marks = fake->count(kMark);
        const bool sent = host->runInThread([&] {
            VORPA::UDPV6 s;
            VORPA::IPAddress from = VORPA::IPAddress::loopback(0);
            from.parseV6("::");
            if (!s.open() || !s.bind(from)) return false;
            VORPA::IPAddress to = VORPA::IPAddress::loopback(19642);
            to.parseV6("fe80::2");
            to.setScope(host->interfaceIndex("qh0"));
            QUORVEL::MessageHeader mark;
            mark.command = kMark;
            mark.length = 16;
            return s.Socket::sendTo(VORPA::BufferCS_const(&mark, sizeof mark), to, true);
        });
        EXPECT_TRUE(sent);
        EXPECT_TRUE(qvtest::waitUntil([&] { return fake->count(kMark) > marks; }, "the mark at the target"));
        return fake->settingValueRequests().size();
    }
    QGraphicsView* view(const char* name) const { return dialog->findChild<QGraphicsView*>(name); }
    std::string statusText() const { return dialog->findChild<QLabel*>("statuslabel")->text().toStdString(); }
    // The status line's whole text: its tool tip when the text was elided.
    std::string wholeStatus() const {
        auto* label = dialog->findChild<QLabel*>("statuslabel");
        if (label->toolTip().isEmpty()) return label->text().toStdString();
        QTextDocument tip;
        tip.setHtml(label->toolTip());
        return tip.toPlainText().toStdString();
    }

    qvtest::DeviceLink link;
    qvtest::TestHost* host = nullptr;
    qvtest::TestHost* device = nullptr;
    fake::Knobs knobs;
    // The dialog's answer times: longer tries and discovery answers collected
    // for longer than the protocol's 30 ms, for a loaded machine.
    QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(250),
                                 .discoveryWindow = PicoTime::fromMilliseconds(200)};
    std::unique_ptr<fake::FakeTarget> fake;
    std::unique_ptr<TargetConfig> dialog;
};

// While the target holds its icons the dialog is built, its target read and
// its icon views hidden; the icons it sends later are shown.
TEST_F(TargetIcons, TheDialogIsBuiltBeforeItsIconsArrive) {
    auto hold = std::make_shared<std::atomic<bool>>(true);
    knobs.holdIcons = hold;
    knobs.icons[2] = qvtest::testIcon(90, 90, qvtest::IconShape::Disc, 40, 120, 220);
    knobs.icons[6] = qvtest::testIcon(90, 90, qvtest::IconShape::Box, 90, 90, 90);
    // Long answer tries: a dialog that waited for the held icons would wait
    // for all of them before it is built.
    times.answer = PicoTime::fromSeconds(3);
    startTarget();
    open();
    EXPECT_EQ(dialog->findChild<QLineEdit*>("versionEdit")->text().toStdString(), "1.0");
    EXPECT_EQ(statusText(), "Complete Get Target Version");
    EXPECT_TRUE(view("logoView")->isHidden());
    EXPECT_TRUE(view("deviceView")->isHidden());
    hold->store(false);
    EXPECT_TRUE(
        qvtest::eventsUntil([&] { return !view("logoView")->isHidden() && !view("deviceView")->isHidden(); },
                            "the icons the target sent once it let them go"));
    EXPECT_EQ(statusText(), "Complete Get Target Version");
}

// A target that sends its icons in pieces of one pixel, or each piece late,
// gets no icons; the status line says which were dropped and why.
TEST_F(TargetIcons, TrickledOrLateIconsAreDroppedAndTheStatusLineSaysSo) {
    struct Case {
        const char* name;
        uint32_t piece;
        uint32_t lateMs;
        const char* why;
    };
    const Case cases[] = {
        {"one pixel a piece", 1, 0, "pieces too small"},
        {"each piece 30 ms late", 0, 30, "too slow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        knobs.icons[2] = qvtest::testIcon(128, 128, qvtest::IconShape::Disc, 40, 120, 220);
        knobs.icons[6] = qvtest::testIcon(128, 128, qvtest::IconShape::Box, 90, 90, 90);
        knobs.iconPiece = c.piece;
        knobs.iconLateMs = c.lateMs;
        // 128 x 128 four-byte pixels take 64 pieces of two rows: 2 s at 30 ms each.
        times.iconFetch = PicoTime::fromMilliseconds(300);
        startTarget();
        open();
        // The whole line; the label shows as much as fits and the rest in its tool tip.
        const std::string expected = std::string("Complete Get Target Version (logo icon dropped: ") + c.why +
                                     ", device icon dropped: " + c.why + ")";
        EXPECT_TRUE(
            qvtest::eventsUntil([&] { return wholeStatus() == expected; }, "the status line: " + expected))
            << wholeStatus();
        EXPECT_EQ(statusText().rfind("Complete Get Target Version (logo icon dropped: ", 0), 0u)
            << statusText();
        EXPECT_TRUE(view("logoView")->isHidden());
        EXPECT_TRUE(view("deviceView")->isHidden());
        // Two icons, each the header and at most 65,536 / 256 + 128 pieces.
        EXPECT_LE(fake->count(64), 2 * (1 + 256 + 128));
        dialog.reset();
        fake.reset();
    }
}

// 256 setting items, each request answered 25 ms late (inside its try): read
// whole, the target takes 512 exchanges, about 13 s. The dialog is shown at
// once with "save" and "default" off while its worker reads; the read stops
// at its whole bound (shortened here), the status line says it was cut, and
// what "save" and "default" send stays within the items that were read.
TEST_F(TargetIcons, LateSettingAnswersEndAtTheReadsDeadline) {
    knobs.settingItems = 256;
    knobs.settingLateMs = 25;
    times.settingsFetch = PicoTime::fromSeconds(2);
    // Discovery's own share as the program has it (30 ms a pass), with room
    // for a loaded machine.
    times.discoveryWindow = PicoTime::fromMilliseconds(50);
    startTarget();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const auto openReading = [&] {
        const auto started = std::chrono::steady_clock::now();
        dialog = std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, TargetEntry(),
                                                static_cast<int32_t>(host->interfaceIndex("qh0")), false,
                                                "qh0", nullptr, WorkerTimes{}, times);
        const auto opened = std::chrono::steady_clock::now() - started;
        // Built before its discovery and its read: the rows come later, from the workers.
        EXPECT_EQ(statusText(), "Find Targets");
        EXPECT_TRUE(qvtest::eventsUntil([&] { return !dialog->discovering(); }, "the dialog's discovery"));
        const size_t askedWhenBuilt = fake->settingValueRequests().size();
        EXPECT_TRUE(dialog->rows().empty());
        EXPECT_TRUE(dialog->isLoading());
        EXPECT_EQ(statusText(), "Reading target settings");
        EXPECT_FALSE(dialog->findChild<QPushButton*>("saveButton")->isEnabled());
        EXPECT_FALSE(dialog->findChild<QPushButton*>("defaultButton")->isEnabled());
        const auto read = std::chrono::steady_clock::now();
        EXPECT_TRUE(
            qvtest::eventsUntil([&] { return !dialog->isLoading(); }, "the end of the dialog's read"));
        EXPECT_LT(askedWhenBuilt, fake->settingValueRequests().size()) << "the read went on after the build";
        std::printf("[ figures ] dialog built in %lld ms, its rows %lld ms later, %zu of 256 items read\n",
                    static_cast<long long>(ms(opened)),
                    static_cast<long long>(ms(std::chrono::steady_clock::now() - read)),
                    dialog->rows().size());
    };
    openReading();
    const size_t rows = dialog->rows().size();
    ASSERT_GT(rows, 0u) << statusText();
    EXPECT_LT(rows, 256u);
    EXPECT_EQ(statusText(),
              "Complete Get Target Version (setting read cut : " + std::to_string(rows) + " items read)");
    const auto highestAsked = [&](size_t from) {
        uint16_t highest = 0;
        const auto asked = fake->settingValueRequests();
        for (size_t i = from; i < asked.size(); ++i)
            highest = std::max(highest, asked[i].first);
        return highest;
    };
    EXPECT_EQ(highestAsked(0), rows) << "no item past the rows was asked for";

    // "save" writes the last row read and finishes: nothing else is written.
    auto* last = static_cast<QSpinBox*>(dialog->rows().back().editor);
    ASSERT_NE(last, nullptr);
    last->setValue(999);
    size_t from = fake->settingValueRequests().size();
    dialog->findChild<QPushButton*>("saveButton")->click();
    // The write and the finish, each answered 25 ms late, run behind the
    // window: the click returns before the second has even been sent.
    EXPECT_LT(fake->settingValueRequests().size(), from + 2) << "the save ran on the window's thread";
    EXPECT_TRUE(dialog->isSaving());
    EXPECT_FALSE(dialog->findChild<QPushButton*>("saveButton")->isEnabled()) << "one save at a time";
    EXPECT_TRUE(qvtest::eventsUntil([&] { return !dialog->isSaving(); }, "the save's writes"));
    const auto saved = fake->settingValueRequests();
    using Requests = std::vector<std::pair<uint16_t, uint16_t>>;
    const Requests sent(saved.begin() + static_cast<ptrdiff_t>(from), saved.end());
    const Requests expected = {{static_cast<uint16_t>(rows), 1}, {0, 1}};
    EXPECT_EQ(sent, expected) << "one write, then the finish";
    dialog.reset();

    // "default" asks for the device values of the items it reads, within the
    // same bound; "save" then finishes, and writes no item.
    openReading();
    from = fake->settingValueRequests().size();
    QMetaObject::invokeMethod(dialog.get(), "on_defaultButton_clicked");
    EXPECT_TRUE(dialog->isLoading());
    EXPECT_FALSE(dialog->findChild<QPushButton*>("saveButton")->isEnabled());
    EXPECT_TRUE(qvtest::eventsUntil([&] { return !dialog->isLoading(); }, "the end of the dialog's read"));
    const size_t defaultRows = dialog->rows().size();
    EXPECT_GT(defaultRows, 0u);
    EXPECT_LT(defaultRows, 256u);
    EXPECT_EQ(statusText(), "Complete Get Target Version (setting read cut : " + std::to_string(defaultRows) +
                                " items read)");
    EXPECT_EQ(highestAsked(from), defaultRows) << "no item past the rows was set to its device value";
    from = fake->settingValueRequests().size();
    dialog->findChild<QPushButton*>("saveButton")->click();
    EXPECT_TRUE(qvtest::eventsUntil([&] { return !dialog->isSaving(); }, "the save's writes"));
    const auto finished = fake->settingValueRequests();
    for (size_t i = from; i < finished.size(); ++i)
        EXPECT_EQ(finished[i].first, 0) << "only the finish, no write";
    EXPECT_EQ(finished.size(), from + 1);
}

// A healthy device with many items on a link of a few milliseconds round
// trip: 256 items, each answer 3 ms late, take about 1.5 s to read. The read
// runs off the window's thread with a whole bound far above that: every item
// is read, nothing is cut.
TEST_F(TargetIcons, ManyItemsOnASlowLinkAreReadWhole) {
    knobs.settingItems = 256;
    knobs.settingLateMs = 3;
    startTarget();
    open();
    EXPECT_EQ(dialog->rows().size(), 256u) << statusText();
    EXPECT_EQ(statusText(), "Complete Get Target Version");
}

// Closing the dialog while its worker reads a slow target stops the read at
// the next exchange: destroying the dialog then ends with it, and the target
// is asked nothing more. A read that went on would ask for the rest of the
// 256 items, or for as many as its bound of seconds allows.
TEST_F(TargetIcons, ClosingTheDialogMidReadStopsTheRead) {
    knobs.settingItems = 256;
    knobs.settingLateMs = 25;
    startTarget();
    dialog = std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, TargetEntry(),
                                            static_cast<int32_t>(host->interfaceIndex("qh0")), false, "qh0",
                                            nullptr, WorkerTimes{}, times);
    dialog->show();
    ASSERT_TRUE(dialog->isLoading());
    // Into the items.
    ASSERT_TRUE(qvtest::eventsUntil([&] { return fake->settingValueRequests().size() >= 4; },
                                    "the fourth setting request at the target"));
    dialog->close();
    const size_t askedAtClose = fake->settingValueRequests().size();
    EXPECT_FALSE(dialog->isLoading());
    const auto started = std::chrono::steady_clock::now();
    dialog.reset();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("[ figures ] dialog destroyed %lld ms after its close mid-read\n",
                static_cast<long long>(took));
    // The exchange under way when the dialog closed, and at most one that
    // was starting as it did.
    EXPECT_LE(settledSettingRequests(), askedAtClose + 2)
        << "the read ends within an exchange, not at its bound, and nothing more is asked";
}

} // namespace
