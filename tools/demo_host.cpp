// The demo's audio host: finds the installed driver through the registry
// stand-in (registering the module first when asked), plays a test signal
// through it, prints what the driver negotiated (from its log lines on
// [::1]:19640) and writes the samples it handed over, interleaved, to a file.
//
//   demo_host play [--register MODULE] [--format F] [--rate HZ] [--channels N]
//                  [--buffer FRAMES] [--seconds S] [--frequency HZ] --host-out FILE
//   demo_host check --format F --channels N HOST_FILE TARGET_FILE
//
// F: pcm16, pcm24, pcm32, float, float64, s32to16, s32to24, s32to64 (32-bit
// host samples converted by the driver), dsd (rate 2,822,400 and up).
// check: the target's samples after its leading silence equal the host's
// through the format's conversion; exit 0 when they do.
#include "platform/asio.h"
#include "platform/com.h"
#include "platform/module.h"
#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Format {
    const char* name;
    int32_t hostBytes;  // bytes per host sample in the channel buffer (DSD: per 32-bit word 4)
    int32_t blockBytes; // bytes per sample on the wire
    int32_t firstByte;  // first host byte kept
    int32_t zeroBytes;  // zero bytes in front (64-bit container)
    bool isFloat;
    bool dsd;
};

const Format kFormats[] = {
    {"pcm16", 2, 2, 0, 0, false, false},   {"pcm24", 3, 3, 0, 0, false, false},
    {"pcm32", 4, 4, 0, 0, false, false},   {"float", 4, 4, 0, 0, true, false},
    {"float64", 8, 8, 0, 0, true, false},  {"s32to16", 4, 2, 2, 0, false, false},
    {"s32to24", 4, 3, 1, 0, false, false}, {"s32to64", 4, 8, 0, 4, false, false},
    {"dsd", 4, 4, 0, 0, false, true},
};

const Format* findFormat(const std::string& name) {
    for (const Format& f : kFormats)
        if (name == f.name) return &f;
    return nullptr;
}

// ---- Log lines of the driver ----
std::atomic<bool> gLogStop{false};
std::mutex gLogLock;
std::vector<std::string> gLines;

void collectLog(VORPA::UDPV6* socket) {
    VORPA::ByteBuffer in;
    VORPA::IPAddress from;
    while (!gLogStop) {
        if (socket->waitReadable(PicoTime::fromMilliseconds(20)) != 2) continue;
        while (socket->Socket::receiveFrom(in, from) && !in.empty()) {
            std::string line(reinterpret_cast<const char*>(in.data()), in.size());
            const size_t at = line.find("localhost ");
            if (at != std::string::npos) line = line.substr(at + 10);
            std::lock_guard<std::mutex> lock(gLogLock);
            gLines.push_back(line);
        }
    }
}

size_t countLines(const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    size_t n = 0;
    for (const std::string& l : gLines)
        n += l.find(text) != std::string::npos;
    return n;
}

void printLines(const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    for (const std::string& l : gLines)
        if (l.find(text) != std::string::npos) std::printf("  driver: %s\n", l.c_str());
}

// ---- The signal ----
struct Player {
    const Format* format = nullptr;
    std::vector<ASIOBufferInfo> buffers;
    int32_t halfBytes = 0;
    double rate = 48000, frequency = 1000;
    uint64_t frame = 0;       // next PCM frame (DSD: next bit)
    double dsdIntegrator = 0; // first-order sigma-delta state per channel 0 (same on every channel)
    std::vector<uint8_t> hostOut;
    std::atomic<bool> record{true};
    std::atomic<uint64_t> switches{0};
};
Player gPlayer;

void writeSample(uint8_t* p, const Format& f, double v) {
    if (f.isFloat && f.hostBytes == 4) {
        const float x = static_cast<float>(v);
        std::memcpy(p, &x, 4);
    } else if (f.isFloat) {
        std::memcpy(p, &v, 8);
    } else {
        const int64_t full = static_cast<int64_t>(std::lround(v * 2147483647.0 * 0.5));
        const uint32_t s32 = static_cast<uint32_t>(full);
        if (f.hostBytes == 4)
            std::memcpy(p, &s32, 4);
        else if (f.hostBytes == 3) {
            const uint32_t s24 = s32 >> 8;
            std::memcpy(p, &s24, 3);
        } else {
            const uint16_t s16 = static_cast<uint16_t>(s32 >> 16);
            std::memcpy(p, &s16, 2);
        }
    }
}

void fillHalf(int32_t index) {
    Player& p = gPlayer;
    const Format& f = *p.format;
    const size_t channels = p.buffers.size();
    if (f.dsd) {
        // One bit per sample, least significant bit first, a sigma-delta sine.
        const int32_t bytes = p.halfBytes;
        std::vector<uint8_t> half(static_cast<size_t>(bytes));
        for (int32_t b = 0; b < bytes; ++b) {
            uint8_t v = 0;
            for (int bit = 0; bit < 8; ++bit, ++p.frame) {
                const double x =
                    0.5 * std::sin(2 * M_PI * p.frequency * static_cast<double>(p.frame) / p.rate);
                const int out = p.dsdIntegrator >= 0 ? 1 : -1;
                p.dsdIntegrator += x - out;
                if (out > 0) v |= static_cast<uint8_t>(1u << bit);
            }
            half[static_cast<size_t>(b)] = v;
        }
        for (size_t c = 0; c < channels; ++c)
            std::memcpy(p.buffers[c].buffers[index & 1], half.data(), half.size());
        if (p.record) {
            // Interleaved as 32-bit words, as the wire carries them.
            for (int32_t w = 0; w < bytes / 4; ++w)
                for (size_t c = 0; c < channels; ++c)
                    p.hostOut.insert(p.hostOut.end(), &half[w * 4], &half[w * 4 + 4]);
        }
    } else {
        const int32_t frames = p.halfBytes / f.hostBytes;
        for (int32_t i = 0; i < frames; ++i, ++p.frame) {
            const double v = std::sin(2 * M_PI * p.frequency * static_cast<double>(p.frame) / p.rate + 0.5);
            for (size_t c = 0; c < channels; ++c) {
                auto* dst = static_cast<uint8_t*>(p.buffers[c].buffers[index & 1]) + i * f.hostBytes;
                writeSample(dst, f, c % 2 == 0 ? v : -v);
                if (p.record) p.hostOut.insert(p.hostOut.end(), dst, dst + f.hostBytes);
            }
        }
    }
    p.switches.fetch_add(1, std::memory_order_relaxed);
}

void onSwitch(int32_t index, ASIOBool) {
    fillHalf(index);
}
ASIOTime* onSwitchTime(ASIOTime* t, int32_t index, ASIOBool) {
    fillHalf(index);
    return t;
}
void onRate(ASIOSampleRate) {}
int32_t onMessage(int32_t selector, int32_t, void*, double*) {
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: demo_host play [--register MODULE] [--format F] [--rate HZ] [--channels N]\n"
                 "                      [--buffer FRAMES] [--seconds S] [--frequency HZ] --host-out FILE\n"
                 "       demo_host check --format F --channels N HOST_FILE TARGET_FILE\n");
    return 1;
}

int check(const Format& f, int channels, const std::string& hostPath, const std::string& targetPath) {
    std::vector<uint8_t> host, target;
    if (!readFile(hostPath, host) || !readFile(targetPath, target)) {
        std::printf("check: cannot read the files\n");
        return 1;
    }
    const size_t inFrame = static_cast<size_t>(f.hostBytes) * channels;
    const size_t outFrame = static_cast<size_t>(f.blockBytes) * channels;
    const uint8_t silence = f.dsd ? 0x69 : 0x00;
    // The leading silence: whole frames of the silence byte.
    size_t start = 0;
    while (start + outFrame <= target.size()) {
        bool quiet = true;
        for (size_t k = 0; k < outFrame; ++k)
            quiet = quiet && target[start + k] == silence;
        if (!quiet) break;
        start += outFrame;
    }
    const size_t frames = std::min((target.size() - start) / outFrame, host.size() / inFrame);
    size_t equal = 0, gaps = 0, pending = 0, mismatched = 0;
    size_t h = 0;
    for (size_t i = 0; i < (target.size() - start) / outFrame && h < host.size() / inFrame; ++i) {
        const uint8_t* t = &target[start + i * outFrame];
        bool quiet = true;
        for (size_t k = 0; k < outFrame; ++k)
            quiet = quiet && t[k] == silence;
        std::vector<uint8_t> expect(outFrame, 0);
        for (int c = 0; c < channels; ++c) {
            const uint8_t* s = &host[h * inFrame + static_cast<size_t>(c) * f.hostBytes];
            uint8_t* e = &expect[static_cast<size_t>(c) * f.blockBytes];
            std::memcpy(e + f.zeroBytes, s + f.firstByte, static_cast<size_t>(f.blockBytes - f.zeroBytes));
        }
        if (std::memcmp(expect.data(), t, outFrame) == 0) {
            ++equal;
            ++h;
            gaps += pending; // silence sent while the ring ran dry, inside the stream
            pending = 0;
        } else if (quiet) {
            ++pending;
        } else {
            ++mismatched;
            break;
        }
    }
    const size_t hostFrames = host.size() / inFrame;
    std::printf("check: %zu leading silent frames, %zu frames equal to the host's, %zu silent frames inside"
                " the stream (dry ring), %zu trailing, %zu host frames written, first mismatch %s\n",
                start / outFrame, equal, gaps, pending, hostFrames, mismatched ? "found" : "none");
    (void)frames;
    // What was still in flight at stop (the ring and two halves) may be missing.
    const bool ok = mismatched == 0 && equal > 0 && equal + hostFrames / 5 + 65536 >= hostFrames;
    std::printf("check: %s\n", ok ? "PASS (received samples equal what the host wrote)" : "FAIL");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    std::string modulePath, formatName = "pcm24", hostOut;
    double rate = 48000, seconds = 5, frequency = 1000;
    int channels = 2, buffer = 512;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--register" && more)
            modulePath = argv[++i];
        else if (a == "--format" && more)
            formatName = argv[++i];
        else if (a == "--rate" && more)
            rate = std::atof(argv[++i]);
        else if (a == "--channels" && more)
            channels = std::atoi(argv[++i]);
        else if (a == "--buffer" && more)
            buffer = std::atoi(argv[++i]);
        else if (a == "--seconds" && more)
            seconds = std::atof(argv[++i]);
        else if (a == "--frequency" && more)
            frequency = std::atof(argv[++i]);
        else if (a == "--host-out" && more)
            hostOut = argv[++i];
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            rest.push_back(a);
    }
    const Format* format = findFormat(formatName);
    if (format == nullptr || channels < 1 || channels > 8) return usage();
    if (mode == "check") {
        if (rest.size() != 2) return usage();
        return check(*format, channels, rest[0], rest[1]);
    }
    if (mode != "play" || hostOut.empty()) return usage();

    // The driver's log lines: it sends them to [::1]:19640.
    VORPA::UDPV6 logSocket;
    VORPA::IPAddress logAddress = VORPA::IPAddress::loopback(19640);
    const bool logging = logSocket.open() && logSocket.bind(logAddress);
    std::thread logThread;
    if (logging) logThread = std::thread(collectLog, &logSocket);
    const auto finish = [&](int status) {
        gLogStop = true;
        if (logThread.joinable()) logThread.join();
        return status;
    };

    if (!modulePath.empty()) {
        platform::ModuleHandle module = platform::loadModule(modulePath);
        auto registerServer = module != nullptr ? reinterpret_cast<DllRegisterServerFunction>(
                                                      platform::moduleSymbol(module, "DllRegisterServer"))
                                                : nullptr;
        if (registerServer == nullptr || FAILED(registerServer())) {
            std::printf("register: failed for %s\n", modulePath.c_str());
            return finish(1);
        }
        std::printf("registered %s\n", modulePath.c_str());
    }
    const std::vector<platform::AsioDriverEntry> drivers = platform::asioDriverList();
    if (drivers.empty()) {
        std::printf("no driver installed\n");
        return finish(2);
    }
    IASIO* driver = nullptr;
    if (FAILED(platform::asioCreateDriver(drivers.front().name, &driver)) || driver == nullptr) {
        std::printf("cannot create %s\n", drivers.front().name.c_str());
        return finish(2);
    }
    std::printf("driver: %s\n", drivers.front().name.c_str());
    if (driver->init(nullptr) != ASIOTrue) {
        char text[124] = {};
        driver->getErrorMessage(text);
        std::printf("init failed: %s\n", text);
        driver->Release();
        return finish(3);
    }
    char name[32] = {};
    driver->getDriverName(name);
    int32_t inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    std::printf("target: %s, %d output channels\n", name, outputs);
    if (format->dsd) {
        ASIOIoFormat io = {};
        io.FormatType = kASIODSDFormat;
        driver->future(kAsioSetIoFormat, &io);
    }
    int status = 0;
    const int32_t used = std::min<int32_t>(channels, outputs);
    if (driver->canSampleRate(rate) != ASE_OK || used < 1) {
        std::printf("the target takes no %.0f Hz %s stream on %d channels\n", rate, format->name, channels);
        status = 4;
    } else {
        driver->setSampleRate(rate);
        gPlayer.format = format;
        gPlayer.rate = rate;
        gPlayer.frequency = frequency;
        gPlayer.buffers.assign(static_cast<size_t>(used), ASIOBufferInfo{});
        for (int32_t c = 0; c < used; ++c)
            gPlayer.buffers[static_cast<size_t>(c)] = {ASIOFalse, c, {nullptr, nullptr}};
        ASIOChannelInfo info = {};
        driver->getChannelInfo(&info);
        const int32_t size = format->dsd ? buffer * 32 : buffer;
        gPlayer.halfBytes = format->dsd ? size / 8 : size * format->hostBytes;
        static ASIOCallbacks callbacks = {onSwitch, onRate, onMessage, onSwitchTime};
        int32_t lo = 0, hi = 0, pre = 0, step = 0;
        driver->getBufferSize(&lo, &hi, &pre, &step);
        ASIOError e = driver->createBuffers(gPlayer.buffers.data(), used, size, &callbacks);
        if (e == ASE_OK) e = driver->start();
        if (e != ASE_OK) {
            std::printf("stream failed (%d)\n", e);
            status = 4;
        } else {
            std::printf(
                "playing %.1f s of %.0f Hz sine, %.0f Hz %s, %d channels, buffer %d (channel type %d)\n",
                seconds, frequency, rate, format->name, used, size, info.type);
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
            gPlayer.record = false;
            driver->stop();
            ASIOSamples position = {};
            ASIOTimeStamp stamp = {};
            driver->getSamplePosition(&position, &stamp);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::printf("negotiated:\n");
            for (const char* key : {"Quorvel connect Sink", "init compleat", "Skip MTU", "MTU", "latency",
                                    "multi", "start SPEED", "configTransfer", "start cycle="})
                printLines(key);
            const uint64_t frames = (static_cast<uint64_t>(position.hi) << 32) | position.lo;
            std::printf("summary: buffer switches %llu, sample position %llu, host frames %zu, "
                        "late cycles (\"over time\") %zu, resend lines %zu, dry-ring lines %zu\n",
                        static_cast<unsigned long long>(gPlayer.switches.load()),
                        static_cast<unsigned long long>(frames),
                        gPlayer.hostOut.size() / (static_cast<size_t>(format->hostBytes) * used),
                        countLines("over time"), countLines("resend"), countLines("not enough"));
        }
        driver->disposeBuffers();
    }
    driver->Release();
    std::ofstream out(hostOut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(gPlayer.hostOut.data()),
              static_cast<std::streamsize>(gPlayer.hostOut.size()));
    return finish(status);
}
