// plain
// A stream through the driver to the emulated target on loopback: late cycles
// of the session worker, underrun (dry-ring silence) blocks, frames the target
// received against frames the host wrote, and the allocations made on the
// buffer thread per buffer switch (a counting allocator), in steady state.
// Goals: no dry-ring blocks, no allocations on the buffer thread (the latter
// makes the exit status 1, as does a stream that does not start). Runs as
// root: it moves into a network namespace of its own first, with lo up.
//
//   driver_stream_bench [seconds (60)] [rate (48000)] [buffer frames (512)]
#include "BenchArgs.h"
#include "CountingAllocator.h"
#include "OwnNamespace.h"
#include "driver/AsioQuorvel.h"
#include "support/DriverFolders.h"
#include "support/LoopbackResponder.h"
#include "support/TargetEmulator.h"

#include "quorvel/target/Target.h"
#include "vorpa/LogSink.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both counters are raised only by countLine, which the log sink calls, possibly from a thread
// other than main, so they are atomic.
std::atomic<uint64_t> gLate{0}, gDry{0};

// A line counts as a late cycle when it holds "over time " but not "profile", so a line that only
// mentions a profile is left out; "not enough mute data" marks one dry-ring block.
void countLine(const char* line) {
    if (std::strstr(line, "over time ") != nullptr && std::strstr(line, "profile") == nullptr) ++gLate;
    if (std::strstr(line, "not enough mute data") != nullptr) ++gDry;
}

// State shared by main and the buffer-switch callbacks: main sets up the buffers and halfBytes
// before the stream starts and reads the counters after it stops.
struct Host {
    std::vector<ASIOBufferInfo> buffers;
    // Bytes of one half of a channel's double buffer at 4 bytes per sample: 512 frames give 2048
    // bytes, i.e. 512 samples.
    uint32_t halfBytes = 0;
    std::atomic<uint64_t> switches{0};
    // Frames written per channel so far; both channels receive the same values.
    std::atomic<uint64_t> frames{0};
    // Allocations of the buffer thread between two switches, once warm.
    uint64_t lastCount = 0;
    // Allocations counted only after the first 200 switches, so start-up work is left out.
    std::atomic<uint64_t> steadyAllocations{0};
    std::atomic<uint64_t> steadySwitches{0};
};
Host gHost;

// lastCount is taken at the end of each call and compared at the start of the next, so the
// allocations summed are those made on this thread between two switches. lastCount is plain, not
// atomic, and only this callback touches it.
void onSwitch(int32_t index, ASIOBool) {
    const uint64_t n = gHost.switches.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = benchalloc::thisThread;
    // At 48000 Hz with 512-frame buffers there are about 94 switches a second, so the 200-switch
    // warm-up lasts about 2.1 s.
    if (n >= 200) {
        gHost.steadyAllocations.fetch_add(now - gHost.lastCount, std::memory_order_relaxed);
        gHost.steadySwitches.fetch_add(1, std::memory_order_relaxed);
    }
    // Fills the half selected by index & 1 with a counting pattern: sample i gets frames + i + 1,
    // so the first buffer holds 1 to 512.
    for (ASIOBufferInfo& b : gHost.buffers) {
        auto* p = static_cast<int32_t*>(b.buffers[index & 1]);
        for (uint32_t i = 0; i < gHost.halfBytes / 4; ++i)
            p[i] = static_cast<int32_t>(gHost.frames + i + 1);
    }
    // Adds one half's worth of samples per channel, e.g. 2048 / 4 = 512.
    gHost.frames.fetch_add(gHost.halfBytes / 4, std::memory_order_relaxed);
    gHost.lastCount = benchalloc::thisThread;
}
// Forwards to onSwitch, because onMessage tells the driver that time info is supported.
ASIOTime* onSwitchTime(ASIOTime* t, int32_t index, ASIOBool d) {
    onSwitch(index, d);
    return t;
}
// Only kAsioSupportsTimeInfo gets 1; every other selector is answered 0.
int32_t onMessage(int32_t selector, int32_t, void*, double*) {
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}
// The sample-rate-change slot is null.
ASIOCallbacks gCallbacks = {onSwitch, nullptr, onMessage, onSwitchTime};

} // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    double rate = 48000;
    int32_t frames = 512;
    const int parsed = benchargs::parse(
        argc, argv,
        "usage: driver_stream_bench [seconds, 1-86400, default 60] [rate in Hz, 8000-768000, default 48000] "
        "[buffer frames, 16-16384, default 512]",
        {{"number of seconds", benchargs::number(seconds, 1, 86400)},
         {"rate", benchargs::number(rate, 8000, 768000)},
         {"buffer size", benchargs::whole(frames, 16, 16384)}});
    // Zero after --help, 2 after a refused argument; -1 goes on.
    if (parsed >= 0) return parsed;
    if (!benchnet::enterOwnNamespace("driver_stream_bench")) return 1;
    benchargs::announce("driver_stream_bench", "one stream of " + benchargs::text(seconds) + " s");
    qvtest::EmulatorConfig config;
    config.pcmMask = 0x02 | 0x800 | (0x6ull << 32) | (0xFFull << 35);
    config.summary = 0x2000800;
    config.keepPayloads = false;
    qvtest::TargetEmulator target(config);
    if (!target.start()) {
        std::fprintf(stderr, "driver_stream_bench: the target emulator did not start on [::1]\n");
        return 1;
    }
    // The device's responder on loopback, announcing the emulated sink.
    const auto responder = qvtest::startLoopbackResponder(target);
    if (!responder) {
        std::fprintf(stderr, "driver_stream_bench: the target's responder did not start on [::1]\n");
        return 1;
    }

    qvtest::DriverFolders folders;
    // The factory file is written before the driver is built on that folder.
    qvtest::DriverFolders::write(folders.factoryPath(),
                                 "Debug=enable\r\nTargetAddress=::1,19642\r\nTargetPO=1\r\n"
                                 "InterLoopback=enable\r\nPCMRequest=32\r\n");
    int status = 0;
    {
        // The driver lives in this block, so it is destroyed before responder->close runs.
        AsioQuorvel driver(folders.driverFolder());
        // Registered before init, so lines logged while the driver starts are counted too.
        LogSink::openWithCallback(LogSink::kFacility, countLine);
        if (driver.init(nullptr) != ASIOTrue) {
            char text[124] = {};
            driver.getErrorMessage(text);
            std::fprintf(stderr, "init failed: %s\n", text);
            return 1;
        }
        driver.setSampleRate(rate);
        // Two output channels, 0 and 1, each a mono int32 buffer pair.
        gHost.buffers.assign(2, ASIOBufferInfo{});
        for (int32_t c = 0; c < 2; ++c)
            gHost.buffers[static_cast<size_t>(c)] = {ASIOFalse, c, {nullptr, nullptr}};
        gHost.halfBytes = static_cast<uint32_t>(frames) * 4;
        if (driver.createBuffers(gHost.buffers.data(), 2, frames, &gCallbacks) != ASE_OK ||
            driver.start() != ASE_OK) {
            std::fprintf(stderr, "stream failed\n");
            return 1;
        }
        // The run length is truncated to whole milliseconds: 60 s gives 60000 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
        driver.stop();
        driver.disposeBuffers();
        // written is read once the buffers are gone; the 200 ms wait then lets the last packets
        // reach the target before it stops.
        const uint64_t written = gHost.frames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        target.stop();
        // Counted as 8 bytes per frame, two channels of 32 bits.
        const size_t received = target.samples().size() / 8;
        std::printf("stream %.0f s, %.0f Hz, 32-bit stereo, %d-frame buffers, ring %zu blocks\n", seconds,
                    rate, frames, driver.session().ringEntries());
        std::printf("buffer switches %llu, host frames written %llu, target frames received %zu "
                    "(incl. leading/trailing silence), audio packets %zu\n",
                    static_cast<unsigned long long>(gHost.switches.load()),
                    static_cast<unsigned long long>(written), received, target.audioPackets());
        std::printf("late cycles (over time) %llu, underrun blocks (dry ring) %llu (goal 0: %s)\n",
                    static_cast<unsigned long long>(gLate.load()),
                    static_cast<unsigned long long>(gDry.load()), benchargs::verdict(gDry.load() == 0));
        // The average is 0 when no switch got past the 200-switch warm-up.
        const uint64_t n = gHost.steadySwitches.load();
        std::printf(
            "allocations on the buffer thread per switch (steady state, %llu switches): %.3f (goal 0: %s)\n",
            static_cast<unsigned long long>(n),
            n != 0 ? static_cast<double>(gHost.steadyAllocations.load()) / static_cast<double>(n) : 0.0,
            benchargs::verdict(gHost.steadyAllocations.load() == 0));
        // Only buffer-thread allocations change the exit status; late and dry counts are printed,
        // not enforced.
        if (gHost.steadyAllocations.load() != 0) status = 1;
    }
    responder->close();
    return status;
}
