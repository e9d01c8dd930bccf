// The demo's playback target: the emulated sink with the formats asked for and
// the device's responder in front of it, on loopback alone or on one
// interface; it writes what it received when the host disconnects (or after
// --seconds). On an interface it refuses to run in the machine's own network
// namespace.
//
//   demo_target [--pcm-mask HEX] [--dsd-mask HEX] (--loopback | --interface INDEX)
//               [--seconds S] [--wav FILE] [--raw FILE] [--samples FILE] [--ready FILE]
//               [--count-only] [--raw-device DEV --raw-mac MAC] [--stop-after S]
//               [--sink-port PORT]
//
// --samples writes the raw sample bytes (any format) for the demo's check;
// --ready creates FILE once the sink and the responder answer; --count-only
// keeps no samples (a long soak), only the stream's figures; --raw-device
// offers raw Ethernet frames (mode 4) as well, read from that interface, whose
// address --raw-mac gives (the play answer names it); --stop-after stops it
// once S seconds of the stream arrived (its frames counted), wherever the
// host is, as a device switched off mid-stream; --sink-port gives the sink's
// session port (1024 to 65535; default any free one), so that a target address
// saved with it names the same sink when the target starts again.
#include "platform/threads.h"
#include "support/CpuSet.h"
#include "support/MacText.h"
#include "support/TargetEmulator.h"
#include "support/TestHost.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/target/Target.h"
#include "quorvel/target/TargetSetup.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) {
    gStop = true;
}

constexpr uint16_t kPortRegistration = 0x8002;
constexpr uint16_t kRegistrationPort = 19638;

// The sink program's local registration with the responder (sink 1).
void registerSink(VORPA::UDPV6& socket, uint16_t port) {
    const std::string name = "demo sink";
    std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(name.size())), 0);
    QUORVEL::MessageHeader h;
    h.set(kPortRegistration, 0, 1, 0, port, 1);
    h.length = QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(name.size()));
    std::memcpy(m.data(), &h, 16);
    std::memcpy(m.data() + 16, name.data(), name.size());
    socket.Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()),
                          VORPA::IPAddress::loopback(kRegistrationPort), true);
}

// The target's buffer as a listener meets it: how far ahead of its playback
// the received audio stayed at the least, or, when the playback reached past
// what had arrived, that it ran dry and by how much at its worst.
std::string fillText(const qvtest::StreamStats& stats, uint64_t framesPerSecond) {
    const auto ms = [&](int64_t frames) {
        return framesPerSecond != 0
                   ? static_cast<double>(frames) * 1000.0 / static_cast<double>(framesPerSecond)
                   : 0.0;
    };
    const double at = static_cast<double>(stats.lowestFillAt.value()) / 1e12;
    char text[320];
    if (stats.underruns == 0 && stats.lowestFill >= 0)
        std::snprintf(text, sizeof text,
                      "underruns 0: the received audio stayed at least %lld frames (%.1f ms) ahead of the "
                      "playback (least at %.3f s)",
                      static_cast<long long>(stats.lowestFill), ms(stats.lowestFill), at);
    else
        std::snprintf(
            text, sizeof text,
            "underruns %llu (first at %.3f s): the target ran dry, its playback at worst %lld frames "
            "(%.1f ms) past the audio that had arrived (at %.3f s)",
            static_cast<unsigned long long>(stats.underruns),
            static_cast<double>(stats.firstUnderrunAt.value()) / 1e12,
            static_cast<long long>(-std::min<int64_t>(stats.lowestFill, 0)),
            ms(-std::min<int64_t>(stats.lowestFill, 0)), at);
    return text;
}

int usage() {
    std::fprintf(stderr,
                 "usage: demo_target [--pcm-mask HEX] [--dsd-mask HEX] (--loopback | --interface INDEX)\n"
                 "                   [--seconds S] [--wav FILE] [--raw FILE] [--samples FILE]\n"
                 "                   [--ready FILE] [--count-only] [--raw-device DEV --raw-mac MAC]\n"
                 "                   [--stop-after S] [--sink-port PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    qvtest::EmulatorConfig config;
    std::string wav, raw, samples, ready;
    bool countOnly = false;
    double seconds = 0, stopAfter = 0;
    bool loopback = false;
    uint32_t interfaceIndex = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--pcm-mask" && more)
            config.pcmMask = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--dsd-mask" && more)
            config.dsdLsbMask = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--loopback")
            loopback = true;
        else if (a == "--interface" && more)
            interfaceIndex = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--seconds" && more)
            seconds = std::atof(argv[++i]);
        else if (a == "--sink-port" && more) {
            const long port = std::strtol(argv[++i], nullptr, 10);
            if (port < 1024 || port > 65535) return usage();
            config.port = static_cast<uint16_t>(port);
        } else if (a == "--stop-after" && more)
            stopAfter = std::atof(argv[++i]);
        else if (a == "--wav" && more)
            wav = argv[++i];
        else if (a == "--raw" && more)
            raw = argv[++i];
        else if (a == "--samples" && more)
            samples = argv[++i];
        else if (a == "--ready" && more)
            ready = argv[++i];
        else if (a == "--count-only")
            countOnly = true;
        else if (a == "--raw-device" && more)
            config.rawDevice = argv[++i];
        else if (a == "--raw-mac" && more) {
            if (!qvtest::parseMac(argv[++i], config.rawMac)) return usage();
        } else
            return usage();
    }
    if (!loopback && interfaceIndex == 0) return usage();
    // Raw frames come on an interface, never on loopback alone.
    if (!config.rawDevice.empty() && loopback) return usage();
    if (!config.rawDevice.empty()) config.synchroCapability = 4;
    // On loopback alone nothing ever leaves this host's loopback; on an
    // interface the namespace must be one made for the demo.
    const std::string why = loopback ? std::string() : qvtest::TestHost::refusal();
    if (!why.empty()) {
        std::fprintf(stderr, "demo_target: %s\n", why.c_str());
        return 1;
    }
    // The summary word names the format families the masks hold.
    config.summary = (config.pcmMask & 0xFF00) | 0x2000000;
    if (config.dsdLsbMask != 0) config.summary |= 0x10000 | 0x100000;
    config.keepPayloads = false;
    config.keepSamples = !countOnly;

    // A device has its processor to itself; sharing this machine, the emulated
    // one runs ahead of the rest, so a busy machine delays its answers no more
    // than a real device's would be. Its threads inherit the level (without the
    // privilege the best allowed one is taken); the responder's loop sets its own.
    platform::setThreadPriority(platform::currentThreadId(), platform::PriorityLevel::TimeCritical);
    qvtest::TargetEmulator target(config);
    if (!target.start()) {
        std::fprintf(stderr, "demo_target: cannot open the sink's sockets\n");
        return 1;
    }
    QUORVEL::TargetSetup setup;
    setup.targetName = "demo target";
    setup.sinkText = "demo sink";
    setup.loopbackAllowed = loopback ? 1 : 0;
    // The responder's loop lowers itself to idle priority unless the device
    // keeps clock samples (no host of this system sends any); at idle it
    // answers only when a core is free, which on a loaded machine is long
    // after the host's 30 ms windows have closed.
    setup.synchronisationOn = 1;
    QUORVEL::Target responder(setup);
    // Loopback alone, or the one interface: never the automatic join on every interface.
    if (!responder.open(loopback ? 0xFFFFFFFFu : interfaceIndex, false)) {
        std::fprintf(stderr, "demo_target: cannot open the responder\n");
        return 1;
    }
    VORPA::UDPV6 local;
    local.open();
    registerSink(local, target.port());
    std::printf("demo_target: sink on port %u, responder on %s\n", target.port(),
                loopback ? "loopback" : ("interface " + std::to_string(interfaceIndex)).c_str());
    // It never places a thread itself: all of them keep to the processors it
    // was started on. What runs at a real-time priority is said here.
    std::printf("demo_target: on processors %s; real-time threads: %s\n",
                cpuset::text(cpuset::processors()).c_str(), cpuset::realTimeThreads().c_str());
    std::fflush(stdout);
    if (!ready.empty()) std::ofstream(ready).put('\n');
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const auto begin = std::chrono::steady_clock::now();
    auto lastRegistration = begin;
    bool timedOut = false, cut = false;
    while (!gStop && !target.disconnected()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRegistration > std::chrono::seconds(2)) {
            registerSink(local, target.port());
            lastRegistration = now;
        }
        if (seconds > 0 && std::chrono::duration<double>(now - begin).count() >= seconds) {
            timedOut = true;
            break;
        }
        if (stopAfter > 0) {
            const QUORVEL::StreamFormat format(target.streamFormat());
            // No format yet: no stream, nothing counted.
            const double perSecond = static_cast<double>(format.bytesPerSecond());
            if (format.value() != 0 && perSecond > 0 &&
                static_cast<double>(target.streamStats().framesReceived) * format.frameBytes() >=
                    stopAfter * perSecond) {
                cut = true;
                break;
            }
        }
    }
    // Only a host's disconnect ends a stream in order: a signal, the time
    // limit or --stop-after cuts it wherever it is, and the demo's check then
    // finds it short.
    if (!target.disconnected()) {
        if (cut)
            std::printf(
                "demo_target: stopped after %.3f s of the stream arrived, before the host disconnected\n",
                stopAfter);
        else
            std::printf("demo_target: %s before the host disconnected\n",
                        timedOut ? "stopped at its time limit" : "stopped by a signal");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    responder.close();
    target.stop();

    const std::vector<qvtest::PacketRecord> packets = target.packets();
    size_t resent = 0;
    for (const qvtest::PacketRecord& p : packets)
        resent += p.resent;
    const std::vector<uint8_t> bytes = target.samples();
    const QUORVEL::StreamFormat format(target.streamFormat());
    const uint32_t frameBytes = format.frameBytes();
    std::printf("demo_target: stream format 0x%llx (%u Hz, %u channels, %u bytes per sample), mode %u, "
                "client \"%s\"\n",
                static_cast<unsigned long long>(format.value()), format.rate(), format.channels(),
                format.bytesPerSample(), target.streamMode(), target.clientName().c_str());
    std::printf(
        "demo_target: audio packets %zu, resent %zu, requests %zu, sample bytes %zu, frames received %zu\n",
        packets.size(), resent, target.requests().size(), bytes.size(),
        frameBytes != 0 ? bytes.size() / frameBytes : 0);
    const qvtest::StreamStats stats = target.streamStats();
    // DSD frames are the sample containers of every channel: 32 (or 16) one-bit samples each.
    const bool dsd = (format.value() & QUORVEL::StreamFormat::kDsdMask) != 0;
    if (dsd)
        std::printf("demo_target: DSD frames below are %u-bit words per channel, %u a second\n",
                    8 * format.bytesPerSample(),
                    frameBytes != 0 ? static_cast<unsigned>(format.bytesPerSecond() / frameBytes) : 0u);
    std::printf("demo_target: %s\n",
                fillText(stats, frameBytes != 0 ? format.bytesPerSecond() / frameBytes : 0).c_str());
    std::printf("demo_target: largest gap between packets %.3f ms, receive-buffer drops %llu%s\n",
                static_cast<double>(stats.largestGap.value()) / 1e9,
                static_cast<unsigned long long>(stats.receiveDrops),
                stats.receiveDrops != 0
                    ? " (packets the target's socket had no room for: their frames are lost)"
                    : "");
    int status = 0;
    if (!wav.empty() && !target.writeWav(wav)) status = 1;
    if (!raw.empty() && !target.writeRaw(raw)) status = 1;
    if (!samples.empty()) {
        std::ofstream out(samples, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) status = 1;
    }
    if (status != 0) std::fprintf(stderr, "demo_target: cannot write the output files\n");
    return status;
}
