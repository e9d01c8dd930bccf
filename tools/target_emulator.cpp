// A stand-alone emulated playback target: answers the session handshake and
// the stream (modes 0, 1, 2 and 4) and writes what it received when it ends.
// It refuses to run in the machine's own network namespace: start it inside
// one made for it (unshare --net, or a test host).
//
//   target_emulator [--port N] [--responder] [--interface INDEX] [--seconds S]
//                   [--feedback none|zero|offset|signed|fill] [--ppm X]
//                   [--raw-device DEV --raw-mac 02:00:00:00:00:0b] [--wav FILE] [--raw FILE]
//                   [--capability BITS]
#include "support/MacText.h"
#include "support/TargetEmulator.h"
#include "support/TestHost.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Set from the signal handler and polled by the main loop every 50 ms; it is atomic so the
// handler's write is seen by that loop.
std::atomic<bool> g_stop{false};

// Only raises the flag: stopping the target and writing the files happen on the main thread once
// the loop sees it.
void onSignal(int) {
    g_stop = true;
}

// Returns 2 so each caller can hand it straight back as the exit status.
int usage() {
    std::fprintf(stderr, "usage: target_emulator [--port N] [--responder] [--interface INDEX] [--seconds S]\n"
                         "       [--feedback none|zero|offset|signed|fill] [--ppm X] [--capability BITS]\n"
                         "       [--raw-device DEV --raw-mac MAC] [--wav FILE] [--raw FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    qvtest::EmulatorConfig config;
    std::string wav, raw;
    double seconds = 0;
    // An option that takes a value counts only when a value follows it; a trailing one such as a
    // lone "--port" falls through to the usage, as does any unknown word.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--port" && more) {
            config.port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (a == "--responder") {
            config.withResponder = true;
        } else if (a == "--interface" && more) {
            // Base 0 lets the index be written in decimal, hex or octal: "0x10" and "020" both
            // give 16.
            config.responderInterface = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--seconds" && more) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--ppm" && more) {
            config.clockPpm = std::atof(argv[++i]);
        } else if (a == "--capability" && more) {
            // Also base 0, so the capability bits can be written in hex, e.g. "0x3" gives 3.
            config.synchroCapability = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--feedback" && more) {
            const std::string k = argv[++i];
            if (k == "none")
                config.feedback = qvtest::Feedback::None;
            else if (k == "zero")
                config.feedback = qvtest::Feedback::Zero;
            else if (k == "offset")
                config.feedback = qvtest::Feedback::Offset;
            else if (k == "signed")
                config.feedback = qvtest::Feedback::Signed;
            else if (k == "fill")
                config.feedback = qvtest::Feedback::Fill;
            else
                return usage();
        } else if (a == "--raw-device" && more) {
            config.rawDevice = argv[++i];
        } else if (a == "--raw-mac" && more) {
            if (!qvtest::parseMac(argv[++i], config.rawMac)) return usage();
        } else if (a == "--wav" && more) {
            wav = argv[++i];
        } else if (a == "--raw" && more) {
            raw = argv[++i];
        } else {
            return usage();
        }
    }
    // An empty reason means running is allowed; any text stops the program before a socket is
    // opened.
    const std::string why = qvtest::TestHost::refusal();
    if (!why.empty()) {
        std::fprintf(stderr, "target_emulator: %s\n", why.c_str());
        return 1;
    }
    // Set after the parsing, so no option can change it.
    config.keepPayloads = false;
    qvtest::TargetEmulator target(config);
    if (!target.start()) {
        std::fprintf(stderr, "target_emulator: cannot open its sockets\n");
        return 1;
    }
    // Flushed at once so a program reading this output through a pipe sees the ports as soon as
    // the sockets are open.
    std::printf("session port %u, stream port %u\n", target.port(), target.streamPort());
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Seconds of 0 (the default) mean no time limit: the loop then ends only on a signal or a
    // disconnect. With "--seconds 1.5" it ends within 50 ms after 1.5 s.
    const auto begin = std::chrono::steady_clock::now();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() >= seconds)
            break;
        if (target.disconnected()) break;
    }
    // The counts and files below are read only after stop.
    target.stop();
    std::printf("audio packets %zu, sample bytes %zu, format 0x%llx\n", target.audioPackets(),
                target.samples().size(), static_cast<unsigned long long>(target.streamFormat()));
    // A file that cannot be written is reported, but the exit status stays 0.
    if (!wav.empty() && !target.writeWav(wav))
        std::fprintf(stderr, "target_emulator: cannot write %s\n", wav.c_str());
    if (!raw.empty() && !target.writeRaw(raw))
        std::fprintf(stderr, "target_emulator: cannot write %s\n", raw.c_str());
    return 0;
}
