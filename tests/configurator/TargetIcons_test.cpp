// labels: net root
// The target configuration dialog against a target that holds, trickles or
// delays its icons: the dialog is built and usable before any icon arrives,
// shows an icon that comes later, and tells on its status line which icon it
// dropped and why.
#include "DeviceLink.h"
#include "DialogTestKit.h"

#include "target/TargetConfig.h"

#include "support/FakeTarget.h"
#include "support/TestIcons.h"

#include "quorvel/message/ProtocolTimes.h"

#include <gtest/gtest.h>

#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QTextDocument>

#include <atomic>
#include <memory>
#include <string>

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
        QUORVEL::ProtocolTimes::setAnswer(PicoTime::fromMilliseconds(250));
        QUORVEL::ProtocolTimes::setDiscoveryWindow(PicoTime::fromMilliseconds(200));
        knobs.name = "Icon Target";
        knobs.versionText = "1.0";
    }
    void TearDown() override {
        dialog.reset();
        fake.reset();
        QUORVEL::ProtocolTimes::restoreDefaults();
    }
    void startTarget() {
        device->runInThread([&] {
            fake = std::make_unique<fake::FakeTarget>(knobs,
                                                      std::vector<uint32_t>{device->interfaceIndex("qd0")});
        });
        ASSERT_TRUE(fake->ok());
    }
    void open() {
        dialog =
            std::make_unique<TargetConfig>(false, 0, 0, std::vector<uint64_t>{}, TargetEntry(),
                                           static_cast<int32_t>(host->interfaceIndex("qh0")), false, "qh0");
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
    QUORVEL::ProtocolTimes::setAnswer(PicoTime::fromSeconds(3));
    startTarget();
    open();
    EXPECT_EQ(dialog->findChild<QLineEdit*>("versionEdit")->text().toStdString(), "1.0");
    EXPECT_EQ(statusText(), "Complete Get Target Version");
    EXPECT_TRUE(view("logoView")->isHidden());
    EXPECT_TRUE(view("deviceView")->isHidden());
    hold->store(false);
    EXPECT_TRUE(qvtest::waitFor(
        [&] { return !view("logoView")->isHidden() && !view("deviceView")->isHidden(); }, 30000))
        << "the icons the target sent once it let them go";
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
        QUORVEL::ProtocolTimes::setIconFetch(PicoTime::fromMilliseconds(300));
        startTarget();
        open();
        // The whole line; the label shows as much as fits and the rest in its tool tip.
        const std::string expected = std::string("Complete Get Target Version (logo icon dropped: ") + c.why +
                                     ", device icon dropped: " + c.why + ")";
        EXPECT_TRUE(qvtest::waitFor([&] { return wholeStatus() == expected; }, 30000)) << wholeStatus();
        EXPECT_EQ(statusText().rfind("Complete Get Target Version (logo icon dropped: ", 0), 0u) << statusText();
        EXPECT_TRUE(view("logoView")->isHidden());
        EXPECT_TRUE(view("deviceView")->isHidden());
        // Two icons, each the header and at most 65,536 / 256 + 128 pieces.
        EXPECT_LE(fake->count(64), 2 * (1 + 256 + 128));
        dialog.reset();
        fake.reset();
    }
}

} // namespace
