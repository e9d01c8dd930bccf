// The demo's audio host: finds the installed driver through the registry
// stand-in (registering the module first when asked), plays a test signal
// through it, prints what the driver negotiated (from its log lines on
// [::1]:19640) and writes the samples it handed over, interleaved, to a file.
//
//   demo_host play [--register MODULE] [--format F] [--rate HZ] [--channels N]
//                  [--buffer FRAMES] [--seconds S] [--frequency HZ] [--host-out FILE]
//   demo_host check --format F --channels N --rate HZ --seconds S HOST_FILE TARGET_FILE
//
// F: pcm16, pcm24, pcm32, float, float64, s32to16, s32to24, s32to64 (32-bit
// host samples converted by the driver), dsd (rate 2,822,400 and up).
//
// play hands the driver S seconds of the signal (S x rate frames, whole
// buffers) and records them; then it plays on, unrecorded, for as long as the
// driver's ring and the target's latency hold, so that every recorded frame
// has left the driver when it stops. A driver that asks for fewer frames than
// that within the time allowed is a short stream: exit 6, with how short. So
// is a driver that asks for a reset (kAsioResetRequest: its stream ended
// without a stop): the host stops, disposes and says so.
//
// The host behaves as a real one does: its buffer switch only computes the
// signal and hands a copy of it to a writer thread through a ring (it never
// waits for a file), and it writes the sample type that getChannelInfo
// announces, which may differ from the one asked for when the sink lacks it;
// the type actually written goes beside the host file as FILE.format.
//
// The signal is a 1 kHz sine with triangular dither at the level of the
// wire's last bit, different on every channel (DSD: the sine through a
// dithered modulator, with one bit of every 32-bit word flipped at a place
// that depends on the word's place and channel). It never repeats, so the
// check can tell where frames are missing. The sine (and the modulated DSD
// words) come from tables of whole periods made before the stream, so each
// buffer switch takes a small part of its period; the summary says how long
// the switches took against the period (QV_DEMO_HOST_STALL=MS holds one of
// them up for MS milliseconds, as a slow host would).
//
// check: walks the target's samples against the host's through the format's
// conversion and reports every stretch of silence inserted into the stream
// (where, how long) and every stretch of frames that is missing or differs
// (the content), and how much of the S seconds asked for reached the target
// (the length). Exit 0 when no frame is missing or wrong and all S seconds
// arrived (inserted silence is reported, the samples around it are still the
// host's); 1 when the content is wrong; 6 when the content is right but the
// stream ended short.
#include "DriverLogTally.h"
#include "platform/asio.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/sockets.h"
#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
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
#include <utility>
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
    ASIOSampleType type; // what getChannelInfo announces for it
};

const Format kFormats[] = {
    {"pcm16", 2, 2, 0, 0, false, false, ASIOSTInt16LSB},
    {"pcm24", 3, 3, 0, 0, false, false, ASIOSTInt24LSB},
    {"pcm32", 4, 4, 0, 0, false, false, ASIOSTInt32LSB},
    {"float", 4, 4, 0, 0, true, false, ASIOSTFloat32LSB},
    {"float64", 8, 8, 0, 0, true, false, ASIOSTFloat64LSB},
    {"s32to16", 4, 2, 2, 0, false, false, ASIOSTInt32LSB},
    {"s32to24", 4, 3, 1, 0, false, false, ASIOSTInt32LSB},
    {"s32to64", 4, 8, 0, 4, false, false, ASIOSTInt32LSB},
    {"dsd", 4, 4, 0, 0, false, true, ASIOSTDSDInt8LSB1},
};

const Format* findFormat(const std::string& name) {
    for (const Format& f : kFormats)
        if (name == f.name) return &f;
    return nullptr;
}

// The format the host really writes: the one asked for when the driver
// announces its type, else the plain format of the announced type.
const Format* formatForType(const Format* asked, ASIOSampleType type) {
    if (asked->type == type) return asked;
    for (const Format& f : kFormats)
        if (f.type == type && f.blockBytes == f.hostBytes) return &f;
    return asked;
}

// ---- Log lines of the driver ----
std::atomic<bool> gLogStop{false};
std::mutex gLogLock;
// Bounded: the first lines whole, the summary's tallies for the whole stream.
DriverLogTally gLines({"over time", "resend", "not enough"}, {"byte x ", "raised to ", "over time "},
                      {1000, 5000, 10000}, {" late cycles "});

// QV_DEMO_LOG=FILE: every driver line also goes to FILE with the host's
// arrival time in milliseconds, for looking at what happened around an event.
void collectLog(VORPA::UDPV6* socket) {
    VORPA::ByteBuffer in;
    VORPA::IPAddress from;
    const char* trailPath = std::getenv("QV_DEMO_LOG");
    std::FILE* trail = trailPath != nullptr ? std::fopen(trailPath, "w") : nullptr;
    const auto start = std::chrono::steady_clock::now();
    while (!gLogStop) {
        if (socket->waitReadable(PicoTime::fromMilliseconds(20)) != 2) continue;
        while (socket->Socket::receiveFrom(in, from) && !in.empty()) {
            std::string line(reinterpret_cast<const char*>(in.data()), in.size());
            const size_t at = line.find("localhost ");
            if (at != std::string::npos) line = line.substr(at + 10);
            if (trail != nullptr)
                std::fprintf(
                    trail, "%.3f %s\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count(),
                    line.c_str());
            std::lock_guard<std::mutex> lock(gLogLock);
            gLines.add(line);
        }
    }
    if (trail != nullptr) std::fclose(trail);
}

size_t countLines(const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    return gLines.count(text);
}

// The largest number that follows text in any line ("over time 1234 10": 1234).
long long largestAfter(const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    return gLines.largest(text);
}

// How many lines have a number above `least` after text ("over time 1234 10": 1234).
size_t countAbove(const char* text, long long least) {
    std::lock_guard<std::mutex> lock(gLogLock);
    return gLines.countAbove(text, least);
}

// The late cycles the driver's summary lines count ("... late cycles 12 ...").
long long lateCycleCount() {
    std::lock_guard<std::mutex> lock(gLogLock);
    return gLines.sum(" late cycles ");
}

// The kept lines (the first ones of the stream) that hold text.
void printLines(const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    for (const std::string& l : gLines.keptLines())
        if (l.find(text) != std::string::npos) std::printf("  driver: %s\n", l.c_str());
}

// The kept lines that hold any of the texts, each once (a line that holds
// two of them, as a refused priority's "Priority ... not allowed", too).
void printNegotiated(const std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> lock(gLogLock);
    for (const std::string& l : gLines.linesWith(texts))
        std::printf("  driver: %s\n", l.c_str());
}

// What the driver said last, the late-cycle lines left out: why a stream
// ended that the host did not stop.
void printLastLines() {
    std::lock_guard<std::mutex> lock(gLogLock);
    std::printf("the driver's last lines:\n");
    for (const std::string& l : gLines.lastLines())
        std::printf("  driver: %s\n", l.c_str());
}

// ---- The writer: a single-producer, single-consumer byte ring ----
// The buffer switch pushes, the writer thread pops into the file. A push that
// does not fit is counted and the recording stops there (the file stays a
// true prefix of what was played).
class Recorder {
  public:
    bool open(const std::string& path, size_t ringBytes) {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) return false;
        ring_.assign(ringBytes, 0);
        thread_ = std::thread([this] { drain(); });
        return true;
    }
    // Buffer thread only; never blocks.
    void push(const uint8_t* bytes, size_t n) {
        if (file_ == nullptr || full_.load(std::memory_order_relaxed)) return;
        const size_t head = head_.load(std::memory_order_relaxed);
        const size_t tail = tail_.load(std::memory_order_acquire);
        if (ring_.size() - (head - tail) < n) {
            full_.store(true, std::memory_order_relaxed);
            return;
        }
        const size_t at = head % ring_.size();
        const size_t first = std::min(n, ring_.size() - at);
        std::memcpy(&ring_[at], bytes, first);
        std::memcpy(&ring_[0], bytes + first, n - first);
        head_.store(head + n, std::memory_order_release);
    }
    // Ends the writer after it wrote everything pushed; false when the file
    // could not be written or the ring overflowed.
    bool close() {
        if (file_ == nullptr) return true;
        stop_.store(true, std::memory_order_release);
        thread_.join();
        const bool ok = std::fclose(file_) == 0 && !failed_;
        file_ = nullptr;
        return ok && !full_.load();
    }
    bool overflowed() const { return full_.load(); }
    size_t written() const { return written_; }

  private:
    void drain() {
        for (;;) {
            const bool last = stop_.load(std::memory_order_acquire);
            const size_t head = head_.load(std::memory_order_acquire);
            size_t tail = tail_.load(std::memory_order_relaxed);
            while (tail != head) {
                const size_t at = tail % ring_.size();
                const size_t n = std::min(head - tail, ring_.size() - at);
                failed_ = failed_ || std::fwrite(&ring_[at], 1, n, file_) != n;
                tail += n;
                written_ += n;
                tail_.store(tail, std::memory_order_release);
            }
            if (last) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::FILE* file_ = nullptr;
    std::vector<uint8_t> ring_;
    std::atomic<size_t> head_{0}, tail_{0};
    std::atomic<bool> full_{false}, stop_{false};
    bool failed_ = false;
    size_t written_ = 0;
    std::thread thread_;
};

// ---- The signal ----
// The sine is looked up in a table of whole periods, made once before the
// stream: the buffer switch runs on the driver's buffer thread and must hand
// over its half well within one buffer period, also for eight channels of
// DSD512 (180 million samples a second), where a sine and a dither per sample
// took longer than the period and let the driver's ring run dry.
struct Player {
    const Format* format = nullptr;
    std::vector<ASIOBufferInfo> buffers;
    int32_t halfBytes = 0;
    double rate = 48000, frequency = 1000;
    uint64_t frame = 0;             // next PCM frame (DSD: next bit)
    std::vector<double> sine;       // PCM: whole periods of the sine, one value per frame
    std::vector<uint32_t> dsdWords; // DSD: whole periods of the modulated sine, 32 samples a word
    size_t tableAt = 0;             // where the next frame (DSD: word) is in its table
    double ditherLsb = 0;           // one step of the wire's last bit (full scale 1)
    std::vector<uint8_t> scratch;   // one half, interleaved, for the recorder
    Recorder recorder;
    uint64_t recordFrames = 0; // frames (DSD: bits) recorded: the whole buffers that hold those asked for
    std::atomic<bool> record{true};
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> played{0}; // frames (DSD: bits) handed to the driver so far
    // The host's own time per buffer switch, against the buffer period.
    std::chrono::nanoseconds period{0};
    std::atomic<int64_t> longestNs{0}, totalNs{0};
    std::atomic<uint64_t> overruns{0};
    // QV_DEMO_HOST_STALL=MS: the switch that reaches the stream's first second
    // sleeps that long, as a host held up in its callback (tests use it to
    // make the ring run dry).
    int64_t stallMs = 0;
};
Player gPlayer;

// A fixed 64-bit mix of a key (the same signal in every run).
uint64_t mix(uint64_t key) {
    key += 0x9E3779B97F4A7C15ull;
    key = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
    key = (key ^ (key >> 27)) * 0x94D049BB133111EBull;
    return key ^ (key >> 31);
}

// Triangular dither of one step from the frame and channel: the sum of two
// uniform values (the two halves of one mix), centred. It makes the signal
// never repeat, so the check can tell where frames are missing.
double dither(uint64_t frame, size_t channel) {
    const uint64_t h = mix(frame * 16 + channel);
    return (static_cast<double>(h & 0xFFFFFFFFu) + static_cast<double>(h >> 32)) * (1.0 / 4294967296.0) - 1.0;
}

// Frames (DSD: samples) of the shortest table that holds whole periods of the
// sine: rate / gcd(rate, frequency) for a whole frequency, one second else.
uint64_t tablePeriod(double rate, double frequency) {
    const uint64_t r = static_cast<uint64_t>(std::llround(rate));
    const uint64_t f = static_cast<uint64_t>(std::llround(frequency));
    if (r == 0 || f == 0 || static_cast<double>(f) != frequency) return std::max<uint64_t>(r, 1);
    uint64_t a = r, b = f;
    while (b != 0)
        a = std::exchange(b, a % b);
    return r / a;
}

void makeTables(Player& p) {
    const uint64_t period = tablePeriod(p.rate, p.frequency);
    if (p.format->dsd) {
        // A first-order sigma-delta modulator over whole periods that fill
        // whole 32-bit words, dithered into the modulator, least significant
        // bit first.
        uint64_t bits = period;
        while (bits % 32 != 0)
            bits += period;
        p.dsdWords.assign(bits / 32, 0);
        double integrator = 0;
        for (uint64_t bit = 0; bit < bits; ++bit) {
            const double x = 0.5 * std::sin(2 * M_PI * p.frequency * static_cast<double>(bit) / p.rate) +
                             0.01 * dither(bit, 0);
            const int out = integrator >= 0 ? 1 : -1;
            integrator += x - out;
            if (out > 0) p.dsdWords[bit / 32] |= 1u << (bit % 32);
        }
    } else {
        p.sine.resize(period);
        for (uint64_t i = 0; i < period; ++i)
            p.sine[i] = 0.25 * std::sin(2 * M_PI * p.frequency * static_cast<double>(i) / p.rate + 0.5);
    }
    p.tableAt = 0;
}

void writeSample(uint8_t* p, const Format& f, double v) {
    if (f.isFloat && f.hostBytes == 4) {
        const float x = static_cast<float>(v);
        std::memcpy(p, &x, 4);
    } else if (f.isFloat) {
        std::memcpy(p, &v, 8);
    } else {
        const int64_t full = static_cast<int64_t>(std::lround(v * 2147483647.0));
        const uint32_t s32 = static_cast<uint32_t>(std::clamp<int64_t>(full, INT32_MIN, INT32_MAX));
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
    // Whole buffers are recorded until they hold the frames asked for; the
    // ones after them only carry the signal on while the last recorded ones
    // leave the driver.
    const bool record = p.record.load(std::memory_order_relaxed) && p.frame < p.recordFrames;
    if (f.dsd) {
        // The table's words, with one bit of every word flipped where a mix
        // of its place in the stream and its channel says: the channels
        // differ and the stream never repeats.
        const size_t words = static_cast<size_t>(p.halfBytes) / 4;
        const size_t tableWords = p.dsdWords.size();
        const uint64_t firstWord = p.frame / 32;
        for (size_t c = 0; c < channels; ++c) {
            auto* dst = static_cast<uint8_t*>(p.buffers[c].buffers[index & 1]);
            size_t at = p.tableAt;
            for (size_t w = 0; w < words; ++w) {
                const uint32_t word = p.dsdWords[at] ^ (1u << (mix((firstWord + w) * 16 + c) & 31));
                std::memcpy(dst + w * 4, &word, 4);
                // Interleaved as 32-bit words, as the wire carries them.
                if (record) std::memcpy(&p.scratch[(w * channels + c) * 4], &word, 4);
                if (++at == tableWords) at = 0;
            }
        }
        p.tableAt = (p.tableAt + words) % tableWords;
        p.frame += words * 32;
        if (record) p.recorder.push(p.scratch.data(), words * 4 * channels);
    } else {
        const int32_t frames = p.halfBytes / f.hostBytes;
        const size_t hb = static_cast<size_t>(f.hostBytes);
        for (int32_t i = 0; i < frames; ++i, ++p.frame) {
            const double v = p.sine[p.tableAt];
            if (++p.tableAt == p.sine.size()) p.tableAt = 0;
            for (size_t c = 0; c < channels; ++c) {
                auto* dst = static_cast<uint8_t*>(p.buffers[c].buffers[index & 1]) + i * hb;
                writeSample(dst, f, (c % 2 == 0 ? v : -v) + p.ditherLsb * dither(p.frame, c));
                if (record) std::memcpy(&p.scratch[(static_cast<size_t>(i) * channels + c) * hb], dst, hb);
            }
        }
        if (record) p.recorder.push(p.scratch.data(), static_cast<size_t>(frames) * channels * hb);
    }
    p.played.store(p.frame, std::memory_order_relaxed);
    p.switches.fetch_add(1, std::memory_order_relaxed);
}

// One buffer switch, timed: a host whose callback takes longer than its
// buffer period cannot keep the driver's ring filled, whatever the driver does.
void timedFill(int32_t index) {
    Player& p = gPlayer;
    const auto begin = std::chrono::steady_clock::now();
    if (p.stallMs > 0 && p.frame >= static_cast<uint64_t>(p.rate)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p.stallMs));
        p.stallMs = 0;
    }
    fillHalf(index);
    const auto took = std::chrono::steady_clock::now() - begin;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    p.totalNs.fetch_add(ns, std::memory_order_relaxed);
    if (ns > p.longestNs.load(std::memory_order_relaxed)) p.longestNs.store(ns, std::memory_order_relaxed);
    if (took > p.period) p.overruns.fetch_add(1, std::memory_order_relaxed);
}

void onSwitch(int32_t index, ASIOBool) {
    timedFill(index);
}
ASIOTime* onSwitchTime(ASIOTime* t, int32_t index, ASIOBool) {
    timedFill(index);
    return t;
}
void onRate(ASIOSampleRate) {}
// Set when the driver asks for a reset: its stream ended without a stop (the
// target went silent, or took another stream in its place). The main thread
// then stops and disposes, as a host does outside the driver's call.
std::atomic<bool> gResetRequested{false};
void printResetRequest() {
    std::printf("reset request: the driver's stream ended without a stop (its target went silent or closed "
                "the stream); the host stops and disposes\n");
}
int32_t onMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSupportsTimeInfo || value == kAsioResetRequest ? 1 : 0;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioResetRequest:
        gResetRequested = true;
        return 1;
    default:
        return 0;
    }
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: demo_host play [--register MODULE] [--format F] [--rate HZ] [--channels N]\n"
        "                      [--buffer FRAMES] [--seconds S] [--frequency HZ] [--host-out FILE]\n"
        "       demo_host check --format F --channels N --rate HZ --seconds S HOST_FILE TARGET_FILE\n");
    return 1;
}

// ---- The check ----
struct Stretch {
    size_t hostFrame; // where in the host's signal
    size_t frames;
};

int check(const Format& f, int channels, double rate, double seconds, const std::string& hostPath,
          const std::string& targetPath) {
    std::vector<uint8_t> host, target;
    if (!readFile(hostPath, host) || !readFile(targetPath, target)) {
        std::printf("check: cannot read the files\n");
        return 1;
    }
    const size_t inFrame = static_cast<size_t>(f.hostBytes) * channels;
    const size_t outFrame = static_cast<size_t>(f.blockBytes) * channels;
    const uint8_t silence = f.dsd ? 0x69 : 0x00;
    const size_t hostFrames = host.size() / inFrame;
    const size_t targetFrames = target.size() / outFrame;
    // What the wire should carry for every host frame.
    std::vector<uint8_t> expect(hostFrames * outFrame, 0);
    for (size_t h = 0; h < hostFrames; ++h)
        for (int c = 0; c < channels; ++c) {
            const uint8_t* s = &host[h * inFrame + static_cast<size_t>(c) * f.hostBytes];
            uint8_t* e = &expect[h * outFrame + static_cast<size_t>(c) * f.blockBytes];
            std::memcpy(e + f.zeroBytes, s + f.firstByte, static_cast<size_t>(f.blockBytes - f.zeroBytes));
        }
    const auto T = [&](size_t i) { return &target[i * outFrame]; };
    const auto E = [&](size_t i) { return &expect[i * outFrame]; };
    const auto quiet = [&](size_t i) {
        const uint8_t* t = T(i);
        for (size_t k = 0; k < outFrame; ++k)
            if (t[k] != silence) return false;
        return true;
    };
    // Do target frames from t on equal host frames from h on, for a run of n?
    const auto runMatches = [&](size_t t, size_t h, size_t n) {
        if (t + n > targetFrames || h + n > hostFrames) return false;
        return std::memcmp(T(t), E(h), n * outFrame) == 0;
    };
    constexpr size_t kResync = 32;

    size_t t = 0;
    while (t < targetFrames && quiet(t))
        ++t;
    const size_t lead = t;
    size_t h = 0, equal = 0;
    std::vector<Stretch> silences, missing, differing;
    size_t trailing = 0;
    bool lost = false;
    while (t < targetFrames && h < hostFrames) {
        if (std::memcmp(T(t), E(h), outFrame) == 0) {
            ++t;
            ++h;
            ++equal;
            continue;
        }
        if (quiet(t)) {
            size_t end = t;
            while (end < targetFrames && quiet(end))
                ++end;
            if (end == targetFrames) {
                trailing = end - t;
                t = end;
                break;
            }
            silences.push_back({h, end - t});
            t = end;
            continue;
        }
        // Frames missing from the target: the host's signal goes on further along.
        size_t skip = 0;
        for (size_t k = 1; h + k + kResync <= hostFrames; ++k)
            if (runMatches(t, h + k, kResync)) {
                skip = k;
                break;
            }
        if (skip != 0) {
            missing.push_back({h, skip});
            h += skip;
            continue;
        }
        // Frames that are nobody's: the host's signal goes on after them.
        size_t extra = 0;
        for (size_t k = 1; t + k + kResync <= targetFrames && k <= static_cast<size_t>(rate); ++k)
            if (runMatches(t + k, h, kResync)) {
                extra = k;
                break;
            }
        if (extra == 0) {
            differing.push_back({h, targetFrames - t});
            lost = true;
            break;
        }
        differing.push_back({h, extra});
        t += extra;
    }
    // Host frames after the target's last: what had not reached the target
    // when the stream ended (the length below judges it).
    const size_t tail = hostFrames - h;

    size_t silentFrames = 0, missingFrames = 0, differingFrames = 0;
    for (const Stretch& s : silences)
        silentFrames += s.frames;
    for (const Stretch& s : missing)
        missingFrames += s.frames;
    for (const Stretch& s : differing)
        differingFrames += s.frames;
    const auto ms = [&](size_t frames) {
        return static_cast<double>(frames) * 1000.0 / (f.dsd ? rate / 32 : rate);
    };
    std::printf("check: %zu leading silent frames, %zu frames equal to the host's, %zu host frames written, "
                "%zu trailing silent frames, %zu host frames after the target's last\n",
                lead, equal, hostFrames, trailing, tail);
    std::printf(
        "check: %zu stretches of inserted silence (%zu frames, %.1f ms), %zu of missing frames (%zu), "
        "%zu of differing frames (%zu)\n",
        silences.size(), silentFrames, ms(silentFrames), missing.size(), missingFrames, differing.size(),
        differingFrames);
    const auto list = [&](const char* what, const std::vector<Stretch>& v) {
        for (size_t i = 0; i < v.size() && i < 20; ++i)
            std::printf("check:   %s at %.3f s (host frame %zu): %zu frames, %.1f ms\n", what,
                        ms(v[i].hostFrame) / 1000.0, v[i].hostFrame, v[i].frames, ms(v[i].frames));
        if (v.size() > 20) std::printf("check:   ... %zu more\n", v.size() - 20);
    };
    list("silence inserted", silences);
    list("missing", missing);
    list("differing", differing);
    if (lost) std::printf("check:   the target's samples never matched the host's again\n");
    const bool ok = equal > 0 && missing.empty() && differing.empty();
    // The content only: inserted silence is the stream's continuity, reported above.
    std::printf("check: content %s\n", ok ? "PASS" : "FAIL");

    // The length: how far into the host's signal the target's samples reach,
    // against the frames asked for (a DSD frame is a 32-bit word per channel).
    // Frames missing inside that reach did not arrive: they count against it.
    const size_t asked = static_cast<size_t>(std::llround(seconds * (f.dsd ? rate / 32 : rate)));
    const size_t reached = std::min(h, asked);
    size_t missingInside = 0;
    for (const Stretch& s : missing)
        if (s.hostFrame < reached) missingInside += std::min(s.frames, reached - s.hostFrame);
    const size_t received = reached - missingInside;
    const bool whole = received == asked;
    std::printf("check: length: the target received %.3f s of the %.3f s asked for (%zu of %zu frames",
                ms(received) / 1000.0, seconds, received, asked);
    if (whole)
        std::printf(")\n");
    else if (missingInside == 0)
        std::printf("; %zu frames, %.3f s short)\n", asked - received, ms(asked - received) / 1000.0);
    else
        std::printf("; %zu frames, %.3f s short: %zu lost inside the stream, %zu after its end)\n",
                    asked - received, ms(asked - received) / 1000.0, missingInside, asked - reached);
    if (hostFrames < asked)
        std::printf("check:   the host recorded only %zu frames: the driver stopped asking for more\n",
                    hostFrames);
    // The verdict names what happened: frames lost on the way inside a stream
    // that went on to its end are not a stream that ended early.
    if (whole) {
        std::printf("check: length PASS\n");
    } else {
        std::string why;
        if (missingInside != 0) {
            char text[160];
            std::snprintf(text, sizeof text, "%zu frames (%.3f s) lost inside the stream", missingInside,
                          ms(missingInside) / 1000.0);
            why = text;
        }
        if (asked > reached) {
            char text[160];
            std::snprintf(text, sizeof text, "%sthe stream ended %.3f s early", why.empty() ? "" : "; ",
                          ms(asked - reached) / 1000.0);
            why += text;
        }
        std::printf("check: length FAIL: %s\n", why.c_str());
    }
    if (!ok) return 1;
    return whole ? 0 : 6;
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
    if (format == nullptr || channels < 1 || channels > 8 || buffer < 1 || rate <= 0 || !(seconds > 0))
        return usage();
    if (mode == "check") {
        if (rest.size() != 2) return usage();
        // The type the host really wrote, when play recorded one.
        std::ifstream written(rest[0] + ".format");
        std::string name;
        if (written >> name && findFormat(name) != nullptr) format = findFormat(name);
        return check(*format, channels, rate, seconds, rest[0], rest[1]);
    }
    if (mode != "play") return usage();

    // The driver's log lines: it sends them to [::1]:19640.
    VORPA::UDPV6 logSocket;
    VORPA::IPAddress logAddress = VORPA::IPAddress::loopback(19640);
    const bool logging = logSocket.open() && logSocket.bind(logAddress);
    // Room for the bursts of a late stream, so the counts below miss no line.
    if (logging) platform::socketSetReceiveBuffer(logSocket.handle(), 8 << 20);
    const uint64_t dropsAtStart = platform::udp6ReceiveBufferDrops();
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
        printLines(""); // every driver line: what it found and where it stopped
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
        ASIOChannelInfo info = {};
        driver->getChannelInfo(&info);
        const Format* written = formatForType(format, info.type);
        if (written != format)
            std::printf("the driver announces sample type %d: the host writes %s instead of %s\n", info.type,
                        written->name, format->name);
        format = written;
        gPlayer.format = format;
        gPlayer.rate = rate;
        gPlayer.frequency = frequency;
        gPlayer.ditherLsb = format->isFloat ? std::ldexp(1.0, -23)
                                            : std::ldexp(1.0, -(8 * std::min(format->blockBytes, 3) - 1));
        gPlayer.buffers.assign(static_cast<size_t>(used), ASIOBufferInfo{});
        for (int32_t c = 0; c < used; ++c)
            gPlayer.buffers[static_cast<size_t>(c)] = {ASIOFalse, c, {nullptr, nullptr}};
        const int32_t size = format->dsd ? buffer * 32 : buffer;
        gPlayer.halfBytes = format->dsd ? size / 8 : size * format->hostBytes;
        gPlayer.scratch.assign(static_cast<size_t>(gPlayer.halfBytes) * static_cast<size_t>(used), 0);
        makeTables(gPlayer);
        // One half's time at the stream's pace (DSD: one bit a sample).
        gPlayer.period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * size / rate));
        if (const char* stall = std::getenv("QV_DEMO_HOST_STALL")) gPlayer.stallMs = std::atoll(stall);
        gPlayer.recordFrames = static_cast<uint64_t>(std::llround(seconds * rate));
        if (!hostOut.empty()) {
            // Two seconds of the stream, at least 4 MB: the writer never falls that far behind.
            const double bytesPerSecond = format->dsd ? rate / 8 * used : rate * format->hostBytes * used;
            const size_t ringBytes =
                std::max<size_t>(size_t{4} << 20, static_cast<size_t>(2 * bytesPerSecond));
            if (!gPlayer.recorder.open(hostOut, ringBytes)) {
                std::printf("cannot write %s\n", hostOut.c_str());
                driver->Release();
                return finish(1);
            }
            std::ofstream(hostOut + ".format") << format->name << "\n";
        }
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
            std::fflush(stdout);
            const uint64_t asked = gPlayer.recordFrames;
            const uint64_t bufferFrames = static_cast<uint64_t>(size);
            const uint64_t recorded = (asked + bufferFrames - 1) / bufferFrames * bufferFrames;
            // The driver asks at the stream's pace once the target plays; its
            // start, and a loaded machine, may hold it up for a while. Once it
            // has asked, a driver that asks for nothing more for 5 s (or eight
            // buffers, when longer) has ended the stream: its target went.
            using Clock = std::chrono::steady_clock;
            const auto begin = Clock::now();
            const auto deadline =
                begin + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1500) + 15000);
            const auto stall = std::chrono::milliseconds(std::max<int64_t>(
                5000, static_cast<int64_t>(8000.0 * static_cast<double>(bufferFrames) / rate)));
            const auto playedUntil = [&](uint64_t frames) {
                uint64_t last = gPlayer.played.load(std::memory_order_relaxed);
                auto moved = Clock::now();
                while (last < frames && Clock::now() < deadline && !gResetRequested &&
                       !gPlayer.recorder.overflowed() && (last == 0 || Clock::now() - moved < stall)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    const uint64_t now = gPlayer.played.load(std::memory_order_relaxed);
                    if (now != last) moved = Clock::now();
                    last = now;
                }
                return last >= frames;
            };
            const bool playedAll = playedUntil(recorded);
            if (gPlayer.recorder.overflowed()) {
                // The recording has a hole from here on: nothing after it can be
                // checked, so the stream ends now rather than at its length.
                const uint64_t played = gPlayer.played.load();
                std::printf("the host's recording fell behind at %.3f s of the %.3f s (its writer could not "
                            "store %.1f MB/s): stopping the stream now\n",
                            static_cast<double>(played) / rate, seconds,
                            (format->dsd ? rate / 8 : rate * format->hostBytes) * used / 1e6);
            } else if (playedAll) {
                // The last recorded frames are still in the driver's ring: its
                // blocks (the count it logs, raised for short buffers; with
                // ASIOBufferMulti as many times more as the rate is a multiple
                // of its base) and the target's latency, half a second at most.
                const long long logged = largestAfter("byte x ");
                const uint64_t configured = logged > 0 ? static_cast<uint64_t>(logged) : 6;
                const uint64_t raised = static_cast<uint64_t>(std::max(largestAfter("raised to "), 0ll));
                const double base = std::fmod(rate, 44100.0) == 0 ? 44100.0 : 48000.0;
                const uint64_t multiple = std::max<uint64_t>(
                    1, static_cast<uint64_t>(format->dsd ? rate / (base * 32) : rate / base));
                const uint64_t blocks = std::max(raised, configured * multiple);
                playedUntil(recorded + blocks * bufferFrames + static_cast<uint64_t>(rate / 2));
                if (gResetRequested) printResetRequest();
            } else {
                const uint64_t played = gPlayer.played.load();
                if (gResetRequested) printResetRequest();
                std::printf("short stream: the driver took %.3f s of the %.3f s asked for (%llu of %llu "
                            "frames) and stopped asking (waited %.1f s)\n",
                            static_cast<double>(played) / rate, seconds,
                            static_cast<unsigned long long>(played), static_cast<unsigned long long>(asked),
                            std::chrono::duration<double>(Clock::now() - begin).count());
                status = 6;
            }
            gPlayer.record = false;
            driver->stop();
            ASIOSamples position = {};
            ASIOTimeStamp stamp = {};
            driver->getSamplePosition(&position, &stamp);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::printf("negotiated:\n");
            printNegotiated({"Quorvel connect Sink", "init compleat", "Skip MTU", "MTU", "latency", "multi",
                             "packet library", "start SPEED", "configTransfer", "start cycle=", "Priority",
                             "not allowed", "wake-latency"});
            if (gResetRequested) printLastLines();
            const uint64_t frames = (static_cast<uint64_t>(position.hi) << 32) | position.lo;
            std::printf("summary: buffer switches %llu, sample position %llu\n",
                        static_cast<unsigned long long>(gPlayer.switches.load()),
                        static_cast<unsigned long long>(frames));
            // The late cycles and dry-ring blocks are counted from the driver's
            // log lines: with no line received they are not known, not 0.
            const char* uncounted = !logging              ? "not counted (log port 19640 taken)"
                                    : countLines("") == 0 ? "not counted (driver log off)"
                                                          : nullptr;
            if (uncounted != nullptr) {
                std::printf("summary: late cycles, resend lines and dry-ring lines %s\n", uncounted);
            } else {
                // The driver tells its late cycles in one "over time" line a
                // second at most: the latest lateness (us) of the period, its
                // late counter, then "late cycles " and their count.
                std::printf(
                    "summary: late cycles (\"over time\") %lld, resend lines %zu, dry-ring lines %zu\n",
                    lateCycleCount(), countLines("resend"), countLines("not enough"));
                std::printf("summary: largest late cycle %.3f ms\n",
                            static_cast<double>(std::max(largestAfter("over time "), 0ll)) / 1000.0);
                std::printf(
                    "summary: late-cycle lines (one a second at most) whose latest was over 1 ms %zu, "
                    "over 5 ms %zu, over 10 ms %zu\n",
                    countAbove("over time ", 1000), countAbove("over time ", 5000),
                    countAbove("over time ", 10000));
            }
            // The host's own share: callbacks that take longer than their
            // buffer period, often or for long, hold the driver's buffer
            // thread up until its ring runs dry, however early it asks.
            const uint64_t switches = gPlayer.switches.load();
            const uint64_t overruns = gPlayer.overruns.load();
            std::printf("summary: host callback: longest %.1f us, mean %.1f us, buffer period %.1f us; ",
                        static_cast<double>(gPlayer.longestNs.load()) / 1e3,
                        switches == 0 ? 0.0 : static_cast<double>(gPlayer.totalNs.load()) / 1e3 / switches,
                        static_cast<double>(gPlayer.period.count()) / 1e3);
            if (overruns == 0)
                std::printf("none took longer than its period\n");
            else
                std::printf("%llu of %llu took longer than their period\n",
                            static_cast<unsigned long long>(overruns),
                            static_cast<unsigned long long>(switches));
            // Drops on this side are datagrams (log lines, answers) its sockets had no room for.
            std::printf("summary: host-side receive-buffer drops %llu\n",
                        static_cast<unsigned long long>(platform::udp6ReceiveBufferDrops() - dropsAtStart));
        }
        driver->disposeBuffers();
    }
    driver->Release();
    if (!gPlayer.recorder.close()) {
        std::printf("the host's recording is incomplete (%s)\n",
                    gPlayer.recorder.overflowed() ? "its writer fell behind" : "a write failed");
        if (status == 0) status = 5;
    }
    return finish(status);
}
