// labels: net threaded
// The reset request a driver makes when its stream ends without the host's
// stop, against hosts that end the stream while the driver asks whether they
// take one: from their own thread (the driver's question still unanswered),
// from inside the question, or by releasing the driver there. The driver must
// not call the host after its disposeBuffers returned (the host frees its
// callbacks then; the address sanitizer sees any later read) and must neither
// deadlock nor touch a released object.

#include "driver/AsioQuorvelCom.h"
#include "driver/AsioQuorvelFactory.h"
#include "support/AsioTestHost.h"
#include "support/DriverFolders.h"
#include "support/LogCapture.h"
#include "support/LoopbackResponder.h"
#include "support/LoopbackStreamRig.h"
#include "support/TargetEmulator.h"

#include "platform/threads.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "quorvel/target/Target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::AsioTestHost;
using qvtest::DriverFolders;
using qvtest::LogCapture;

constexpr uint64_t kRates = (0x6ull << 32) | (0xFFull << 35); // 44.1/48 kHz x1 .. x128

// Waits, for a bound only a hang reaches, until done() holds.
template <class F> bool waitFor(F&& done) {
    for (int i = 0; i < 30000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

bool logged(const std::string& text) {
    return LogCapture::all().find(text) != std::string::npos;
}

bool threadAlive(platform::ThreadId id) {
    const std::vector<platform::ThreadId> ids = platform::processThreadIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

using Rig = qvtest::LoopbackStreamRig;

enum class Ending { HostThread, InsideQuestion, ReleasedInsideQuestion };

TEST(ResetRequest, HostEndsTheStreamWhileAskedWhetherItTakesOne) {
    const struct Case {
        const char* name;
        Ending ending;
    } cases[] = {
        {"stop and dispose on the host's own thread", Ending::HostThread},
        {"stop and dispose inside the question", Ending::InsideQuestion},
        {"release inside the question", Ending::ReleasedInsideQuestion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::EmulatorConfig config;
        config.pcmMask = 0x02 | 0x800 | kRates;
        auto target = std::make_unique<qvtest::TargetEmulator>(config);
        ASSERT_TRUE(target->start());
        std::unique_ptr<QUORVEL::Target> responder = qvtest::startLoopbackResponder(*target);
        ASSERT_NE(responder, nullptr);
        DriverFolders folders;
        DriverFolders::write(folders.factoryPath(), "Debug=debug\r\nTargetAddress=::1,19642\r\nTargetPO=1\r\n"
                                                    "InterLoopback=enable\r\nThredMode=8193\r\n");
        auto host = std::make_unique<AsioTestHost>(
            [&] {
                auto* com = new AsioQuorvelCom(nullptr, folders.driverFolder());
                com->AddRef();
                LogCapture::start(7);
                return static_cast<IASIO*>(com);
            },
            AsioTestHost::Reset::AskedSlowly);

        // The host's own thread ends the stream while the driver's question
        // is unanswered; the host answers once that end returned, or once the
        // driver says it waits for the answer.
        std::atomic<bool> ended{false};
        std::thread ender;
        host->setWhileAsked([&] {
            switch (c.ending) {
            case Ending::HostThread:
                ender = std::thread([&] {
                    host->stopStream();
                    ended = true;
                });
                waitFor([&] {
                    return ended.load() || logged("stop waits for the host's answer to the reset request");
                });
                break;
            case Ending::InsideQuestion:
                host->stopStream();
                ended = true;
                break;
            case Ending::ReleasedInsideQuestion:
                host->stopStream();
                host->releaseDriver();
                ended = true;
                break;
            }
        });
        ASSERT_TRUE(host->open()) << host->errorText();
        ASSERT_TRUE(host->startStream(48000));
        ASSERT_TRUE(target->waitAudioPackets(100, 10000));
        target->setSilent(true);
        ASSERT_TRUE(waitFor([&] { return host->askedResetSupport() && ended.load(); }))
            << "the driver never asked\n"
            << LogCapture::all();
        if (ender.joinable()) ender.join();
        // The release joins whatever of the driver still runs.
        host->releaseDriver();
        EXPECT_EQ(host->callsAfterDispose(), 0) << LogCapture::all();
        EXPECT_EQ(host->resetRequests(), 0) << "a reset request for a stream the host had ended";
        host.reset();
        responder->close();
        responder.reset();
        target.reset();
    }
}

// A host that closes on the reset request: stops, disposes and releases the
// driver on its own thread, or inside the request on the driver's thread,
// and then may unload the module at once. Once the module says it can be
// unloaded, nothing of the driver runs any more: while a thread of the
// driver is still to return into it (a release inside the request), it says
// no; after a release on the host's own thread the driver's threads have
// ended by the time Release returns.
TEST(ResetRequest, NothingOfTheDriverRunsOnceTheModuleMayBeUnloaded) {
    const struct Case {
        const char* name;
        AsioTestHost::Reset reset;
        bool insideDriverThread;
    } cases[] = {
        {"released on the host's own thread", AsioTestHost::Reset::Deferred, false},
        {"released inside the reset request", AsioTestHost::Reset::ReleaseInside, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.ready());
        int made = 0;
        // The host closes for good: no driver is made again after the reset.
        AsioTestHost host([&]() -> IASIO* { return made++ == 0 ? rig.makeDriver() : nullptr; }, c.reset);
        std::atomic<int> releases{0};
        std::atomic<HRESULT> unloadAtRelease{E_FAIL};
        std::atomic<bool> resetThreadAtRelease{true};
        host.setAfterRelease([&] {
            if (releases.fetch_add(1) != 0) return;
            unloadAtRelease = asioQuorvelCanUnloadNow();
            resetThreadAtRelease = threadAlive(host.resetThread());
        });
        ASSERT_TRUE(host.open()) << host.errorText();
        ASSERT_TRUE(host.startStream(48000));
        ASSERT_TRUE(rig.target->waitAudioPackets(100, 10000));
        rig.target->setSilent(true);
        ASSERT_TRUE(host.waitReset(30000)) << "the host was never told\n" << LogCapture::all();
        ASSERT_TRUE(host.waitReinit(30000));
        ASSERT_EQ(releases.load(), 1);
        if (c.insideDriverThread) {
            EXPECT_EQ(unloadAtRelease.load(), S_FALSE)
                << "the module may be unloaded while the driver's thread is still to return into it";
        } else {
            EXPECT_EQ(unloadAtRelease.load(), S_OK);
            EXPECT_FALSE(resetThreadAtRelease.load()) << "a thread of the driver outlived its Release";
        }
        // In the end the module may go, and its threads are gone.
        EXPECT_TRUE(
            waitFor([&] { return asioQuorvelCanUnloadNow() == S_OK && !threadAlive(host.resetThread()); }));
    }
}

} // namespace
