// labels: net root threaded
// The status dialog against devices in their own namespaces: the sink rows,
// the status text of playing and stopped sinks, the volume buttons at both
// ends of the volume's range, failed table reads, what a pass leaves for the
// later ticks (driven here, not waited for), silent peers beside the device
// and a device that stops answering and comes back.
#include "DeviceLink.h"
#include "DialogKeys.h"
#include "DialogTestKit.h"

#include "target/Status.h"
#include "target/StatusWorker.h"

#include "support/FakeTarget.h"
#include "support/TestDevice.h"
#include "support/TestHost.h"

#include "quorvel/find/Control.h"
#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

using qvtest::DeviceProgram;
using qvtest::TestDevice;

constexpr uint64_t kTag = 0x5156544147000001ull;

uint64_t formatWord(uint32_t sampleFormat, uint32_t rate, uint32_t channels, bool direct) {
    QUORVEL::StreamFormat f;
    f.setChannels(channels);
    f.setSampleFormat(sampleFormat);
    f.setRate(rate);
    if (direct) f.setDirectStream();
    return f.value();
}

// A volume as the device holds it: 48 bits, sign-extended.
uint64_t volumeValue(int v) {
    return static_cast<uint64_t>(static_cast<int64_t>(v)) & ((uint64_t{1} << 48) - 1);
}

std::string textOf(const Status& dialog) {
    return dialog.findChild<QLabel*>("statusLable")->text().toStdString();
}

// One tick of the dialog's timer, driven here: handed to the worker once it
// is idle, then waited for until the worker reported it.
bool tick(Status& dialog) {
    return qvtest::waitLoaded(dialog) && qvtest::waitFor([&] { return dialog.refreshNow(); }, 30000) &&
           qvtest::waitLoaded(dialog);
}

// Ticks until done() (true) or most ticks have passed (false).
bool tickUntil(Status& dialog, const std::function<bool()>& done, int most) {
    for (int i = 0; i < most && !done(); ++i)
        if (!tick(dialog)) return false;
    return done();
}

class StatusDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        host = qvtest::TestHost::current(&why);
        if (!host) GTEST_SKIP() << "no test namespace: " << why;
        device = TestDevice::create(*host, "qh0", "fe80::1", "fe80::2", &why);
        ASSERT_TRUE(device) << why;
        config = TestDevice::standard();
        config.setup.times.wait = PicoTime::fromMilliseconds(50);
    }
    void TearDown() override {
        dialog.reset();
        device.reset();
    }
    // The dialog, once its discovery and the first read of its selected row were reported.
    void open(const TargetEntry& target = TargetEntry(), int32_t index = -1) {
        dialog = std::make_unique<Status>(kTag, 0, std::vector<uint64_t>{}, target,
                                          index < 0 ? static_cast<int32_t>(device->hostIndex()) : index,
                                          false, "qh0 (fe80::1)", nullptr, times);
        ASSERT_TRUE(qvtest::waitLoaded(*dialog)) << text();
    }
    std::string text() const { return textOf(*dialog); }
    // A button pressed, and what it handed the worker done.
    void click(const char* name) {
        button(name)->click();
        ASSERT_TRUE(qvtest::waitLoaded(*dialog)) << text();
    }
    QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(name); }
    QComboBox* sinkList() const { return dialog->findChild<QComboBox*>("sinkList"); }
    // Every line of the status text is in view: the label holds it, its
    // frame holds the label and the dialog the frame.
    void expectWholeTextShown() const {
        auto* label = dialog->findChild<QLabel*>("statusLable");
        auto* frame = dialog->findChild<QFrame*>("infoFrame");
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << text();
        EXPECT_TRUE(frame->contentsRect().contains(label->geometry())) << text();
        EXPECT_TRUE(dialog->rect().contains(frame->geometry())) << text();
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()) << "a fixed size";
        EXPECT_EQ(dialog->height(), std::max(128, frame->geometry().bottom() + 8)) << "no larger than needed";
    }
    DeviceProgram& sink() { return device->program(0); }
    DeviceProgram& amp() { return device->program(1); }
    // The last volume set at a program's entry (48 bits), -1 when none was set.
    static int64_t lastSet(DeviceProgram& program, uint16_t id) {
        int64_t value = -1;
        for (const auto& r : program.requests(62))
            if (r.p[0] == (id | 0x8000)) value = static_cast<int64_t>(r.value64() >> 16);
        return value;
    }

    std::unique_ptr<qvtest::TestHost> host;
    std::unique_ptr<TestDevice> device;
    qvtest::TestDeviceConfig config;
    // Longer answer tries than the protocol's 30 ms; discovery answers
    // collected for longer than 30 ms: a loaded machine (a sanitizer build,
    // tests in parallel) must not lose a target.
    QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(250),
                                 .discoveryWindow = PicoTime::fromMilliseconds(200)};
    std::unique_ptr<Status> dialog;
};

TEST_F(StatusDialog, ShowsTheSinkRowTheChainsStatusAndItsIcons) {
    ASSERT_TRUE(device->start(config));
    dialog = std::make_unique<Status>(kTag, 0, std::vector<uint64_t>{}, TargetEntry(),
                                      static_cast<int32_t>(device->hostIndex()), false, "qh0 (fe80::1)",
                                      nullptr, times);
    // Built before any answer is in: the discovery runs on the worker.
    EXPECT_EQ(text(), "searching");
    EXPECT_EQ(sinkList()->count(), 0);
    EXPECT_FALSE(button("volumeUpButton")->isEnabled());
    ASSERT_TRUE(qvtest::waitLoaded(*dialog)) << text();
    ASSERT_EQ(sinkList()->count(), 1);
    EXPECT_EQ(sinkList()->itemText(0).toStdString(), "Quorvel Test:1(Analog Out) fe80::2");
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n");
    expectWholeTextShown();
    EXPECT_EQ(dialog->height(), 128) << "the form's size while the text fits";
    EXPECT_TRUE(button("volumeUpButton")->isEnabled());
    EXPECT_TRUE(button("volumeDownButton")->isEnabled());
    EXPECT_EQ(sink().clientId(), ~uint64_t{0}) << "the status dialog's client id";
    for (const char* name : {"statusView", "outputkView"}) {
        auto* view = dialog->findChild<QGraphicsView*>(name);
        ASSERT_NE(view->scene(), nullptr) << name;
        // The icons arrive from their own thread, after the dialog is built.
        EXPECT_TRUE(qvtest::waitFor([&] { return !view->isHidden(); }, 10000)) << name;
        EXPECT_EQ(view->scene()->items().size(), 1) << name << ": the icon drawn into its scene";
    }
    EXPECT_FALSE(sink().requests(68).empty()) << "the status icon comes from the status address";
    EXPECT_FALSE(sink().requests(66).empty()) << "the output icon from the sink's address";
}

// The volume buttons are enabled at open (the device has a volume), yet
// neither holds the focus nor takes Return: Return and Enter at open set no
// volume, and Escape closes the dialog alone.
TEST_F(StatusDialog, KeysAtOpenSetNoVolume) {
    ASSERT_TRUE(device->start(config));
    QDialog opener;
    opener.show();
    dialog = std::make_unique<Status>(kTag, 0, std::vector<uint64_t>{}, TargetEntry(),
                                      static_cast<int32_t>(device->hostIndex()), false, "qh0 (fe80::1)",
                                      &opener, times);
    ASSERT_TRUE(qvtest::waitLoaded(*dialog));
    ASSERT_TRUE(button("volumeUpButton")->isEnabled());
    qvkeys::expectHarmlessKeysAtOpen(*dialog, &opener, {"volumeUpButton", "volumeDownButton"}, [&] {
        std::string sets;
        for (DeviceProgram* program : {&sink(), &amp()})
            for (const auto& r : program->requests(62))
                if ((r.p[0] & 0x8000) != 0) sets += "set " + std::to_string(r.p[0] & 0x7FFF) + " ";
        return sets;
    });
    dialog.reset();
}

TEST_F(StatusDialog, StatusTextAsTheTableSaysIt) {
    struct Case {
        const char* name;
        uint64_t format;
        uint16_t flags;
        int ampVolume;
        bool noControls;
        const char* text;
    };
    const Case cases[] = {
        {"playing PCM", formatWord(0x100, 44100, 2, false), 3, -350, false,
         "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n"},
        {"stopped", formatWord(0x100, 44100, 2, false), 1, 0, false, "STOP\nVOl : 0db\n"},
        {"direct DSD", formatWord(0x800, 2822400, 2, true), 3, -1200, false,
         "PLAY DSD 2822400Hz 2ch\nQuorvel Direct Stream (QDS)\nVOl : -12db\n"},
        {"PCM at 192 kHz, 8 channels", formatWord(0x200, 192000, 8, false), 3, -5, false,
         "PLAY PCM 192000Hz 8ch\nVOl : -0.05db\n"},
        {"no entries", 0, 0, 0, true, "No Connect Status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TestDeviceConfig cfg = config;
        cfg.programs[0].controls[0] = {1, DeviceProgram::statusValueOf(c.format), c.flags};
        cfg.programs[1].controls[0].value = volumeValue(c.ampVolume);
        if (c.noControls) {
            cfg.programs[0].controls.clear();
            cfg.programs[1].controls.clear();
        }
        ASSERT_TRUE(device->start(cfg));
        open();
        EXPECT_EQ(text(), c.text);
        EXPECT_EQ(button("volumeUpButton")->isEnabled(), !c.noControls);
        dialog.reset();
    }
}

TEST_F(StatusDialog, VolumeButtonsAtBothEndsOfTheRange) {
    struct Case {
        int start;
        const char* button;
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {-30, "volumeUpButton", 0, "VOl : 0db\n"},
        {0, "volumeUpButton", 0, "VOl : 0db\n"},
        {150, "volumeUpButton", 0, "VOl : 0db\n"},
        {0, "volumeDownButton", -50, "VOl : -0.5db\n"},
        {-32750, "volumeDownButton", -32768, "VOl : -327.68db\n"},
        // One step below the lowest volume would wrap to a loud +327.18 dB.
        {-32768, "volumeDownButton", -32768, "VOl : -327.68db\n"},
        {-32768, "volumeUpButton", -32718, "VOl : -327.18db\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + c.button);
        qvtest::TestDeviceConfig cfg = config;
        cfg.programs[0].controls[1].value = 0x77; // the sink's own volume entry
        cfg.programs[1].controls[0].value = volumeValue(c.start);
        ASSERT_TRUE(device->start(cfg));
        open();
        sink().clearRequests();
        amp().clearRequests();
        click(c.button);
        EXPECT_EQ(lastSet(amp(), 1), static_cast<int64_t>(volumeValue(c.expected))) << "the chain's end";
        EXPECT_EQ(lastSet(sink(), 2), 0) << "every other link gets 0 dB";
        EXPECT_EQ(lastSet(sink(), 1), -1) << "the status entry is not written";
        const std::string shown = text();
        EXPECT_EQ(shown.substr(shown.find("VOl")), c.line);
        dialog.reset();
    }
}

TEST_F(StatusDialog, FailedTableReadsLeaveTheButtonsDisabled) {
    struct Case {
        const char* name;
        int32_t ampCount;
        uint16_t ampWrongId;
        const char* text;
    };
    const Case cases[] = {
        // The entries were read; the refresh fails at the amplifier, whose
        // value was never read: no volume is shown, the text says so.
        {"an answer naming another id", -1, 1, "PLAY PCM 44100Hz 2ch\nVolume not read yet\n"},
        // The amplifier's link is refused whole: the sink's entries stay, their
        // values never read (no refresh after a failed read), and there is no
        // chain end: no status is shown, the text says so.
        {"an entry count above 0x7FFF", 0x8000, 0, "Status not read yet\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TestDeviceConfig cfg = config;
        cfg.programs[1].reportedCount = c.ampCount;
        cfg.programs[1].wrongIdFor = c.ampWrongId;
        ASSERT_TRUE(device->start(cfg));
        open();
        EXPECT_EQ(text(), c.text);
        EXPECT_FALSE(button("volumeUpButton")->isEnabled());
        EXPECT_FALSE(button("volumeDownButton")->isEnabled());
        if (c.ampCount > 0x7FFF) {
            for (const auto& r : amp().requests(60))
                EXPECT_EQ(r.p[0], 0) << "no entry of the refused link is asked for";
        }
        dialog.reset();
    }
}

TEST_F(StatusDialog, OneRowPerTargetAndTheChosenTargetSelected) {
    // A second sink on the first device, and a second device on another link.
    config.programs.push_back(config.programs[0]);
    config.programs[2].name = "sink 2";
    config.programs[2].sink.sinkNumber = 2;
    config.programs[2].sink.statusPort = 3;
    config.programs[2].sink.peer = VORPA::IPAddress::loopback(2);
    ASSERT_TRUE(device->start(config));
    std::string why;
    auto second = TestDevice::create(*host, "qh1", "fe80::1", "fe80::3", &why);
    ASSERT_TRUE(second) << why;
    qvtest::TestDeviceConfig other = TestDevice::standard("fe80::3");
    other.setup.targetName = "Other";
    ASSERT_TRUE(second->start(other));

    open(TargetEntry(), 0);
    ASSERT_EQ(sinkList()->count(), 2) << "two sinks of one target give one row";
    EXPECT_EQ(sinkList()->itemText(0).toStdString().rfind("Quorvel Test:", 0), 0u);
    EXPECT_EQ(sinkList()->itemText(1).toStdString(), "Other:1(Analog Out) fe80::3");
    EXPECT_EQ(sinkList()->currentIndex(), 0) << "no target chosen: the first row";
    ASSERT_EQ(dialog->sinks().size(), 2u);
    TargetEntry otherSink;
    otherSink.address = dialog->sinks()[1].address;
    otherSink.sinkNumber = 1;
    dialog.reset();

    second->program(0).clearRequests();
    open(otherSink, 0);
    EXPECT_EQ(sinkList()->currentIndex(), 1) << "the chosen target's row";
    EXPECT_FALSE(second->program(0).requests(58).empty()) << "its table was read";
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n");
}

// The configured sink 2 of a two-sink device makes that device's row, selected.
TEST_F(StatusDialog, TheConfiguredSinkOfATwoSinkDeviceIsSelected) {
    config.programs.push_back(config.programs[0]);
    config.programs[2].name = "sink 2";
    config.programs[2].sink.sinkNumber = 2;
    config.programs[2].sink.statusPort = 3;
    config.programs[2].sink.name = "Digital Out";
    config.programs[2].sink.peer = VORPA::IPAddress::loopback(2);
    ASSERT_TRUE(device->start(config));
    TargetEntry sink2;
    sink2.address = device->address();
    sink2.sinkNumber = 2;
    open(sink2);
    ASSERT_EQ(sinkList()->count(), 1) << "still one row per target";
    EXPECT_EQ(sinkList()->currentText().toStdString(), "Quorvel Test:2(Digital Out) fe80::2");
    ASSERT_EQ(dialog->sinks().size(), 1u);
    EXPECT_FALSE(device->program(2).requests(58).empty()) << "the table of sink 2 was read";
    dialog.reset();
    open();
    ASSERT_EQ(sinkList()->count(), 1);
    EXPECT_EQ(sinkList()->currentText().toStdString().rfind("Quorvel Test:", 0), 0u)
        << "without a configured sink: the device's first sink";
}

// One address on two interfaces is two targets: a row each, told apart by the
// interface, and the configured one selected.
TEST_F(StatusDialog, OneAddressOnTwoInterfacesGivesTwoRows) {
    ASSERT_TRUE(device->start(config));
    std::string why;
    auto twin = TestDevice::create(*host, "qh1", "fe80::1", "fe80::2", &why);
    ASSERT_TRUE(twin) << why;
    qvtest::TestDeviceConfig other = TestDevice::standard();
    other.setup.targetName = "Twin";
    ASSERT_TRUE(twin->start(other));
    TargetEntry chosen;
    chosen.address = twin->address();
    chosen.sinkNumber = 1;
    open(chosen, 0);
    ASSERT_EQ(sinkList()->count(), 2);
    std::vector<std::string> texts = {sinkList()->itemText(0).toStdString(),
                                      sinkList()->itemText(1).toStdString()};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts[0], "Quorvel Test:1(Analog Out) fe80::2%" + std::to_string(device->hostIndex()));
    EXPECT_EQ(texts[1], "Twin:1(Analog Out) fe80::2%" + std::to_string(twin->hostIndex()));
    EXPECT_EQ(sinkList()->currentText().toStdString(), texts[1]) << "the configured interface's row";
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n");
}

// Names and registration texts that look like markup are shown as their characters.
TEST_F(StatusDialog, TextsFromTheTargetAreShownAsPlainText) {
    config.setup.targetName = "<b>Quorvel</b>";
    config.programs[0].sink.name = "<img src=/dev/zero>";
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_EQ(sinkList()->count(), 1);
    EXPECT_EQ(sinkList()->itemText(0).toStdString(), "<b>Quorvel</b>:1(<img src=/dev/zero>) fe80::2");
    EXPECT_NE(
        sinkList()->itemData(0, Qt::ToolTipRole).toString().toStdString().find("&lt;img src=/dev/zero&gt;"),
        std::string::npos);
    EXPECT_EQ(dialog->findChild<QLabel*>("statusLable")->textFormat(), Qt::PlainText);
    dialog->show();
    EXPECT_FALSE(dialog->grab().isNull());
}

// Without a sink the list stays empty and the text "no status", with the
// step at which nothing came below it: no interface, no target, no sink.
TEST_F(StatusDialog, NoTargetLeavesTheDialogAsItStartsAndSaysWhy) {
    open(TargetEntry(), static_cast<int32_t>(device->hostIndex()));
    EXPECT_EQ(sinkList()->count(), 0);
    EXPECT_EQ(text(), "no status\nno target answered");
    EXPECT_FALSE(button("volumeUpButton")->isEnabled());
    expectWholeTextShown();
    dialog.reset();
    open(TargetEntry(), 70000); // an index no 16-bit interface number can name
    EXPECT_EQ(sinkList()->count(), 0);
    EXPECT_EQ(text(), "no status\nthe interface cannot be opened");
    dialog.reset();
    // A device that answers discovery but offers no sink.
    config.programs.clear();
    ASSERT_TRUE(device->start(config));
    open();
    EXPECT_EQ(sinkList()->count(), 0);
    EXPECT_EQ(text(), "no status\nno sink answered (targets found: 1)");
    expectWholeTextShown();
}

// A target announcing thousands of control entries: its table is read up to
// the bound, over as many ticks as that takes, each refresh reads no more than
// the table holds, and the status says the table was cut.
TEST_F(StatusDialog, AHugeControlTableIsCutAndTheStatusSaysSo) {
    for (int i = 0; i < 4998; ++i)
        config.programs[0].controls.push_back({0, 0, 1});
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_TRUE(tickUntil(
        *dialog, [&] { return dialog->view().tableRead; }, 40))
        << text();
    const size_t kept = QUORVEL::Control::kMaxLinkEntries + 1; // the sink's, and the amplifier's one
    ASSERT_EQ(dialog->view().tableSize, kept);
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\nTable cut : " + std::to_string(kept) +
                          " of 5001 entries\n");
    expectWholeTextShown();
    // QV_SHOT_DIR: a picture of the dialog as it says so.
    if (const char* shots = std::getenv("QV_SHOT_DIR")) {
        dialog->show();
        dialog->grab().save(QString::fromUtf8(shots) + "/status-table-cut.png");
    }
    EXPECT_LE(sink().requests(60).size(), size_t{QUORVEL::Control::kMaxLinkEntries} + 1)
        << "the count once and no more kinds than the bound";
    // One tick reads the kept entries again, no more.
    const size_t reads = sink().requests(62).size();
    ASSERT_TRUE(tick(*dialog));
    EXPECT_GT(sink().requests(62).size(), reads);
    EXPECT_LE(sink().requests(62).size(), reads + QUORVEL::Control::kMaxLinkEntries);
}

// A chain of six links of 40 entries each, nearly all of them volume entries:
// the table holds every entry, and a volume change sets every volume entry of
// every link, the chain end's to the new volume and the others to 0 dB.
TEST_F(StatusDialog, AChainOfSixLinksIsReadAndSetWhole) {
    constexpr uint16_t kLinks = 6, kEntries = 40;
    qvtest::TestDeviceConfig cfg = config;
    const qvtest::DeviceProgramConfig link = cfg.programs[1];
    cfg.programs.resize(1);
    // The sink: its status entry, then volume entries.
    cfg.programs[0].controls.resize(kEntries, {2, volumeValue(-100), 1});
    for (uint16_t n = 2; n <= kLinks; ++n) {
        qvtest::DeviceProgramConfig next = link;
        next.name = "link " + std::to_string(n);
        next.sink.statusPort = n;
        next.sink.peer.setHostPort(static_cast<uint16_t>(n - 1)); // behind status entry n - 1
        next.controls.assign(kEntries, {2, volumeValue(n == kLinks ? -350 : -100), 1});
        cfg.programs.push_back(next);
    }
    ASSERT_TRUE(device->start(cfg));
    open();
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n") << "nothing cut";
    EXPECT_EQ(dialog->view().tableSize, size_t{kLinks} * kEntries);
    ASSERT_TRUE(button("volumeUpButton")->isEnabled());
    for (size_t i = 0; i < kLinks; ++i)
        device->program(i).clearRequests();
    click("volumeUpButton");
    ASSERT_TRUE(tickUntil(
        *dialog, [&] { return !dialog->view().volumePending; }, 20))
        << text();
    int unset = 0;
    for (size_t i = 0; i < kLinks; ++i) {
        for (uint16_t id = i == 0 ? 2 : 1; id <= kEntries; ++id) {
            const int64_t expected = static_cast<int64_t>(volumeValue(i + 1 == kLinks ? -300 : 0));
            if (lastSet(device->program(i), id) != expected) ++unset;
        }
    }
    EXPECT_EQ(unset, 0) << "volume entries left unset or set wrong, of " << kLinks * kEntries - 1;
    EXPECT_EQ(lastSet(sink(), 1), -1) << "the status entry is not written";
    EXPECT_EQ(dialog->view().volumeSet, uint64_t{kLinks} * kEntries - 1);
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3db\n");
}

// A chain whose links answer each volume set 25 ms late, with a volume entry
// in nearly every place of the table: one pass of the set stops with the
// table's pass time after the chain end's volume (set first), the status says
// how far it came, and the following ticks set the rest.
TEST_F(StatusDialog, AVolumeSetAnsweredLateGoesOnOverTheTicks) {
    constexpr uint16_t kPerLink = 32;
    qvtest::TestDeviceConfig cfg = config;
    const qvtest::DeviceProgramConfig link = cfg.programs[1];
    cfg.programs.resize(1);
    // The sink's status entry and 31 volume entries; three links of 32
    // volume entries behind it; the chain end's one volume entry.
    cfg.programs[0].controls.resize(kPerLink, {2, 0, 1});
    for (uint16_t n = 2; n <= 5; ++n) {
        qvtest::DeviceProgramConfig next = link;
        next.name = "link " + std::to_string(n);
        next.sink.statusPort = n;
        next.sink.peer.setHostPort(static_cast<uint16_t>(n - 1)); // behind status entry n - 1
        next.controls.assign(n == 5 ? 1 : kPerLink, {2, volumeValue(-350), 1});
        cfg.programs.push_back(next);
    }
    for (qvtest::DeviceProgramConfig& program : cfg.programs)
        program.setLateMs = 25;
    ASSERT_TRUE(device->start(cfg));
    open();
    ASSERT_TRUE(button("volumeDownButton")->isEnabled()) << text();
    const uint64_t volumes = 4 * kPerLink; // 31 + 3 x 32 + 1
    click("volumeDownButton");
    const uint64_t first = dialog->view().volumeSet;
    std::printf("[ figures ] first pass of the volume set: %llu of %llu entries\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(volumes));
    EXPECT_EQ(dialog->view().volumeEntries, volumes);
    EXPECT_TRUE(dialog->view().volumePending) << "one pass does not set every late entry";
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, volumes);
    EXPECT_EQ(lastSet(device->program(4), 1), static_cast<int64_t>(volumeValue(-400)))
        << "the chain end's volume is set first";
    const std::string shown = text();
    EXPECT_NE(shown.find("VOl : -4db\n"), std::string::npos) << shown;
    EXPECT_NE(
        shown.find("Volume set : " + std::to_string(first) + " of " + std::to_string(volumes) + " entries\n"),
        std::string::npos)
        << shown;

    ASSERT_TRUE(tickUntil(
        *dialog, [&] { return !dialog->view().volumePending; }, 200))
        << text();
    EXPECT_EQ(dialog->view().volumeSet, volumes);
    int unset = 0;
    for (size_t i = 0; i < 5; ++i)
        for (uint16_t id = i == 0 ? 2 : 1; id <= (i == 4 ? 1 : kPerLink); ++id)
            if (lastSet(device->program(i), id) != static_cast<int64_t>(volumeValue(i == 4 ? -400 : 0)))
                ++unset;
    EXPECT_EQ(unset, 0) << "volume entries left unset";
    EXPECT_EQ(text().find("Volume set"), std::string::npos) << text();
}

// Closed while a volume set answered late runs: the worker stops at its next
// check between two exchanges, and the destructor waits for it.
TEST_F(StatusDialog, ClosingStopsTheWorkerBetweenTwoExchanges) {
    constexpr size_t kEntries = 32;
    qvtest::TestDeviceConfig cfg = config;
    cfg.programs[0].controls.resize(kEntries, {2, 0, 1});
    for (qvtest::DeviceProgramConfig& program : cfg.programs)
        program.setLateMs = 200;
    ASSERT_TRUE(device->start(cfg));
    // A pass long enough for every set: only the stop ends it early.
    times.controlPass = PicoTime::fromSeconds(30);
    open();
    ASSERT_TRUE(button("volumeDownButton")->isEnabled()) << text();
    const auto sets = [&] {
        size_t n = 0;
        for (size_t i = 0; i < 2; ++i)
            for (const auto& r : device->program(i).requests(62))
                if ((r.p[0] & 0x8000) != 0) ++n;
        return n;
    };
    button("volumeDownButton")->click();
    // Closed once the set is under way.
    ASSERT_TRUE(qvtest::waitFor([&] { return sets() > 0; }, 30000));
    dialog->close();
    dialog.reset();
    EXPECT_LE(sets(), 3u) << "sets sent, of " << kEntries;
}

// A target that sends its icon one pixel a piece gets no icon, and the
// status says which one was dropped and why.
TEST_F(StatusDialog, AnIconSentInTinyPiecesIsDroppedAndTheStatusSaysSo) {
    config.programs[0].iconPiece = 1;
    ASSERT_TRUE(device->start(config));
    open();
    const std::string expected =
        "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\nStatus icon dropped : pieces too small\n"
        "Output icon dropped : pieces too small\n";
    EXPECT_TRUE(qvtest::waitFor([&] { return text() == expected; }, 20000)) << text();
    expectWholeTextShown();
    for (const char* name : {"statusView", "outputkView"})
        EXPECT_TRUE(dialog->findChild<QGraphicsView*>(name)->isHidden()) << name;
    // 50 x 50 pixels of four bytes: the header and at most 10,000 / 256 + 50 pieces.
    EXPECT_LE(sink().requests(66).size(), 1u + 40 + 50);
    EXPECT_LE(sink().requests(68).size(), 1u + 40 + 50);
}

// A target whose status count is far above a device's, or whose status
// entries all come late: the dialog opens with what the first pass read and
// says how far it came; the following ticks read the rest, up to the count
// bound, which the status names when it cuts.
TEST(StatusEntries, AHugeOrLateStatusCountIsReadOverTheTicks) {
    struct Case {
        const char* name;
        uint16_t announced;
        uint32_t lateMs;
        uint64_t read;
        const char* last; // the status note once everything was read
    };
    const Case cases[] = {
        {"65,534 entries announced", 0xFFFE, 0, StatusWorker::kMaxStatusEntries,
         "\nStatus cut : 1024 of 65534 entries\n"},
        {"400 entries, each 25 ms late", 400, 25, 400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::DeviceLink link;
        std::string why;
        const bool made = link.make(&why);
        if (!link.host) GTEST_SKIP() << "no test namespace: " << why;
        ASSERT_TRUE(made) << why;
        QUORVEL::ProtocolTimes times;
        times.answer = PicoTime::fromMilliseconds(100);
        times.discoveryWindow = PicoTime::fromMilliseconds(200);
        // A pass of a second: fewer ticks to drive, and still far from the 10 s
        // the 400 late entries take in all.
        times.findTarget = PicoTime::fromSeconds(1);
        fake::Knobs knobs;
        knobs.name = "Status Target";
        knobs.portCount = 1;
        knobs.sinkPort = [](uint16_t) { return uint16_t{30100}; };
        // Entry 1 is the sink's own status entry; the rest are empty answers.
        knobs.status = {{1, 30001, VORPA::IPAddress::loopback(1), "analog"}};
        knobs.statusCount = c.announced;
        knobs.statusLateMs = c.lateMs;
        std::unique_ptr<fake::FakeTarget> target;
        link.device->runInThread([&] {
            target = std::make_unique<fake::FakeTarget>(
                knobs, std::vector<uint32_t>{link.device->interfaceIndex("qd0")});
        });
        ASSERT_TRUE(target->ok());
        auto dialog = std::make_unique<Status>(kTag, 0, std::vector<uint64_t>{}, TargetEntry(),
                                               static_cast<int32_t>(link.host->interfaceIndex("qh0")), false,
                                               "qh0", nullptr, times);
        ASSERT_TRUE(qvtest::waitLoaded(*dialog));
        ASSERT_EQ(dialog->findChild<QComboBox*>("sinkList")->count(), 1);
        const uint64_t firstPass = dialog->view().statusRead;
        std::printf("%s: %llu entries read at open\n", c.name, static_cast<unsigned long long>(firstPass));
        // The late entries outlast one pass: the status says how far it came.
        if (c.lateMs != 0) {
            EXPECT_FALSE(dialog->view().statusWhole);
            EXPECT_NE(textOf(*dialog).find("\nStatus read : " + std::to_string(firstPass) + " of " +
                                           std::to_string(c.announced) + " entries\n"),
                      std::string::npos)
                << textOf(*dialog);
        }
        EXPECT_TRUE(tickUntil(
            *dialog, [&] { return dialog->view().statusWhole; }, 60))
            << textOf(*dialog);
        EXPECT_EQ(dialog->view().statusRead, c.read);
        const std::string text = textOf(*dialog);
        if (c.last != nullptr)
            EXPECT_NE(text.find(c.last), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("Status read"), std::string::npos) << text;
        const int asked = target->count(56);
        dialog.reset();
        target.reset();
        EXPECT_LE(asked, 3 * (1 + static_cast<int>(StatusWorker::kMaxStatusEntries)))
            << "no more entries asked for than the bound";
    }
}

// A peer that answers discovery and then nothing, with an address below or
// above the device's, on another link of the same host: the device is listed
// and read as if the peer were not there.
TEST(StatusSilentPeer, ThePeerCostsItsOwnRowOnly) {
    struct Case {
        const char* name;
        const char* peerAddress;
    };
    const Case cases[] = {{"below the device", "fe80::3"}, {"above the device", "fe80::9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto host = qvtest::TestHost::current(&why);
        if (!host) GTEST_SKIP() << "no test namespace: " << why;
        auto device = TestDevice::create(*host, "qh0", "fe80::1", "fe80::5", &why);
        ASSERT_TRUE(device) << why;
        auto peerHost = qvtest::TestHost::create(&why);
        ASSERT_TRUE(peerHost) << why;
        ASSERT_TRUE(qvtest::TestHost::link(*host, "qh1", *peerHost, "qp0"));
        ASSERT_TRUE(host->addAddress("qh1", "fe80::a/64"));
        ASSERT_TRUE(peerHost->addAddress("qp0", std::string(c.peerAddress) + "/64"));
        QUORVEL::ProtocolTimes times;
        times.discoveryWindow = PicoTime::fromMilliseconds(200);
        qvtest::TestDeviceConfig config = TestDevice::standard("fe80::5");
        config.setup.times.wait = PicoTime::fromMilliseconds(50);
        ASSERT_TRUE(device->start(config));
        fake::Knobs knobs;
        knobs.name = "Silent";
        knobs.discoveryOnly = true;
        std::unique_ptr<fake::FakeTarget> peer;
        peerHost->runInThread([&] {
            peer = std::make_unique<fake::FakeTarget>(knobs,
                                                      std::vector<uint32_t>{peerHost->interfaceIndex("qp0")});
        });
        ASSERT_TRUE(peer->ok());

        // Interface 0: every interface, the peer's link and the device's.
        auto dialog = std::make_unique<Status>(kTag, 0, std::vector<uint64_t>{}, TargetEntry(), 0, false,
                                               "all", nullptr, times);
        ASSERT_TRUE(qvtest::waitLoaded(*dialog));
        EXPECT_GT(peer->count(0), 0) << "the peer answered discovery";
        auto* list = dialog->findChild<QComboBox*>("sinkList");
        ASSERT_EQ(list->count(), 1) << textOf(*dialog);
        EXPECT_EQ(list->itemText(0).toStdString(), "Quorvel Test:1(Analog Out) fe80::5");
        const std::string text = textOf(*dialog);
        EXPECT_EQ(text.rfind("PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n", 0), 0u) << text;
        EXPECT_TRUE(dialog->findChild<QPushButton*>("volumeUpButton")->isEnabled());
        dialog.reset();
        peer.reset();
        device.reset();
    }
}

// The device stops under the open dialog: the next tick says it no longer
// answers (the values it last gave stay, the volume buttons go off); once it
// is back (its endpoints on new ports) a tick says so and reads it again.
TEST_F(StatusDialog, ATargetThatStopsAndComesBackIsSaidTo) {
    ASSERT_TRUE(device->start(config));
    open();
    ASSERT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n");
    device->stop();
    ASSERT_TRUE(tick(*dialog));
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\nTarget not answering\n");
    EXPECT_FALSE(button("volumeUpButton")->isEnabled());
    EXPECT_FALSE(button("volumeDownButton")->isEnabled());
    ASSERT_TRUE(tick(*dialog));
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\nTarget not answering\n") << "still away";

    qvtest::TestDeviceConfig back = config;
    back.programs[1].controls[0].value = volumeValue(-600);
    ASSERT_TRUE(device->start(back));
    ASSERT_TRUE(tick(*dialog));
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -6db\nTarget answers again\n");
    EXPECT_TRUE(button("volumeUpButton")->isEnabled());
    ASSERT_TRUE(tick(*dialog));
    EXPECT_EQ(text(), "PLAY PCM 44100Hz 2ch\nVOl : -6db\n");
}

} // namespace

namespace {

// Eight devices, one a link each; the main dialog chose the sixth: the
// dialog lists them all but sends the control client's requests (58, 60,
// 62) to the chosen one only.
TEST(StatusChosenTarget, OnlyTheChosenOfEightDevicesIsAsked) {
    std::string why;
    auto host = qvtest::TestHost::current(&why);
    if (!host) GTEST_SKIP() << "no test namespace: " << why;
    QUORVEL::ProtocolTimes times;
    times.answer = PicoTime::fromMilliseconds(250);
    times.discoveryWindow = PicoTime::fromMilliseconds(200);
    std::vector<std::unique_ptr<TestDevice>> devices;
    for (int i = 0; i < 8; ++i) {
        const std::string address = "fe80::" + std::to_string(i + 2);
        devices.push_back(TestDevice::create(*host, "qh" + std::to_string(i), "fe80::1", address, &why));
        ASSERT_TRUE(devices.back()) << why;
        qvtest::TestDeviceConfig c = TestDevice::standard(address);
        c.setup.targetName = "Dev" + std::to_string(i + 1);
        c.setup.times.wait = PicoTime::fromMilliseconds(50);
        ASSERT_TRUE(devices.back()->start(c));
    }
    TargetEntry chosen;
    chosen.address = devices[5]->address();
    chosen.sinkNumber = 1;
    auto dialog =
        std::make_unique<Status>(kTag, 0, std::vector<uint64_t>{}, chosen, 0, false, "all", nullptr, times);
    ASSERT_TRUE(qvtest::eventsUntil([&] { return !dialog->isLoading(); }, "the discovery and the read"));
    auto* list = dialog->findChild<QComboBox*>("sinkList");
    EXPECT_EQ(list->count(), 8);
    EXPECT_EQ(list->currentText().toStdString().rfind("Dev6:1", 0), 0u) << list->currentText().toStdString();
    EXPECT_EQ(textOf(*dialog), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n");
    ASSERT_TRUE(tick(*dialog));
    for (size_t i = 0; i < devices.size(); ++i) {
        size_t asked = 0;
        for (size_t p = 0; p < devices[i]->programCount(); ++p)
            for (uint16_t code : {uint16_t{58}, uint16_t{60}, uint16_t{62}})
                asked += devices[i]->program(p).requests(code).size();
        if (i == 5)
            EXPECT_GT(asked, 0u) << "the chosen device was read";
        else
            EXPECT_EQ(asked, 0u) << "Dev" << i + 1 << " was asked";
    }
    dialog.reset();
    devices.clear();
}

} // namespace

// A chain end with 400 control entries, every control answer 25 ms late, its
// volume entry the last: the read goes on by itself between the ticks, no
// volume is shown before its value is read (never the 0 dB of an entry not
// yet read), the buttons come on with it, and one request that goes
// unanswered through all its tries while the device answers everything else
// is no "Target not answering".
TEST_F(StatusDialog, ASlowControlTableShowsOnlyWhatItRead) {
    config.programs[1].controls.assign(399, {0, 0, 1});
    config.programs[1].controls.push_back({2, volumeValue(-350), 1});
    for (qvtest::DeviceProgramConfig& program : config.programs)
        program.controlLateMs = 25;
    ASSERT_TRUE(device->start(config));
    open();
    std::vector<std::string> seen;
    ASSERT_TRUE(qvtest::eventsUntil(
        [&] {
            const std::string now = text();
            if (seen.empty() || seen.back() != now) seen.push_back(now);
            return dialog->view().volumeFound;
        },
        "the chain end's volume read"));
    for (const std::string& shown : seen) {
        EXPECT_EQ(shown.find("VOl : 0db"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Target not answering"), std::string::npos) << shown;
    }
    EXPECT_NE(text().find("VOl : -3.5db\n"), std::string::npos) << text();
    EXPECT_TRUE(button("volumeUpButton")->isEnabled());
    EXPECT_TRUE(button("volumeDownButton")->isEnabled());

    // The amplifier misses one request whole, and answers on.
    amp().ignoreControlRequests(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tick(*dialog));
        EXPECT_EQ(text().find("Target not answering"), std::string::npos) << text();
    }
    click("volumeDownButton");
    EXPECT_EQ(lastSet(amp(), 400), static_cast<int64_t>(volumeValue(-400)));
}
