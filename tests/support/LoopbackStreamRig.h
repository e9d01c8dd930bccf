// A target to stream to and the files a driver needs: the emulated target
// with its responder on loopback, and a driver folder whose factory file
// names it (debug log, one target, inter-loopback, a thread mode that starts
// the buffer thread at once).
//
//     qvtest::LoopbackStreamRig rig;
//     ASSERT_TRUE(rig.ready());
//     qvtest::AsioTestHost host([&] { return rig.makeDriver(); });
#pragma once

#include "driver/AsioQuorvelCom.h"
#include "support/DriverFolders.h"
#include "support/LogCapture.h"
#include "support/LoopbackResponder.h"
#include "support/TargetEmulator.h"

#include "quorvel/target/Target.h"

#include <gtest/gtest.h>

#include <memory>

namespace qvtest {

struct LoopbackStreamRig {
    // 44.1/48 kHz x1 .. x128.
    static constexpr uint64_t kRates = (0x6ull << 32) | (0xFFull << 35);

    LoopbackStreamRig() {
        EmulatorConfig config;
        config.pcmMask = 0x02 | 0x800 | kRates;
        target = std::make_unique<TargetEmulator>(config);
        EXPECT_TRUE(target->start());
        responder = startLoopbackResponder(*target);
        EXPECT_NE(responder, nullptr);
        DriverFolders::write(folders.factoryPath(), "Debug=debug\r\nTargetAddress=::1,19642\r\nTargetPO=1\r\n"
                                                    "InterLoopback=enable\r\nThredMode=8193\r\n");
    }
    ~LoopbackStreamRig() {
        if (responder) responder->close();
    }
    bool ready() const { return target && responder; }
    // The driver as a host creates it, with one reference; the log captured from here on.
    IASIO* makeDriver() {
        auto* com = new AsioQuorvelCom(nullptr, folders.driverFolder());
        com->AddRef();
        LogCapture::start(7);
        return com;
    }

    DriverFolders folders;
    std::unique_ptr<TargetEmulator> target;
    std::unique_ptr<QUORVEL::Target> responder;
};

} // namespace qvtest
