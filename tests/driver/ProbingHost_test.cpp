// labels: net threaded slow
// The driver as a host that probes each device first drives it (see
// support/ProbingHost.h): a probe instance released, then a new instance that
// streams, its buffer switches copying one buffer of the type it was told into
// each half, against the emulated target on loopback with the PCM masks, sizes,
// channel counts and target answers (packet sizes, profiles, layouts) of the
// table. Every stream runs and reaches the target; run in the sanitizer tree,
// a write outside the driver's buffers fails it.

#include "driver/AsioQuorvelCom.h"
#include "support/DriverFolders.h"
#include "support/LoopbackResponder.h"
#include "support/ProbingHost.h"
#include "support/TargetEmulator.h"
#include "support/WaitUntil.h"

#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/Target.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using qvtest::DriverFolders;

namespace {

constexpr uint64_t kRates = (0x6ull << 32) | (0xFull << 35); // 44.1/48 kHz x1 .. x8

class ProbingHostStream : public ::testing::Test {
  protected:
    void TearDown() override { dropTarget(); }

    void makeTarget(uint64_t pcmMask, const std::function<void(qvtest::EmulatorConfig&)>& tweak) {
        qvtest::EmulatorConfig config;
        config.pcmMask = pcmMask;
        config.summary = 0x2000000 | (pcmMask & 0xFF00);
        tweak(config);
        target = std::make_unique<qvtest::TargetEmulator>(config);
        ASSERT_TRUE(target->start());
        responder = qvtest::startLoopbackResponder(*target);
        ASSERT_NE(responder, nullptr) << "the responder never announced the sink";
    }
    void dropTarget() {
        if (responder) responder->close();
        responder.reset();
        target.reset();
    }
    void writeSettings(const std::string& extra) {
        DriverFolders::write(folders.factoryPath(), "TargetAddress=::1,19642\r\nTargetPO=1\r\n"
                                                    "InterLoopback=enable\r\nThredMode=8193\r\n" +
                                                        extra);
    }
    // The driver as a host creates it: its COM object, one reference.
    IASIO* makeComDriver() {
        auto* com = new AsioQuorvelCom(nullptr, folders.driverFolder());
        com->AddRef();
        return com;
    }

    DriverFolders folders;
    std::unique_ptr<QUORVEL::Target> responder;
    std::unique_ptr<qvtest::TargetEmulator> target;
};

TEST_F(ProbingHostStream, StreamsAfterTheProbeForEveryMaskSizeAndProfile) {
    using Tweak = std::function<void(qvtest::EmulatorConfig&)>;
    const Tweak plain = [](qvtest::EmulatorConfig&) {};
    // The target's cycle range (10 us units) and profile flags.
    const auto profile = [](uint16_t minCycle, uint16_t maxCycle, uint16_t flags) -> Tweak {
        return [=](qvtest::EmulatorConfig& c) {
            c.minCycle = minCycle;
            c.maxCycle = maxCycle;
            c.profileFlags = flags;
        };
    };
    struct Case {
        const char* name;
        uint64_t pcmMask;
        const char* settings;
        Tweak target;
        int32_t channels;
        int32_t frames;          // the host's request
        int32_t expectFrames;    // after its clamp and rounding
        ASIOSampleType expected; // what getChannelInfo tells it
    };
    constexpr uint64_t k24 = 0x02 | 0x400 | kRates;
    const char* const w24 = "PCMRequest=24\r\n";
    const Case cases[] = {
        {"24 only", k24, w24, plain, 2, 512, 512, ASIOSTInt24LSB},
        {"24+16", k24 | 0x200, w24, plain, 2, 512, 512, ASIOSTInt24LSB},
        {"24+32", k24 | 0x800, w24, plain, 2, 512, 512, ASIOSTInt24LSB},
        {"all", 0x1F | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | kRates, w24, plain, 2, 512,
         512, ASIOSTInt24LSB},
        {"request rounded up", k24, w24, plain, 2, 300, 512, ASIOSTInt24LSB},
        {"request clamped", k24, "PCMRequest=24\r\nASIOBufferSizeMax=1024\r\n", plain, 2, 4096, 1024,
         ASIOSTInt24LSB},
        {"fixed size", k24, "PCMRequest=24\r\nASIOBufferSize=441\r\n", plain, 2, 512, 441, ASIOSTInt24LSB},
        {"preferred 256, request 64", k24, "PCMRequest=24\r\nASIOBufferSizePre=256\r\n", plain, 2, 64, 64,
         ASIOSTInt24LSB},
        {"8 channels", 0x1F | 0x400 | kRates, w24, plain, 8, 512, 512, ASIOSTInt24LSB},
        {"1 channel", 0x01 | 0x400 | kRates, w24, plain, 1, 512, 512, ASIOSTInt24LSB},
        {"16", 0x02 | 0x200 | kRates, "PCMRequest=16\r\n", plain, 2, 512, 512, ASIOSTInt16LSB},
        {"32 cut to 24", k24, "PCMRequest=CovertS32\r\n", plain, 2, 512, 512, ASIOSTInt32LSB},
        // The target's answers that size the packets of 6-byte frames.
        {"MTU measured, small MTU", k24, "PCMRequest=24\r\nThredMode=1\r\n",
         [](qvtest::EmulatorConfig& c) {
             c.minimumMtu = 600;
             c.requestedMtu = 600;
             c.byteLimit = 3000;
         },
         2, 512, 512, ASIOSTInt24LSB},
        {"sink cycle", k24, w24, profile(104, 1000, 0x20), 2, 512, 512, ASIOSTInt24LSB},
        {"fixed-size packets", k24, w24, profile(50, 500, 0x2 | 0x4), 2, 512, 512, ASIOSTInt24LSB},
        {"second profile", k24, "PCMRequest=24\r\nTargetProfileLimitTime=2000\r\nCPULOW=1\r\n",
         profile(100, 1000, 0x1), 2, 512, 512, ASIOSTInt24LSB},
        {"compact layout", k24, w24, [](qvtest::EmulatorConfig& c) { c.synchroCapability = 2; }, 2, 512, 512,
         ASIOSTInt24LSB},
        {"inverted polarity", k24, w24, [](qvtest::EmulatorConfig& c) { c.invertPhase = true; }, 2, 512, 512,
         ASIOSTInt24LSB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeTarget(c.pcmMask, c.target);
        writeSettings(c.settings);
        {
            qvtest::ProbingHost host([&] { return makeComDriver(); });
            ASSERT_TRUE(host.probe()) << host.error();
            EXPECT_EQ(host.probedType(), c.expected);
            ASSERT_TRUE(host.open(48000, c.channels, c.frames)) << host.error();
            EXPECT_EQ(host.openedType(), c.expected);
            EXPECT_EQ(host.bufferFrames(), c.expectFrames);
            const size_t before = target->audioPackets();
            EXPECT_TRUE(qvtest::waitUntil([&] { return host.switches() >= 100; }, "100 buffer switches"));
            EXPECT_TRUE(qvtest::waitUntil([&] { return target->audioPackets() > before + 50; },
                                          "audio packets at the target"));
            host.close();
        }
        dropTarget();
    }
}

} // namespace
