// labels: net root threaded slow
// The status dialog reads its table again every 5 seconds.
#include "DialogTestKit.h"

#include "target/Status.h"

#include "support/TestDevice.h"
#include "support/TestHost.h"

#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/target/TargetTimes.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>

namespace {

TEST(StatusRefresh, TheTimerReadsTheTableAgain) {
    std::string why;
    auto host = qvtest::TestHost::current(&why);
    if (!host) GTEST_SKIP() << "no test namespace: " << why;
    auto device = qvtest::TestDevice::create(*host, "qh0", "fe80::1", "fe80::2", &why);
    ASSERT_TRUE(device) << why;
    QUORVEL::ProtocolTimes times;
    times.answer = PicoTime::fromMilliseconds(250);
    times.discoveryWindow = PicoTime::fromMilliseconds(200);
    qvtest::TestDeviceConfig config = qvtest::TestDevice::standard();
    config.setup.times.wait = PicoTime::fromMilliseconds(50);
    ASSERT_TRUE(device->start(config));

    Status dialog(0, 0, {}, TargetEntry(), static_cast<int32_t>(device->hostIndex()), false, "qh0", nullptr,
                  times);
    auto* label = dialog.findChild<QLabel*>("statusLable");
    ASSERT_TRUE(qvtest::waitLoaded(dialog));
    ASSERT_EQ(label->text().toStdString(), "PLAY PCM 44100Hz 2ch\nVOl : -3.5db\n");
    const size_t readsBefore = device->program(1).requests(62).size();

    // The sink stops and the amplifier turns down; only a refresh can show it.
    auto status = config.programs[0].controls[0];
    status.flags = 1;
    device->program(0).setControl(0, status);
    device->program(1).setControl(0, {2, static_cast<uint16_t>(-1000), 1});
    // Nothing but the dialog's own timer reads the table here (no tick is
    // driven by the test): the new text shows that it fired and read.
    EXPECT_TRUE(qvtest::waitFor([&] { return label->text().toStdString() == "STOP\nVOl : -10db\n"; }, 9000))
        << label->text().toStdString();
    EXPECT_GT(device->program(1).requests(62).size(), readsBefore);
}

// Without a sink the dialog keeps the text it starts with after its ticks:
// there is no table whose emptiness it could report, only that no target
// answered.
TEST(StatusRefresh, WithoutASinkTheTickLeavesNoStatus) {
    std::string why;
    auto host = qvtest::TestHost::current(&why);
    if (!host) GTEST_SKIP() << "no test namespace: " << why;
    auto device = qvtest::TestDevice::create(*host, "qh0", "fe80::1", "fe80::2", &why);
    ASSERT_TRUE(device) << why; // nothing answers on its link

    Status dialog(0, 0, {}, TargetEntry(), static_cast<int32_t>(device->hostIndex()), false, "qh0");
    auto* label = dialog.findChild<QLabel*>("statusLable");
    ASSERT_TRUE(qvtest::waitLoaded(dialog));
    ASSERT_EQ(label->text().toStdString(), "no status\nno target answered");
    // A tick (driven here, as the timer does it) that has run to its end.
    ASSERT_TRUE(dialog.refreshNow());
    ASSERT_TRUE(qvtest::waitLoaded(dialog));
    EXPECT_EQ(label->text().toStdString(), "no status\nno target answered");
    EXPECT_FALSE(dialog.findChild<QPushButton*>("volumeUpButton")->isEnabled());
    EXPECT_FALSE(dialog.findChild<QPushButton*>("volumeDownButton")->isEnabled());
}

} // namespace
