// labels: net threaded
// The stream session against a small scripted peer on [::1]: the handshake and
// its failures, the worker's audio packets, pre-roll, info requests, resends,
// a silent target and the disconnect exchange.
#include "quorvel/message/ConnectionBuffer.h"
#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/Sync.h"
#include "support/PatternSync.h"
#include "support/WaitUntil.h"

#include "../../quorvel/sync/src/SyncWorker.h"

#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace QUORVEL;

namespace {

// Late: the answer to the first try of a request goes out only when the second
// try arrives, and the second try's answer a few milliseconds after that, as
// from a target that was busy for longer than one answer window.
enum class How { Answer, Reject, Echo, Silent, Late };

struct Audio {
    uint16_t sequence, flags;
    std::vector<uint8_t> payload;
};

// Answers the session's requests by a table; records the audio.
class ScriptedPeer {
  public:
    ScriptedPeer() {
        socket_.setPacketSize(70000);
        EXPECT_TRUE(socket_.open());
        VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
        EXPECT_TRUE(socket_.bind(local));
        port_ = local.hostPort();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
    }
    VORPA::IPAddress address() const { return VORPA::IPAddress::loopback(port_); }

    void set(uint16_t code, How how) {
        std::lock_guard<std::mutex> l(m_);
        how_[code] = how;
    }
    std::vector<Audio> audio() {
        std::lock_guard<std::mutex> l(m_);
        return audio_;
    }
    size_t count(uint16_t code) {
        std::lock_guard<std::mutex> l(m_);
        return counts_[code];
    }
    bool waitAudio(size_t n, int ms) {
        for (int i = 0; i < ms; ++i) {
            if (audio().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits until the packet numbered sequence has arrived at least copies times.
    bool waitCopies(uint16_t sequence, size_t copies, int ms) {
        for (int i = 0; i < ms; ++i) {
            size_t seen = 0;
            for (const Audio& a : audio())
                seen += a.sequence == sequence;
            if (seen >= copies) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Sends an audio answer to the host (feedback or resend request).
    void sendAudioAnswer(uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2) {
        std::lock_guard<std::mutex> l(m_);
        send(SyncCode::AudioAns, flags, p0, p1, p2, 0, host_);
    }

    std::atomic<bool> silenceAudio{false}; // no feedback at all
    std::atomic<int> dropDisconnectAnswers{0};
    uint16_t capability = 0;
    uint16_t playPort = 0; // play answer p1
    uint16_t requestedMtu = 1500;

  private:
    struct Datagram {
        std::vector<uint8_t> bytes;
        VORPA::IPAddress to;
        std::chrono::steady_clock::time_point due;
    };
    // Where send() puts an answer: out at once, held for the next try, or later.
    enum class Route { Now, Hold, Later };

    void send(uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3,
              const VORPA::IPAddress& to, const std::vector<uint8_t>& payload = {}) {
        std::vector<uint8_t> m(MessageHeader::paddedTotal(static_cast<uint32_t>(payload.size())), 0);
        MessageHeader h;
        h.set(code, flags, p0, p1, p2, p3);
        h.length = MessageHeader::lengthWordFor(static_cast<uint32_t>(payload.size()));
        std::memcpy(m.data(), &h, 16);
        if (!payload.empty()) std::memcpy(m.data() + 16, payload.data(), payload.size());
        if (route_ == Route::Now) {
            socket_.sendTo(VORPA::BufferCS_const(m.data(), m.size()), to);
            return;
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        (route_ == Route::Hold ? held_ : later_).push_back({std::move(m), to, due});
    }
    void sendDue() {
        std::lock_guard<std::mutex> l(m_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = later_.begin(); it != later_.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            socket_.sendTo(VORPA::BufferCS_const(it->bytes.data(), it->bytes.size()), it->to);
            it = later_.erase(it);
        }
    }
    void serve() {
        VORPA::ByteBuffer buffer;
        while (!stop_) {
            sendDue();
            if (socket_.waitReadable(PicoTime::fromMilliseconds(1)) != 2) continue;
            VORPA::IPAddress from;
            socket_.receiveFrom(buffer, from);
            if (buffer.size() < 16) continue;
            MessageHeader h;
            std::memcpy(&h, buffer.data(), 16);
            std::lock_guard<std::mutex> l(m_);
            ++counts_[h.command];
            if (h.command == SyncCode::AudioData) {
                const size_t n = MessageHeader::lengthWordPayload(h.length);
                audio_.push_back(
                    {h.param[0], h.flags, std::vector<uint8_t>(buffer.data() + 16, buffer.data() + 16 + n)});
                if ((h.flags & 0x20) && !silenceAudio) send(SyncCode::AudioAns, 0, 0, 0, 0, 0, from);
                continue;
            }
            // Without an entry the channel request is rejected (plain UDP), the rest answered.
            const How how = how_.count(h.command)                      ? how_[h.command]
                            : h.command == SyncCode::SynchroChannelReq ? How::Reject
                                                                       : How::Answer;
            if (how == How::Silent || silenceAudio) continue;
            route_ = Route::Now;
            if (how == How::Late) {
                if (lateTries_[h.command]++ % 2 == 0) {
                    route_ = Route::Hold;
                } else {
                    for (Datagram& d : held_)
                        socket_.sendTo(VORPA::BufferCS_const(d.bytes.data(), d.bytes.size()), d.to);
                    held_.clear();
                    route_ = Route::Later;
                }
            }
            if (how == How::Echo) {
                socket_.sendTo(buffer.view(), from);
                continue;
            }
            const uint16_t ok = how == How::Answer || how == How::Late ? 1 : 0;
            const uint16_t a = static_cast<uint16_t>(h.command + 1);
            switch (h.command) {
            case SyncCode::SinkFormatReq: {
                const uint64_t sel = h.value64();
                // Summary: PCM; then the PCM mask: stereo 16/24/32 at 48 kHz x1..x4.
                const uint64_t v = sel == 0 ? 0xF00 : (0x2ull | 0xE00 | (4ull << 32) | (0xFull << 35));
                MessageHeader r;
                r.set64(a, ok, v);
                send(a, ok, r.param[0], r.param[1], r.param[2], r.param[3], from);
                break;
            }
            case SyncCode::LatencyReq:
                send(a, ok, h.param[0] ? h.param[0] : 100, 20, 2000, 0, from);
                break;
            case SyncCode::TargetInfoReq:
                send(a, ok, 0, 0, 0, 0, from);
                break;
            case SyncCode::SynchroChannelReq:
                send(a, ok, capability, 0, 0, 0, from);
                break;
            case SyncCode::DatasizeReq:
                if (buffer.size() > 16) { // a probe: answer the byte sum
                    uint16_t sum = 0;
                    for (size_t i = 16; i < buffer.size(); ++i)
                        sum = static_cast<uint16_t>(sum + buffer.data()[i]);
                    const uint32_t size = static_cast<uint32_t>(buffer.size());
                    std::vector<uint8_t> p(4);
                    std::memcpy(p.data(), &size, 4);
                    send(a, ok, 0, 0, 0, sum, from, p);
                } else {
                    send(a, ok, 1500, 15000, requestedMtu, 0, from);
                }
                break;
            case SyncCode::SessionReq:
            case SyncCode::PlayReq:
                host_ = from;
                send(a, ok, port_, playPort, 0, 0, from);
                break;
            case SyncCode::DisconnectReq:
                if (dropDisconnectAnswers > 0) {
                    --dropDisconnectAnswers;
                    break;
                }
                send(a, ok, 0, 0, 0, 0, from);
                break;
            default:
                send(a, ok, 0, 0, 0, 0, from);
                break;
            }
        }
    }

    VORPA::UDPV6 socket_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::map<uint16_t, How> how_;
    std::map<uint16_t, size_t> counts_;
    std::vector<Audio> audio_;
    VORPA::IPAddress host_;
    Route route_ = Route::Now;
    std::map<uint16_t, size_t> lateTries_;
    std::vector<Datagram> held_, later_;
};

using PatternSync = qvtest::PatternSync<96>;

constexpr uint64_t kStereo32At48k = 0x2ull | StreamFormat::kPcm32 | (4ull << 32) | (1ull << 35);

class SyncSession : public ::testing::Test {
  protected:
    const ProtocolTimes times{.answer = PicoTime::fromMilliseconds(20),
                              .streamOpen = PicoTime::fromMilliseconds(200)};
    const SyncTimes syncTimes{.connectWait = PicoTime::fromSeconds(3),
                              .minReceiveTimeout = PicoTime::fromMilliseconds(300)};
    bool handshake(PatternSync& s, ScriptedPeer& peer, uint32_t adapterMtu = 1500) {
        s.setTimes(times);
        s.setSyncTimes(syncTimes);
        if (s.open(0, PicoTime::fromMilliseconds(20), 0, "test host", 7, ~0u, ~0u, 0) != 1) return false;
        PicoTime latency = PicoTime::fromMilliseconds(5);
        return s.connect(peer.address(), latency, false, adapterMtu) == 1;
    }
    // 1 ms cycles of 48 frames (384 bytes) in one packet.
    static void oneMsProfile(PatternSync& s) {
        s.setFormats(kStereo32At48k, kStereo32At48k);
        ASSERT_TRUE(s.fromCycleEvenProfile(PicoTime::fromMilliseconds(1), 1));
    }
};

TEST_F(SyncSession, HandshakeStoresTheTargetsValues) {
    ScriptedPeer peer;
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer));
    EXPECT_EQ(s.pcmMask() & 0xFF00, 0xE00u);
    EXPECT_EQ(s.latency(), 50);
    EXPECT_EQ(s.hardwareLatency(), 20);
    EXPECT_EQ(s.maximumLatency(), 2000);
    EXPECT_EQ(s.multiStreamMode(), MultiStreamOff);
    EXPECT_EQ(s.maximumPayload(), 1432);
    EXPECT_EQ(s.maximumPackets(), 10);
    EXPECT_EQ(s.state(), SessionState::Stopped);
    EXPECT_EQ(s.maxFrameBytes(), 8u);
    EXPECT_TRUE(s.sinkSupports(kStereo32At48k));
}

TEST_F(SyncSession, HandshakeFailsOnEachRejectedEchoedOrSilentRequest) {
    for (uint16_t code : {SyncCode::SinkFormatReq, SyncCode::LatencyReq}) {
        for (How how : {How::Reject, How::Echo, How::Silent}) {
            ScriptedPeer peer;
            peer.set(code, how);
            PatternSync s;
            EXPECT_FALSE(handshake(s, peer)) << code << " " << static_cast<int>(how);
            EXPECT_EQ(s.state(), SessionState::Stopped);
        }
    }
    // An unanswered data-size request leaves the defaults; an unanswered
    // channel request with the desired mask 5 stays in plain UDP.
    for (uint16_t code : {SyncCode::DatasizeReq, SyncCode::SynchroChannelReq, SyncCode::TargetInfoReq}) {
        ScriptedPeer peer;
        peer.set(code, How::Silent);
        PatternSync s;
        EXPECT_TRUE(handshake(s, peer)) << code;
        EXPECT_EQ(s.multiStreamMode(), MultiStreamOff);
        EXPECT_EQ(s.maximumPayload(), 1432);
    }
}

TEST_F(SyncSession, StartSurvivesAnswersThatComeOneTryLate) {
    // Every request of the start is answered only after its second try, and
    // that try's own answer follows a little later, while the next request of
    // the same code may already wait: the start must take each answer for the
    // request it belongs to.
    ScriptedPeer peer;
    const uint16_t codes[] = {SyncCode::SinkFormatReq, SyncCode::TargetInfoReq, SyncCode::LatencyReq,
                              SyncCode::DatasizeReq,   SyncCode::ConnectPreReq, SyncCode::ClientNameReq,
                              SyncCode::SessionReq};
    for (uint16_t code : codes)
        peer.set(code, How::Late);
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer)) << (s.failedStep() ? s.failedStep() : "");
    EXPECT_EQ(s.pcmMask(), 0x2ull | 0xE00 | (4ull << 32) | (0xFull << 35));
    EXPECT_EQ(s.latency(), 50);
    EXPECT_EQ(s.hardwareLatency(), 20);
    oneMsProfile(s);
    ASSERT_EQ(s.connectPre(), 1) << (s.failedStep() ? s.failedStep() : "");
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    s.setPlaying();
    EXPECT_TRUE(peer.waitAudio(20, 3000));
    EXPECT_EQ(s.failedStep(), nullptr);
    // Two tries of each exchange, none more: two sink-format and two latency exchanges.
    EXPECT_EQ(peer.count(SyncCode::SinkFormatReq), 4u);
    EXPECT_EQ(peer.count(SyncCode::LatencyReq), 4u);
    for (uint16_t code :
         {SyncCode::TargetInfoReq, SyncCode::ConnectPreReq, SyncCode::ClientNameReq, SyncCode::SessionReq})
        EXPECT_EQ(peer.count(code), 2u) << code;
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
}

TEST_F(SyncSession, FailedStartNamesTheRequestThatWentUnanswered) {
    const struct {
        uint16_t code;
        const char* step;
    } cases[] = {{SyncCode::SinkFormatReq, "SINK_FORMAT_REQ"},
                 {SyncCode::LatencyReq, "LATENCY_REQ"},
                 {SyncCode::SessionReq, "SESSION_REQ"}};
    for (const auto& c : cases) {
        ScriptedPeer peer;
        peer.set(c.code, How::Silent);
        PatternSync s;
        bool started = handshake(s, peer);
        if (started) {
            oneMsProfile(s);
            started = s.connectPre() == 1 && s.startStream() && s.connectWait();
        }
        EXPECT_FALSE(started) << c.step;
        ASSERT_NE(s.failedStep(), nullptr) << c.step;
        EXPECT_STREQ(s.failedStep(), c.step);
    }
}

TEST_F(SyncSession, MtuRaiseIsBoundedByTheAdapter) {
    ScriptedPeer peer;
    peer.requestedMtu = 9000;
    {
        PatternSync s;
        ASSERT_TRUE(handshake(s, peer, 9000));
        EXPECT_EQ(s.mtu(), 9000u);
        EXPECT_EQ(s.maximumPayload(), 8936);
    }
    {
        PatternSync s;
        ASSERT_TRUE(handshake(s, peer, 4000));
        EXPECT_EQ(s.mtu(), 4000u);
    }
    {
        // An adapter below 1,500 bounds the default as well.
        PatternSync s;
        ASSERT_TRUE(handshake(s, peer, 1280));
        EXPECT_EQ(s.mtu(), 1280u);
        EXPECT_EQ(s.maximumPayload(), (1280 - 64) & ~7);
    }
}

TEST_F(SyncSession, StreamsPreRollThenAudioAndDisconnects) {
    ScriptedPeer peer;
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer));
    oneMsProfile(s);
    ASSERT_EQ(s.connectPre(), 1);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    EXPECT_EQ(s.state(), SessionState::Playing);
    s.setPlaying();
    ASSERT_TRUE(peer.waitAudio(60, 3000));
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
    EXPECT_EQ(s.state(), SessionState::Stopped);
    EXPECT_GE(peer.count(SyncCode::DisconnectReq), 1u);

    const auto audio = peer.audio();
    ASSERT_GE(audio.size(), 60u);
    // Pre-roll: one silent packet without the last-packet mark.
    EXPECT_EQ(audio[0].sequence, 0);
    EXPECT_EQ(audio[0].flags & 0x40, 0);
    EXPECT_EQ(audio[0].payload, std::vector<uint8_t>(384, 0));
    // Then one packet per cycle, in sequence, the last of each cycle marked;
    // a late cycle carries the cycles still due with it (at most a send
    // list's 128 packets), its last packet marked.
    bool sawInfo = false, sawPattern = false;
    size_t unmarked = 0;
    for (size_t i = 1; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].sequence, static_cast<uint16_t>(i));
        unmarked = (audio[i].flags & 0x40) == 0 ? unmarked + 1 : 0;
        EXPECT_LT(unmarked, 128u) << i;
        EXPECT_EQ(audio[i].payload.size(), 384u);
        sawInfo |= (audio[i].flags & 0x20) != 0;
        if (!audio[i].payload.empty() && audio[i].payload[0] != 0) sawPattern = true;
    }
    EXPECT_TRUE(sawInfo);
    EXPECT_TRUE(sawPattern);
    // The pattern arrives byte for byte without gaps: a counting run that
    // starts with the first packet holding audio, then only silence.
    std::vector<uint8_t> bytes;
    for (const Audio& a : audio)
        bytes.insert(bytes.end(), a.payload.begin(), a.payload.end());
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0)
        ++i;
    ASSERT_LT(i, bytes.size());
    EXPECT_EQ(bytes[i], 1);
    EXPECT_EQ(i % 384, 0u);
    size_t run = 1;
    for (++i; i < bytes.size() && bytes[i] == static_cast<uint8_t>(bytes[i - 1] + 1); ++i)
        ++run;
    EXPECT_GT(run, 384u * 10);
    for (; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(SyncSession, ResendRepeatsIdenticalPacketsFirst) {
    ScriptedPeer peer;
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer));
    oneMsProfile(s);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    s.setPlaying();
    ASSERT_TRUE(peer.waitAudio(40, 3000));
    const uint16_t next = static_cast<uint16_t>(peer.audio().back().sequence + 1);
    peer.sendAudioAnswer(0x8, 0, static_cast<uint16_t>(next - 10), 10);
    // The repeats come after whatever the host sent before it read the
    // request, however much of that the peer has yet to read: wait for the last
    // packet asked for to come again, not for a number of packets.
    ASSERT_TRUE(peer.waitCopies(static_cast<uint16_t>(next - 1), 2, 3000));
    s.stopWorker();

    const auto audio = peer.audio();
    std::map<uint16_t, std::vector<const Audio*>> bySequence;
    for (const Audio& a : audio)
        bySequence[a.sequence].push_back(&a);
    size_t repeated = 0;
    for (auto& [seq, list] : bySequence) {
        if (list.size() < 2) continue;
        ++repeated;
        EXPECT_EQ(list[0]->payload, list[1]->payload) << seq;
    }
    EXPECT_GE(repeated, 10u);
}

TEST_F(SyncSession, SilentTargetGetsStatusRequestThenStreamStops) {
    ScriptedPeer peer;
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer));
    oneMsProfile(s);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    peer.silenceAudio = true;
    const auto t0 = std::chrono::steady_clock::now();
    while (s.state() != SessionState::Stopped &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.state(), SessionState::Stopped);
    EXPECT_GE(peer.count(SyncCode::SynchroStatusReq), 1u);
    s.stopWorker();
}

TEST_F(SyncSession, DisconnectRetriesWhenTheAnswerIsLost) {
    ScriptedPeer peer;
    peer.dropDisconnectAnswers = 1;
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer));
    oneMsProfile(s);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    s.setPlaying();
    ASSERT_TRUE(peer.waitAudio(20, 3000));
    s.requestDisconnect();
    s.finished = true;
    EXPECT_TRUE(s.disconnectWait());
    // At least the one retry; a loaded machine may add one more late answer.
    EXPECT_GE(peer.count(SyncCode::DisconnectReq), 2u);
}

// A session that asks for the disconnect from inside the worker's take of a
// block and then has none: the state changes while the worker's cycle runs.
class DisconnectAtTheLastBlock : public PatternSync {
  public:
    ~DisconnectAtTheLastBlock() override { stopWorker(); }
    bool nextBlock(QUORVEL::BlockRecord& block, uint64_t wanted, uint8_t* destination) override {
        if (!lastBlock.load()) return PatternSync::nextBlock(block, wanted, destination);
        if (!asked.exchange(true)) requestDisconnect();
        return false;
    }
    std::atomic<bool> lastBlock{false};
    std::atomic<bool> asked{false};
};

TEST_F(SyncSession, DisconnectAskedWhileTheWorkerTakesABlockEndsWithTheExchange) {
    ScriptedPeer peer;
    DisconnectAtTheLastBlock s;
    ASSERT_TRUE(handshake(s, peer));
    oneMsProfile(s);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    s.setPlaying();
    ASSERT_TRUE(peer.waitAudio(20, 3000));
    s.lastBlock = true;
    for (int i = 0; i < 3000 && !s.asked.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(s.asked.load());
    EXPECT_TRUE(s.disconnectWait());
    EXPECT_GE(peer.count(SyncCode::DisconnectReq), 1u) << "the stream ended without the disconnect exchange";
}

TEST_F(SyncSession, StopAndDisconnectAreSafeInAnyState) {
    ScriptedPeer peer;
    peer.set(SyncCode::SessionReq, How::Silent);
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer));
    oneMsProfile(s);
    // The worker waits for an answer that never comes, for longer than any
    // run lasts: stop ends it at once, not when the wait is over.
    const PicoTime openWait = PicoTime::fromSeconds(2 * qvtest::kHangBound.count());
    ProtocolTimes longOpen = times;
    longOpen.streamOpen = openWait;
    s.setTimes(longOpen);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(qvtest::waitUntil([&] { return peer.count(SyncCode::SessionReq) >= 1; },
                                  "the worker's session request at the peer"));
    const auto t0 = std::chrono::steady_clock::now();
    s.stopWorker();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(qvtest::kHangBound))
        << "stop waited for the open exchange to run out";
    EXPECT_EQ(s.state(), SessionState::Stopped);
    // A disconnect request on a stopped session changes nothing.
    s.requestDisconnect();
    EXPECT_EQ(s.state(), SessionState::Stopped);
    EXPECT_FALSE(s.disconnectWait());
    // connectWait on a stopped session returns at once.
    EXPECT_FALSE(s.connectWait());
}

TEST_F(SyncSession, PlainUdpFallbackWhenPlayAnswerHasNoStreamPort) {
    ScriptedPeer peer;
    peer.capability = 0; // answered: mode 1
    peer.set(SyncCode::SynchroChannelReq, How::Answer);
    peer.playPort = 0;
    PatternSync s;
    ASSERT_TRUE(handshake(s, peer));
    EXPECT_EQ(s.multiStreamMode(), MultiStreamMode1);
    oneMsProfile(s);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(s.connectWait());
    ASSERT_TRUE(peer.waitAudio(10, 3000));
    s.stopWorker();
    EXPECT_EQ(peer.count(SyncCode::PlayReq), 1u);
    // Header-framed packets arrived on the session port.
    for (const Audio& a : peer.audio())
        EXPECT_EQ(a.payload.size(), 384u);
}

// ---- Rules of the worker without a network ----

TEST(SyncWorkerRules, FeedbackDecodingSaturates) {
    struct Case {
        uint16_t p0, p1, p2;
        int16_t v;
        uint32_t kind;
    } cases[] = {
        {0x2000, 0, 0, 0, 1},      {0x2064, 0, 0, 200, 1},
        {0x8123, 0, 0, 0x0123, 2}, {0xC123, 0, 0, static_cast<int16_t>(0xC123), 2},
        {0, 1100, 1000, 1638, 3},  {0, 0, 0, 0, 0},
        {0x7FFF, 0, 0, 32767, 1},  {0, 3000, 1000, 32767, 3},
        {0, 0, 1000, -16384, 3},
    };
    for (const Case& c : cases) {
        uint32_t kind = 9;
        EXPECT_EQ(decodeFeedback(c.p0, c.p1, c.p2, kind), c.v) << c.p0 << " " << c.p1 << " " << c.p2;
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(SyncWorkerRules, CorrectionStepsAndBounds) {
    EXPECT_EQ(nextCorrection(100, 0, 0), 100);
    int16_t c = 0;
    c = nextCorrection(c, 1000, 0); // first step includes the change of the average
    int16_t prev = c;
    c = nextCorrection(c, 1000, 1000);
    EXPECT_EQ(prev - c, 39);
    for (int i = 0; i < 100; ++i)
        c = nextCorrection(c, 1000, 1000);
    EXPECT_EQ(c, -1638);
    for (int i = 0; i < 100; ++i)
        c = nextCorrection(c, -32768, -32768);
    EXPECT_EQ(c, 491);
}

TEST(SyncWorkerRules, FloatPolarityFlipsSignBits) {
    const float in[3] = {0.5f, -0.25f, 0.0f};
    float out[3];
    CopyKernel k =
        polarityKernel(copyPlain, true, (kStereo32At48k & ~StreamFormat::kPcmMask) | StreamFormat::kFloat32);
    k(reinterpret_cast<uint8_t*>(out), reinterpret_cast<const uint8_t*>(in), sizeof in);
    EXPECT_EQ(out[0], -0.5f);
    EXPECT_EQ(out[1], 0.25f);
    EXPECT_EQ(out[2], -0.0f);
    const double d[2] = {1.5, -2.0};
    double o[2];
    k = polarityKernel(copyPlain, true, StreamFormat::kFloat64 | 2);
    k(reinterpret_cast<uint8_t*>(o), reinterpret_cast<const uint8_t*>(d), sizeof d);
    EXPECT_EQ(o[0], -1.5);
    EXPECT_EQ(o[1], 2.0);
    EXPECT_EQ(silenceByteFor(StreamFormat::kFloat32 | 2, true), 0x00);
    EXPECT_EQ(silenceByteFor(StreamFormat::kPcm24 | 2, true), 0xFF);
    EXPECT_EQ(silenceByteFor(StreamFormat::kPcm24 | 2, false), 0x00);
    EXPECT_EQ(silenceByteFor(StreamFormat::kDsd1 | StreamFormat::kLsbFirst, false), 0x69);
    EXPECT_EQ(silenceByteFor(StreamFormat::kDsd1 | StreamFormat::kMsbFirst, false), 0x96);
    EXPECT_EQ(silenceByteFor(StreamFormat::kDsd1 | StreamFormat::kLsbFirst, true), 0x96);
    // Integer PCM keeps the complementing copy.
    EXPECT_EQ(polarityKernel(copyPlain, true, StreamFormat::kPcm24 | 2), copyInverted);
}

TEST(SyncWorkerRules, RingAndWaitModes) {
    EXPECT_EQ(SyncWorker::ringSizeFor(PicoTime::fromMicroseconds(500), 2, 0, 1, 4), 4096u);
    EXPECT_EQ(SyncWorker::ringSizeFor(PicoTime::fromMilliseconds(100), 1, 0, 1, 2), 32u);
    // The ring always holds the doubled send list of the largest profile.
    EXPECT_GE(SyncWorker::ringSizeFor(PicoTime::fromSeconds(1), 40, 0, 1, 80), 80u);
    EXPECT_EQ(SyncWorker::ringSizeFor(PicoTime::fromMicroseconds(10), 65535, 0, 1, 131070), 65536u);
    EXPECT_EQ(waitModeFor(0), 0u);
    EXPECT_EQ(waitModeFor(0x2), 1u);
    EXPECT_EQ(waitModeFor(0x2 | 0x400), 2u);
    EXPECT_EQ(waitModeFor(0x2 | 0x200), 3u);
    EXPECT_EQ(waitModeFor(0x4), 4u);
    EXPECT_EQ(waitModeFor(0x800 | 0x400), 5u);
    EXPECT_EQ(waitModeFor(0x4 | 0x200), 6u);
}

TEST(SyncWorkerRules, PayloadLimits) {
    EXPECT_EQ(Sync::payloadLimit(9000, MultiStreamOff), 8936);
    EXPECT_EQ(Sync::payloadLimit(9000, MultiStreamRaw), 8998);
    EXPECT_EQ(Sync::payloadLimit(1500, MultiStreamMode1), 1451);
    EXPECT_EQ(Sync::payloadLimit(1500, MultiStreamMode2), 1450);
    EXPECT_EQ(Sync::payloadLimit(1500, MultiStreamOff), 1432);
}

} // namespace
