// labels: net threaded
// A host that ends the stream from inside its buffer switch, on the driver's
// buffer thread: it stops and disposes of the stream, releases the driver, or
// both. When the host's call returns the buffer thread is still inside the
// driver's switch: it must touch nothing that was freed (the address
// sanitizer sees any read), call the host no more, end, and leave nothing
// behind (the leak sanitizer). The module must say it cannot be unloaded
// while that thread still has to return into it.

#include "driver/AsioQuorvelFactory.h"
#include "support/AsioTestHost.h"
#include "support/LogCapture.h"
#include "support/LoopbackStreamRig.h"
#include "support/WaitUntil.h"

#include "platform/threads.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

using qvtest::AsioTestHost;
using qvtest::LogCapture;

bool threadAlive(platform::ThreadId id) {
    const std::vector<platform::ThreadId> ids = platform::processThreadIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The switch the host ends the stream in: well after the stream began.
constexpr uint64_t kEndingSwitch = 20;

TEST(HostEndsInSwitch, NothingOfTheDriverRunsOnAfterwards) {
    const struct Case {
        const char* name;
        bool stopInside;    // stop and disposeBuffers inside the switch
        bool releaseInside; // Release inside the switch (else on the host's thread afterwards)
    } cases[] = {
        {"release inside the switch", false, true},
        {"stop and dispose inside the switch, release afterwards", true, false},
        {"stop, dispose and release inside the switch", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::LoopbackStreamRig rig;
        ASSERT_TRUE(rig.ready());
        AsioTestHost host([&] { return rig.makeDriver(); });
        std::atomic<bool> ended{false};
        std::atomic<platform::ThreadId> bufferThread{0};
        std::atomic<uint64_t> switchesAtEnd{0};
        std::atomic<HRESULT> unloadAtRelease{E_FAIL};
        host.setAfterRelease([&] { unloadAtRelease = asioQuorvelCanUnloadNow(); });
        host.setInSwitch(kEndingSwitch, [&] {
            bufferThread = platform::currentThreadId();
            if (c.stopInside) host.stopStream();
            if (c.releaseInside) host.releaseDriver();
            switchesAtEnd = host.switches();
            ended = true;
        });
        ASSERT_TRUE(host.open()) << host.errorText();
        ASSERT_TRUE(host.startStream(48000));
        ASSERT_TRUE(qvtest::waitUntil([&] { return ended.load(); }, "the host's end inside its switch"))
            << LogCapture::all();
        if (c.releaseInside) {
            EXPECT_EQ(unloadAtRelease.load(), S_FALSE)
                << "the module may be unloaded while the buffer thread is still to return into it";
        } else {
            // The buffer thread ends on its own once the switch returned;
            // the release on the host's thread joins whatever still runs.
            host.releaseDriver();
            EXPECT_EQ(unloadAtRelease.load(), S_OK);
            EXPECT_FALSE(threadAlive(bufferThread.load())) << "the buffer thread outlived the release";
        }
        EXPECT_TRUE(qvtest::waitUntil([&] { return asioQuorvelCanUnloadNow() == S_OK; },
                                      "the module to be free to unload"))
            << LogCapture::all();
        EXPECT_TRUE(
            qvtest::waitUntil([&] { return !threadAlive(bufferThread.load()); }, "the buffer thread to end"));
        EXPECT_EQ(host.callsAfterDispose(), 0) << LogCapture::all();
        EXPECT_EQ(host.switches(), switchesAtEnd.load()) << "a buffer switch after the host ended the stream";
    }
}

} // namespace
