// The stream session's handling of what the target sends, on the real session
// and its worker over an in-process socket (ScriptSocket.h): the handshake
// answers (sink formats, target information, latency, channel, data size and
// MTU probes), the pre-connect and client name, the stream's opening answer
// and everything that arrives while it streams (feedback of each kind, resend
// requests, info and status, debug texts, the disconnect answer). The first
// bytes choose the session's settings and how far it goes; the rest is the
// script of received datagrams. An entry with bit 4 is where the host stops
// playing and asks for the disconnect. With SYNC_FUZZ_TRACE set, each input
// writes how far it got (handshake, stream) to stderr, to check seeds.
#include "ScriptSocket.h"

#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/sync/Sync.h"

#include "vorpa/LogTarget.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace QUORVEL;

namespace {

constexpr size_t kPrefix = 4;
constexpr uint64_t kStereo32At48k = 0x2ull | StreamFormat::kPcm32 | (4ull << 32) | (1ull << 35);
constexpr uint64_t kStereo16At48k = 0x2ull | StreamFormat::kPcm16 | (4ull << 32) | (1ull << 35);
constexpr uint64_t kDsd64Stereo =
    0x2ull | StreamFormat::kDsd1 | StreamFormat::kMsbFirst | (2ull << 32) | (1ull << 35);

class FuzzSync : public Sync {
  public:
    FuzzSync(VORPA::EthernetSocket* control) : Sync(control, nullptr) {}
    ~FuzzSync() override { stopWorker(); }
    bool nextBlock(BlockRecord& block, uint64_t, uint8_t*) override {
        for (size_t i = 0; i < sizeof data_; ++i)
            data_[i] = static_cast<uint8_t>(next_++);
        block.data = data_;
        block.bytes = sizeof data_;
        return true;
    }

  private:
    uint8_t data_[200];
    uint8_t next_ = 1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        setLogLevel(7); // every log line is formatted too (no log target: nothing is sent)
        return true;
    }();
    (void)once;
    static const bool trace = std::getenv("SYNC_FUZZ_TRACE") != nullptr;
    if (size < kPrefix || size > 100000) return 0;
    const uint8_t d0 = data[0], d1 = data[1], d2 = data[2], d3 = data[3];

    fuzzing::ScriptSocket socket;
    socket.load(data + kPrefix, size - kPrefix);
    FuzzSync s(&socket);
    std::atomic<bool> playing{false};
    socket.onSend = [&](const VORPA::BufferList&) {
        // The host starts playing with the stream's first cycle.
        if (!playing.load() && s.state() == SessionState::Playing) {
            playing = true;
            s.setPlaying();
        }
    };
    socket.onAction = [&] {
        s.clearPlaying();
        s.requestDisconnect();
    };

    const uint32_t thredBits[4] = {0, ThredBit::NoMtuRaise, ThredBit::NoStatusReq | ThredBit::NoFastFeedback,
                                   ThredBit::NoRaw | ThredBit::ShortRing};
    const uint32_t thred =
        ThredBit::Critical | thredBits[d1 & 3] | (static_cast<uint32_t>((d1 >> 2) & 7) << 5);
    // The socket answers at once; the windows that the worker measures on the
    // clock are kept short so an input never idles.
    s.setTimes({.answer = PicoTime::fromMilliseconds(1), .streamOpen = PicoTime::fromMilliseconds(5)});
    s.setSyncTimes({.connectWait = PicoTime::fromSeconds(2),
                    .disconnectLimit = PicoTime::fromMilliseconds(50),
                    .minReceiveTimeout = PicoTime::fromMilliseconds(50)});
    if (s.open(thred, PicoTime::fromMilliseconds(1 + (d2 & 15)), 0, "fuzz host", 7, ~0u, ~0u, 0) != 1)
        return 0;
    const uint64_t desired[8] = {5, 0, 1, 2, 4, 3, 6, 7};
    s.setDesiredMultiStream(desired[(d0 >> 4) & 7]);
    const uint32_t mtus[4] = {0, 1500, 9000, 1280};
    PicoTime latency = PicoTime::fromMicroseconds(static_cast<uint64_t>(d2 >> 4) * 1000);
    if (s.connect(fuzzing::ScriptSocket::target(19642), latency, (d0 & 4) != 0, mtus[(d1 >> 5) & 3]) != 1)
        return 0;
    if (trace) std::fprintf(stderr, "connected: mode %u mtu %u\n", s.multiStreamMode(), s.mtu());
    if ((d0 & 3) == 0) return 0;

    // The format and profile the driver would choose.
    const uint64_t formats[4] = {kStereo32At48k, kStereo16At48k, kDsd64Stereo, kStereo32At48k | (2ull << 35)};
    const uint64_t host = formats[d3 & 3];
    if (s.sinkSupports(host))
        s.setFormats(host, host);
    else if (!s.selectDsdConversion(host))
        return 0;
    bool profiled = false;
    switch ((d3 >> 2) & 3) {
    case 0:
        profiled = s.fromCycleEvenProfile(PicoTime::fromMilliseconds(1), 1 + (d3 >> 4));
        break;
    case 1:
        profiled = s.configTransferAutoLimits(PicoTime::fromMicroseconds(2000), PicoTime(),
                                              PicoTime::fromMicroseconds(400));
        break;
    case 2:
        profiled = s.fitCycleProfile(PicoTime::fromMicroseconds(500 + 250 * (d3 >> 4)));
        break;
    default:
        profiled = s.fromMaxPacketProfile(PicoTime::fromMicroseconds(400));
        break;
    }
    if (!profiled || s.profileCount() == 0) return 0;

    if ((d0 & 8) != 0 && s.connectPre() != 1) return 0;
    if ((d0 & 3) == 1) return 0;

    if (!s.startStream()) return 0;
    (void)s.connectWait();
    // The worker ends by itself: the script runs out, the stream ends or the
    // disconnect exchange is over. Far longer than any input may take.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s.state() != SessionState::Stopped) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (s.disconnectRequested()) (void)s.disconnectWait();
    s.stopWorker();
    if (trace)
        std::fprintf(stderr, "streamed: %zu sends, playing %d\n", socket.sends(), playing.load() ? 1 : 0);
    return 0;
}
