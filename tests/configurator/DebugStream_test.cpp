// labels: net threaded
// The debug monitor beside a real stream: the driver, in this process, finds
// the emulated target through its responder on loopback, tests the MTU, runs
// the handshake and plays; every line it logs reaches the monitor through the
// library's log sender, and the monitor's fields show what the lines carry.
// This keeps the markers the monitor looks for in step with the lines the
// driver and the library really write.

// The library's and the driver's headers come before Qt's: LogLine has an
// operation named emit, which Qt defines as a macro.
#include "driver/AsioQuorvel.h"
#include "support/DriverFolders.h"
#include "support/LoopbackResponder.h"
#include "support/TargetEmulator.h"

#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/target/Target.h"

#include "debug/Debug.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void pumpFor(std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool pumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The host side: silence into every half.
uint32_t gBytesPerHalf = 0;
std::vector<ASIOBufferInfo> gBuffers;
void onSwitch(int32_t index, ASIOBool) {
    for (ASIOBufferInfo& b : gBuffers)
        std::memset(b.buffers[index & 1], 0, gBytesPerHalf);
}
ASIOTime* onSwitchTime(ASIOTime* t, int32_t index, ASIOBool direct) {
    onSwitch(index, direct);
    return t;
}
void onRate(ASIOSampleRate) {}
int32_t onMessage(int32_t, int32_t, void*, double*) {
    return 0;
}
ASIOCallbacks gCallbacks = {onSwitch, onRate, onMessage, onSwitchTime};

} // namespace

class DebugStream : public ::testing::Test {
  protected:
    void TearDown() override {
        driver.reset();
        if (responder) responder->close();
        responder.reset();
        target.reset();
    }

    // The emulated target with the device's responder on loopback, which
    // announces the emulator's session port as sink 1.
    void makeTarget() {
        target = std::make_unique<qvtest::TargetEmulator>(qvtest::EmulatorConfig{});
        ASSERT_TRUE(target->start());
        responder = qvtest::startLoopbackResponder(*target);
        ASSERT_NE(responder, nullptr) << "the responder never announced the sink";
    }

    QString field(const char* name) const {
        auto* edit = monitor.findChild<QLineEdit*>(QString::fromLatin1(name));
        return edit ? edit->text() : QStringLiteral("<no field>");
    }
    QString log() const {
        return monitor.findChild<QPlainTextEdit*>(QStringLiteral("debugText"))->toPlainText();
    }

    Debug monitor;
    qvtest::DriverFolders folders;
    std::unique_ptr<QUORVEL::Target> responder;
    std::unique_ptr<qvtest::TargetEmulator> target;
    std::unique_ptr<AsioQuorvel> driver;
};

TEST_F(DebugStream, FieldsShowWhatTheDriverLogs) {
    ASSERT_TRUE(monitor.listening());
    makeTarget();
    // "enable": the driver logs at information level (no debug flood), with the MTU test.
    qvtest::DriverFolders::write(folders.factoryPath(),
                                 "Debug=enable\r\nTargetAddress=::1,19642\r\nTargetPO=1\r\n"
                                 "InterLoopback=enable\r\nThredMode=1\r\n");
    driver = std::make_unique<AsioQuorvel>(folders.driverFolder());
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    pumpFor(std::chrono::milliseconds(50));

    ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    gBuffers.assign(2, ASIOBufferInfo{});
    for (int32_t ch = 0; ch < 2; ++ch)
        gBuffers[ch] = {ASIOFalse, ch, {nullptr, nullptr}};
    ASIOChannelInfo info = {};
    info.channel = 0;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    const uint32_t frames = 256;
    gBytesPerHalf = frames * (info.type == ASIOSTInt16LSB ? 2 : 4);
    ASSERT_EQ(driver->createBuffers(gBuffers.data(), 2, static_cast<int32_t>(frames), &gCallbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    // Playing: the target's feedback brings "info rcv" lines.
    ASSERT_TRUE(pumpUntil([&] { return target->audioPackets() > 200 && !field("infoEdit").isEmpty(); }))
        << log().toStdString();
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    pumpFor(std::chrono::milliseconds(100));

    SCOPED_TRACE(log().toStdString());
    // The MTU test's figures (loopback's MTU, or "nosupport" when a loaded
    // machine lets the probes miss their answer windows).
    for (const char* name : {"ifmtuEdit", "actmtuEdit"}) {
        const QString v = field(name);
        EXPECT_TRUE(v.endsWith(QStringLiteral("byte")) && v.size() > 4) << name << " " << v.toStdString();
    }
    // The emulator's values: stream MTU 1500, target latency 100 x 100 us,
    // hardware latency 20 x 100 us, the first compact multi-stream mode.
    EXPECT_EQ(field("strmtuEdit"), QStringLiteral("1500byte"));
    EXPECT_EQ(field("latencyEdit"), QStringLiteral("10+2msec"));
    EXPECT_EQ(field("msmodeEdit"), QStringLiteral("mode1"));
    // The driver's defaults: a fixed 1 ms cycle without a second one, one packet a cycle.
    EXPECT_EQ(field("modeEdit"), QStringLiteral("Fix"));
    EXPECT_EQ(field("cycleEdit"), QStringLiteral("1000.000000Hz"));
    EXPECT_TRUE(field("psizeEdit").endsWith(QStringLiteral("byte"))) << field("psizeEdit").toStdString();
    EXPECT_EQ(field("packetsEdit"), QStringLiteral("1ppc"));
    const QString feedback = field("infoEdit");
    EXPECT_TRUE(feedback.endsWith(QStringLiteral("usec")) || feedback.endsWith(QStringLiteral(" Hz")))
        << feedback.toStdString();
    EXPECT_FALSE(feedback.startsWith(QLatin1Char('0'))) << feedback.toStdString();
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
