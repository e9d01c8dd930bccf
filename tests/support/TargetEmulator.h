// The target side of a stream session, for tests, benchmarks and the demo: a
// sink that answers every request of the session handshake, opens the stream
// in plain UDP (mode 0), the two compact multi-stream forms (modes 1 and 2) or
// raw Ethernet frames (mode 4, read from a veth end through FrameCapture), and
// answers the stream with feedback, resend requests, status and disconnect
// answers, as its knobs say. Everything that arrives is recorded.
//
//     qvtest::EmulatorConfig config;              // a stereo 16/24/32-bit PCM sink
//     config.knob(6).reply = qvtest::Reply::Silent;   // LATENCY_REQ unanswered
//     qvtest::TargetEmulator target(config);
//     target.start();                             // inside the device's namespace
//     ... host connects to [::1]:target.port() (or finds it through the responder) ...
//     target.waitAudioPackets(1000, 5000);
//     auto packets = target.packets();            // arrival, sequence, flags, payload
//     target.writeWav("/tmp/out.wav");
//
// With config.withResponder the emulator also runs the device's responder
// (QUORVEL::Target) and registers its sink there (port registration to
// [::1]:19638), so discovery and sink registration give the host its port.
//
// In hostile mode (config.hostile) the emulator mutates a share of every
// datagram it sends (answers, feedback, resend requests) with a seeded random
// sequence, and while a stream is open sends random datagrams to the host's
// session port; hostileLog() lists what it did.
//
// Threads: one thread serves both UDP sockets and sends every answer; in mode
// 4 a second one reads the frames. The accessors copy under a lock and may be
// called from any thread.
#pragma once

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace VORPA {
class UDPV6;
}
namespace QUORVEL {
class Target;
}

namespace qvtest {

// How one request code is answered.
enum class Reply {
    Answer, // the positive answer (flag bit 0)
    Reject, // the answer code with flags 0 (the host sees no data)
    Echo,   // the request sent back as it came
    Silent, // nothing
    Late,   // the positive answer after lateMs
};

struct RequestKnob {
    Reply reply = Reply::Answer;
    uint32_t lateMs = 100;
    // Answer only the first `count` requests of this code as above, the rest
    // positively (all ones: every one).
    uint32_t count = ~0u;
};

// How the answers to the host's info requests (AUDIO_ANS feedback) are coded.
enum class Feedback {
    None,   // no answer to info requests
    Zero,   // p0 = p1 = p2 = 0 (kind 0)
    Offset, // p0 = 0x2000 + v / 2 (kind 1)
    Signed, // p0 = 0x8000 | 15-bit v (kind 2)
    Fill,   // p0 = 0, p1 = fill, p2 = target fill (kind 3)
};

// A resend request sent once the given number of audio packets arrived:
// p1 = (next expected sequence - back), p2 = count (p2 is only logged by hosts).
struct ResendRequest {
    uint32_t afterPackets = 0;
    uint16_t back = 0;
    uint16_t count = 0;
    // Absolute first sequence instead of `back` (when set).
    bool absolute = false;
    uint16_t first = 0;
};

// Hostile mode: what may be done to a datagram the emulator sends (bits of
// HostileConfig::kinds).
struct Mutation {
    enum : uint32_t {
        Length = 1 << 0,    // a wrong length word: 0, under the header, over the datagram, odd pad counts
        Code = 1 << 1,      // a wrong command code (the request's, a neighbour, 0, 0xFFFF) or magic word
        Flags = 1 << 2,     // wrong flags: 0, all ones, random bits flipped
        Params = 1 << 3,    // random parameter words
        Limits = 1 << 4,    // parameters and the 64-bit value at their limits (0, 1, 0x7FFF, 0x8000, 0xFFFF)
        Truncate = 1 << 5,  // the datagram cut short (also inside the header)
        Payload = 1 << 6,   // random payload bytes, appended or over the payload, up to beyond a packet
        Duplicate = 1 << 7, // the (possibly mutated) datagram sent twice
        All = 0xFF,
    };
};

struct HostileConfig {
    // The seed of every random choice: one seed, one sequence of mutations
    // (for the same sequence of requests).
    uint64_t seed = 0;
    uint32_t kinds = 0;    // Mutation bits; 0: hostile mode off
    uint32_t percent = 30; // chance (percent) that a datagram sent is mutated
    // While a stream is open: one random datagram to the host's session port
    // this often (0: none). Noise has its own random sequence, so the
    // mutations of the answers stay the same however many are sent.
    uint32_t noiseEveryMs = 0;
};

struct EmulatorConfig {
    // ---- Handshake values ----
    uint64_t summary = 0x2000F00; // SINK_FORMAT_REQ u64 0: PCM 16/24/32 (add 0x100000/0x10000 ... for DSD)
    uint64_t pcmMask = 0;         // 0: all 2-channel 16/24/32-bit PCM at 44.1/48 kHz x1..x4
    uint64_t dsdLsbMask = 0;
    uint64_t dsdMsbMask = 0;
    uint16_t minCycle = 0, maxCycle = 0, profileFlags = 0; // TARGET_INFO_ANS (10 us units)
    bool targetInfoData = true;                            // false: answered without payload values (all 0)
    uint16_t latency = 100, hardwareLatency = 20, maximumLatency = 2000; // 100 us units
    uint16_t synchroCapability = 0; // SYNCHRO_CHANNEL_ANS p0 (value 2 mode 2, value 4 raw)
    uint16_t minimumMtu = 1500, byteLimit = 15000, requestedMtu = 1500;
    uint32_t maximumMtu = 0;
    // MTU probes: the largest datagram answered (0: any), and a wrong sum in every answer.
    uint32_t probeLimit = 0;
    bool probeWrongSum = false;
    std::map<uint16_t, RequestKnob> knobs; // by request code

    // ---- Stream opening ----
    // Play answer p1 in modes 1, 2 (0 = stream in plain UDP layout on the main port).
    bool multiStreamPort = true;
    bool invertPhase = false; // answer flags 0x100: inverted polarity
    // Mode 4: the veth end the frames arrive on, its MAC (sent in the play
    // answer), the EtherType and sub-type announced.
    std::string rawDevice;
    std::array<uint8_t, 6> rawMac{};
    uint16_t etherType = 0x88B5;
    uint8_t subType = 0x01;

    // ---- During the stream ----
    Feedback feedback = Feedback::Fill;
    // A fixed feedback value v (1/16384 units) for Offset and Signed; Fill uses the clock.
    int16_t feedbackValue = 0;
    // Fill: the level of the device's buffer is answered (frames received minus
    // frames played by the playback clock, which starts the playout delay after
    // the first packet; 0 when it ran dry), against this target level (frames;
    // 0 = the playout delay). Frames of DSD are words per channel.
    uint32_t targetFill = 0;
    // The playback clock runs this many ppm fast (negative: slow).
    double clockPpm = 0;
    std::vector<ResendRequest> resends;
    // After this many audio packets the target answers nothing any more (0: never).
    uint32_t silentAfterPackets = 0;
    // Keep the payload of every packet in the recorder (the samples are kept anyway).
    bool keepPayloads = true;
    // Keep the samples at all (a long soak only counts them).
    bool keepSamples = true;
    // The playback clock starts this long after the first audio packet (the
    // device's own buffer); a packet that arrives after the clock has played
    // everything before it is an underrun. 0: the latency the host asked for in
    // its pre-connect request, else the one the device announces.
    uint32_t playoutDelayUs = 0;

    // ---- Device ----
    uint16_t port = 0; // the session socket's port (0: any free one)
    bool withResponder = false;
    uint32_t responderInterface = 0xFFFFFFFF; // Target::open(interfaceIndex): all ones = ::1 only
    uint16_t sinkNumber = 1;
    std::string sinkName = "emulated sink";
    // The level of the thread that serves both sockets (0 time-critical, 1
    // highest, 2 normal). A benchmark that sets its senders beside the
    // emulator on the same processors runs it at their level, so the
    // emulated device takes no core away from them that a real one would not.
    uint32_t serveLevel = 0;

    // ---- Hostile mode ----
    HostileConfig hostile;

    RequestKnob& knob(uint16_t code) { return knobs[code]; }
};

// One audio packet as it arrived.
struct PacketRecord {
    PicoTime arrival;      // when the system received it (where it keeps the time), else when it was read
    uint32_t index = 0;    // arrival count, from 0
    uint32_t layout = 0;   // 0 header, 1 trailing byte, 2 leading bytes, 3 raw frame
    uint16_t sequence = 0; // layout 0: p0; other layouts: the arrival count
    uint16_t flags = 0;    // layout 0: the flags word; other layouts: the command byte
    uint32_t size = 0;     // payload bytes
    bool resent = false;   // layout 0: a sequence seen before
    std::vector<uint8_t> payload;
};

// What the stream looked like from the device's side.
struct StreamStats {
    uint64_t audioPackets = 0;
    uint64_t framesReceived = 0;
    // Times the playback clock ran out of received frames (each dry stretch once).
    uint64_t underruns = 0;
    // The lowest fill seen against the delayed playback clock (frames), and
    // when (time since the first audio packet).
    int64_t lowestFill = 0;
    PicoTime lowestFillAt;
    // When the first underrun began (time since the first audio packet).
    PicoTime firstUnderrunAt;
    // The largest interval between two audio packets.
    PicoTime largestGap;
    // Datagrams the system dropped because the receive buffer was full (this
    // namespace's UDP/IPv6 counter, since start).
    uint64_t receiveDrops = 0;
};

// One other message from the host (handshake, status, disconnect ...).
struct RequestRecord {
    PicoTime arrival;
    uint16_t command = 0;
    uint16_t flags = 0;
    uint16_t param[4] = {0, 0, 0, 0};
    uint32_t size = 0; // datagram bytes
    std::vector<uint8_t> payload;
    uint64_t value64() const {
        return uint64_t{param[0]} | uint64_t{param[1]} << 16 | uint64_t{param[2]} << 32 |
               uint64_t{param[3]} << 48;
    }
};

// One answer to an info request.
struct FeedbackRecord {
    PicoTime sent;
    uint16_t p0 = 0, p1 = 0, p2 = 0;
    // What the device's buffer held then: frames received - frames played by
    // the playback clock, which starts the playout delay after the first
    // packet (negative: it ran dry).
    int64_t fill = 0;
};

class TargetEmulator {
  public:
    explicit TargetEmulator(EmulatorConfig config);
    ~TargetEmulator();
    TargetEmulator(const TargetEmulator&) = delete;
    TargetEmulator& operator=(const TargetEmulator&) = delete;

    // Opens the sockets on [::] (the responder too when asked) and starts the
    // threads, in the calling thread's namespace.
    bool start();
    void stop();

    // The session port hosts connect to.
    uint16_t port() const { return port_; }
    // The compact multi-stream port (modes 1 and 2).
    uint16_t streamPort() const { return streamPort_; }
    // The session address on loopback, for tests that skip discovery.
    VORPA::IPAddress loopbackAddress() const;

    // ---- Recorder ----
    std::vector<PacketRecord> packets() const;
    std::vector<RequestRecord> requests() const;
    std::vector<RequestRecord> requests(uint16_t command) const;
    std::vector<FeedbackRecord> feedbacks() const;
    size_t audioPackets() const;
    size_t requestCount(uint16_t command) const;
    // The audio bytes in arrival order, resent packets left out (layout 0).
    std::vector<uint8_t> samples() const;
    // The format word of the stream (SESSION_REQ / PLAY_REQ), 0 before.
    uint64_t streamFormat() const;
    // The mode the host asked for (0 session request, else PLAY_REQ flags: 1, 2, 3 = raw).
    uint32_t streamMode() const;
    std::string clientName() const;
    bool disconnected() const;
    // A stream request from another host while a stream was open replaces
    // that stream, as a device with one stream does: the host of the old
    // one gets no feedback any more, its audio packets are counted here and
    // dropped (it still gets answers to its other requests, status included).
    uint64_t replacedStreams() const;
    uint64_t closedStreamPackets() const;
    // Frames received minus frames played by the emulated playback clock now.
    int64_t fill() const;
    // When the device sounds received frame n (counted from the first frame
    // that arrived, silence the host sent included): its playback clock plays
    // frame n the playout delay plus n frames after the first audio packet,
    // and its output stage adds the hardware latency it announces. 0 before
    // the first audio packet.
    PicoTime playTime(uint64_t frame) const;
    StreamStats streamStats() const;
    // Waits until at least n audio packets arrived (false on time-out).
    bool waitAudioPackets(size_t n, uint32_t timeoutMs) const;
    // Waits until a request of the code arrived (false on time-out).
    bool waitRequest(uint16_t command, uint32_t timeoutMs) const;
    void clear();

    // The samples as a WAV file (PCM formats: integer or float) or raw bytes.
    bool writeWav(const std::string& path) const;
    bool writeRaw(const std::string& path) const;

    // Knobs may change while running.
    void setKnob(uint16_t code, RequestKnob knob);
    void setFeedback(Feedback kind, int16_t value);
    void setClockPpm(double ppm);
    void setSilent(bool silent);
    // Sends a resend request now (p1 = next expected - back).
    void requestResend(uint16_t back, uint16_t count);

    // ---- Hostile mode ----
    // One line per mutated datagram and per noise datagram ("answer 5: code
    // 0xffff", "noise 12 bytes ..."), in the order sent; for a failing test's output.
    std::vector<std::string> hostileLog() const;
    uint64_t hostileMutations() const;
    uint64_t hostileNoise() const;

  private:
    struct Pending {
        PicoTime due;
        std::vector<uint8_t> bytes;
        VORPA::IPAddress to;
    };

    void serve();
    void captureFrames();
    void onRequest(const uint8_t* bytes, size_t n, const VORPA::IPAddress& from);
    void onAudio(uint32_t layout, uint16_t sequence, uint16_t flags, bool info, const uint8_t* payload,
                 size_t size);
    void answer(uint16_t request, const uint8_t* bytes, size_t n, const VORPA::IPAddress& to,
                std::vector<uint8_t> positive);
    void queue(std::vector<uint8_t> bytes, const VORPA::IPAddress& to, PicoTime due);
    void sendFeedbackLocked(PicoTime now);
    void sendResendLocked(uint16_t first, uint16_t count);
    int64_t fillLocked(PicoTime now) const;
    int64_t playoutDelayFramesLocked() const;
    double framesPerSecondLocked() const;
    void registerSink();
    void mutateLocked(std::vector<uint8_t>& m, const VORPA::IPAddress& to, PicoTime due);
    void sendNoiseLocked(PicoTime now, std::vector<Pending>& out);

    EmulatorConfig config_;
    std::unique_ptr<VORPA::UDPV6> socket_;
    std::unique_ptr<VORPA::UDPV6> stream_;
    std::unique_ptr<QUORVEL::Target> responder_;
    uint16_t port_ = 0;
    uint16_t streamPort_ = 0;
    std::thread server_;
    std::thread capture_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<uint16_t, uint32_t> counts_;
    std::deque<Pending> pending_;
    // Deques and chunks: a long stream never copies what it recorded, so the
    // serving thread never stalls and the socket never overflows meanwhile.
    std::deque<PacketRecord> packets_;
    std::vector<RequestRecord> requests_;
    std::vector<FeedbackRecord> feedbacks_;
    static constexpr size_t kChunkBytes = size_t{1} << 20;
    std::vector<std::unique_ptr<uint8_t[]>> sampleChunks_;
    size_t sampleBytes_ = 0;
    void appendSamplesLocked(const uint8_t* bytes, size_t n);
    StreamStats stats_;
    PicoTime lastAudio_;
    bool dry_ = false;
    uint64_t dropsAtStart_ = 0;
    std::atomic<uint64_t> drops_{0};
    VORPA::IPAddress host_; // where stream answers go (the sender of the stream request)
    bool haveHost_ = false; // a stream request came
    uint64_t replaced_ = 0;
    uint64_t closedPackets_ = 0;
    // Audio from another sender than the stream's host (mutex_ held): counted, true.
    bool toClosedStreamLocked(const VORPA::IPAddress& from);
    uint64_t format_ = 0;
    uint32_t mode_ = 0;
    std::string clientName_;
    bool disconnected_ = false;
    bool silent_ = false;
    uint16_t expected_ = 0; // next new sequence (layout 0)
    bool anySequence_ = false;
    uint64_t framesReceived_ = 0;
    PicoTime firstAudio_;
    bool haveFirstAudio_ = false;
    uint32_t targetFill_ = 0;
    uint16_t requestedLatency_ = 0; // CONNECTPRE_REQ p1, 100 us units
    size_t nextResend_ = 0;
    PicoTime arrival_; // the system's arrival time of the datagram being handled (0: none)

    // Hostile mode.
    std::mt19937_64 answerRandom_;
    std::mt19937_64 noiseRandom_;
    bool streamOpen_ = false; // a stream request was answered and no disconnect came yet
    PicoTime lastNoise_;
    uint64_t mutations_ = 0;
    uint64_t noise_ = 0;
    std::vector<std::string> hostileLog_;
};

} // namespace qvtest
