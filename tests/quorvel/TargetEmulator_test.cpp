// labels: net threaded
// The target emulator against the real request client on loopback: the
// answers the handshake relies on, the per-request knobs, the MTU probe, and
// the stream recorder with its feedback and resend answers.
#include "support/LoopbackResponder.h"
#include "support/TargetEmulator.h"
#include "support/ThreadLevels.h"

#include "quorvel/message/Connection.h"
#include "quorvel/message/ConnectionBuffer.h"
#include "quorvel/message/MessageHeader.h"
#include "quorvel/target/Target.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using QUORVEL::Connection;
using QUORVEL::ConnectionBuffer;

namespace {

const PicoTime kTry = PicoTime::fromMilliseconds(30);

struct Client {
    Connection connection;
    VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
    Client() { EXPECT_TRUE(connection.open(local)); }
    // One exchange; empty when the answer was empty (rejected, echoed, unanswered).
    bool ask(const VORPA::IPAddress& peer, uint16_t code, uint64_t value, uint16_t& p0, bool& empty) {
        auto request = ConnectionBuffer::request64(*connection.socket(), peer, code, 0, value);
        ConnectionBuffer answer(*connection.socket());
        const bool ok = connection.sendAck(request, peer, static_cast<uint16_t>(code + 1), answer, kTry);
        empty = answer.isEmpty();
        p0 = answer.param(0);
        return ok;
    }
};

TEST(TargetEmulator, HandshakeAnswersAndKnobs) {
    qvtest::EmulatorConfig config;
    config.summary = 0x100F00;
    config.latency = 77;
    config.knob(74).reply = qvtest::Reply::Reject;
    config.knob(20).reply = qvtest::Reply::Echo;
    config.knob(76).reply = qvtest::Reply::Silent;
    config.knob(18).reply = qvtest::Reply::Late;
    config.knob(18).lateMs = 45; // past the first try, inside the second
    qvtest::TargetEmulator target(config);
    ASSERT_TRUE(target.start());
    Client client;
    const VORPA::IPAddress peer = target.loopbackAddress();
    uint16_t p0 = 0;
    bool empty = true;

    ASSERT_TRUE(client.ask(peer, 4, 0, p0, empty));
    EXPECT_FALSE(empty);
    EXPECT_EQ(p0, 0x0F00);
    ASSERT_TRUE(client.ask(peer, 6, 0, p0, empty));
    EXPECT_FALSE(empty);
    EXPECT_EQ(p0, 77);
    // Reject, echo and silence: no data (silence after three tries).
    EXPECT_TRUE(client.ask(peer, 74, 0, p0, empty));
    EXPECT_TRUE(empty);
    EXPECT_TRUE(client.ask(peer, 20, 0, p0, empty));
    EXPECT_TRUE(empty);
    client.ask(peer, 76, 0, p0, empty);
    EXPECT_TRUE(empty);
    EXPECT_EQ(target.requestCount(76), 3u); // three tries
    // Late: found by a later try.
    EXPECT_TRUE(client.ask(peer, 18, uint64_t{55} << 16, p0, empty));
    EXPECT_FALSE(empty);
}

// With a responder on ::1 (its own, or the shared loopback helper's) the
// emulator answers discovery there, and none of the threads started for it
// runs at the idle level, where a loaded machine would hold the answers past
// the hosts' windows.
TEST(TargetEmulator, ResponderOnLoopbackAnswersAndRunsAheadOfIdleWork) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the emulator's responder" : "startLoopbackResponder");
        qvtest::EmulatorConfig config;
        config.withResponder = own;
        qvtest::TargetEmulator target(config);
        const std::vector<platform::ThreadId> before = platform::processThreadIds();
        ASSERT_TRUE(target.start());
        std::unique_ptr<QUORVEL::Target> helper;
        if (!own) {
            helper = qvtest::startLoopbackResponder(target);
            ASSERT_NE(helper, nullptr);
        }
        Client client;
        uint16_t p0 = 0;
        bool empty = true;
        const VORPA::IPAddress responder = VORPA::IPAddress::loopback(QUORVEL::Target::kRequestPort);
        for (int i = 0; i < 100 && empty; ++i) // a loaded machine may take a while
            ASSERT_TRUE(client.ask(responder, QUORVEL::Target::DISCOVER, 0, p0, empty));
        ASSERT_FALSE(empty) << "DISCOVER on ::1 answered";
        EXPECT_EQ(qvtest::idleThreads(qvtest::threadsSince(before)), 0);
        if (helper) helper->close();
        helper.reset();
        target.stop();
    }
}

TEST(TargetEmulator, MtuProbeSumAndSize) {
    qvtest::EmulatorConfig config;
    config.probeLimit = 1400;
    qvtest::TargetEmulator target(config);
    ASSERT_TRUE(target.start());
    VORPA::UDPV6 s;
    s.setPacketSize(70000);
    VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
    ASSERT_TRUE(s.open() && s.bind(local));
    auto probe = [&](size_t size, uint16_t& sum, uint16_t& gotSum, uint32_t& gotSize) {
        std::vector<uint8_t> m(size, 0);
        QUORVEL::MessageHeader h;
        h.set(14, 0, 0, 0, 0, 0);
        h.length = static_cast<uint16_t>(size & 0xFFF8);
        std::memcpy(m.data(), &h, 16);
        sum = 0;
        for (size_t i = 16; i < size; ++i) {
            m[i] = static_cast<uint8_t>(i * 7 + 3);
            sum = static_cast<uint16_t>(sum + m[i]);
        }
        s.Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()), target.loopbackAddress(), true);
        if (s.waitReadable(PicoTime::fromMilliseconds(200)) != 2) return false;
        VORPA::ByteBuffer in;
        VORPA::IPAddress from;
        s.Socket::receiveFrom(in, from);
        if (in.size() < 24) return false;
        gotSum = QUORVEL::messageWord(in.data(), in.size(), 7);
        std::memcpy(&gotSize, in.data() + 16, 4);
        return true;
    };
    uint16_t sum = 0, gotSum = 0;
    uint32_t gotSize = 0;
    ASSERT_TRUE(probe(1452 - 48 - 13, sum, gotSum, gotSize)); // 1391: not a multiple of 8
    EXPECT_EQ(gotSum, sum);
    EXPECT_EQ(gotSize, 1391u);
    EXPECT_FALSE(probe(1500, sum, gotSum, gotSize)); // above the probe limit: no answer
}

TEST(TargetEmulator, RecordsUdpAudioAnswersInfoAndSendsResend) {
    qvtest::EmulatorConfig config;
    config.feedback = qvtest::Feedback::Offset;
    config.feedbackValue = 200;
    config.resends.push_back({4, 2, 2});
    qvtest::TargetEmulator target(config);
    ASSERT_TRUE(target.start());
    Client client;
    const VORPA::IPAddress peer = target.loopbackAddress();
    uint16_t p0 = 0;
    bool empty = true;
    // Stereo 16-bit at 48 kHz.
    const uint64_t format = 0x02 | 0x200 | (4ull << 32) | (1ull << 35);
    ASSERT_TRUE(client.ask(peer, 8, format, p0, empty));
    ASSERT_FALSE(empty);
    EXPECT_EQ(p0, target.port());

    auto audio = [&](uint16_t seq, uint16_t flags, uint8_t fill) {
        const uint8_t payload[8] = {fill, fill, fill, fill, fill, fill, fill, fill};
        const uint16_t p[4] = {seq, 0, 0, 0};
        std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(8));
        QUORVEL::MessageHeader h;
        h.set(10, flags, p[0], 0, 0, 0);
        h.length = QUORVEL::MessageHeader::lengthWordFor(8);
        std::memcpy(m.data(), &h, 16);
        std::memcpy(m.data() + 16, payload, 8);
        static_cast<VORPA::UDPV6*>(client.connection.socket())
            ->Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()), peer, true);
    };
    audio(0, 0, 1);
    audio(1, 0, 2);
    audio(2, 0, 3);
    audio(3, 0x60, 4); // last packet with info request
    ASSERT_TRUE(target.waitAudioPackets(4, 1000));
    audio(2, 0x40, 3); // the repeat the resend asked for
    audio(4, 0, 5);
    ASSERT_TRUE(target.waitAudioPackets(6, 1000));

    // Answers: a resend request (flags 0x8, p1 = 4 - 2) and the feedback (p0 = 0x2000 + 100).
    auto* socket = static_cast<VORPA::UDPV6*>(client.connection.socket());
    bool sawResend = false, sawFeedback = false;
    for (int i = 0; i < 4 && !(sawResend && sawFeedback); ++i) {
        if (socket->waitReadable(PicoTime::fromMilliseconds(200)) != 2) break;
        VORPA::ByteBuffer in;
        VORPA::IPAddress from;
        socket->Socket::receiveFrom(in, from);
        if (QUORVEL::messageWord(in.data(), in.size(), 2) != 11) continue;
        const uint16_t flags = QUORVEL::messageWord(in.data(), in.size(), 3);
        if ((flags & 0x8) != 0) {
            sawResend = true;
            EXPECT_EQ(QUORVEL::messageWord(in.data(), in.size(), 5), 2);
        } else {
            sawFeedback = true;
            EXPECT_EQ(QUORVEL::messageWord(in.data(), in.size(), 4), 0x2000 + 100);
        }
    }
    EXPECT_TRUE(sawResend);
    EXPECT_TRUE(sawFeedback);

    const auto packets = target.packets();
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(packets[3].flags, 0x60);
    EXPECT_TRUE(packets[4].resent);
    EXPECT_EQ(packets[4].sequence, 2);
    // The repeat is not a second copy in the samples.
    const auto samples = target.samples();
    ASSERT_EQ(samples.size(), 40u);
    for (size_t i = 0; i < 40; ++i)
        EXPECT_EQ(samples[i], i / 8 + 1) << i;
}

// Fill feedback answers the level of the device's buffer against the level it
// keeps on time, the playout delay, counted in the frames the stream carries
// (DSD: words per channel). The first packet's answer is exact: the playback
// clock has not run yet, so the buffer holds the packet and the delay.
struct FillCase {
    const char* name;
    uint64_t format;
    uint32_t frameBytes;
    uint32_t delayFrames; // 10 ms
};

TEST(TargetEmulator, FillFeedbackIsTheDeviceBufferAgainstThePlayoutDelay) {
    const FillCase cases[] = {
        {"pcm16 48 kHz", 0x02 | 0x200 | (4ull << 32) | (1ull << 35), 4, 480},
        // DSD64 LSB first, little-endian 32-bit words: 2,822,400 / 32 words a second.
        {"dsd64", 0x02 | 0x10000 | 0x100000 | 0x400000 | 0x2000000 | (2ull << 32) | (1ull << 41), 8, 882},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::EmulatorConfig config;
        config.feedback = qvtest::Feedback::Fill;
        config.playoutDelayUs = 10000;
        config.dsdLsbMask = c.format;
        qvtest::TargetEmulator target(config);
        ASSERT_TRUE(target.start());
        Client client;
        const VORPA::IPAddress peer = target.loopbackAddress();
        uint16_t p0 = 0;
        bool empty = true;
        ASSERT_TRUE(client.ask(peer, 8, c.format, p0, empty));
        ASSERT_FALSE(empty);

        constexpr uint32_t kFrames = 40;
        auto audio = [&](uint16_t seq) {
            std::vector<uint8_t> payload(kFrames * c.frameBytes, 0x11);
            std::vector<uint8_t> m(
                QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(payload.size())));
            QUORVEL::MessageHeader h;
            h.set(10, 0x60, seq, 0, 0, 0); // last packet of a cycle, with an info request
            h.length = QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(payload.size()));
            std::memcpy(m.data(), &h, 16);
            std::memcpy(m.data() + 16, payload.data(), payload.size());
            static_cast<VORPA::UDPV6*>(client.connection.socket())
                ->Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()), peer, true);
        };
        audio(0);
        ASSERT_TRUE(target.waitAudioPackets(1, 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        audio(1);
        ASSERT_TRUE(target.waitAudioPackets(2, 1000));
        const auto feedbacks = target.feedbacks();
        ASSERT_EQ(feedbacks.size(), 2u);
        EXPECT_EQ(feedbacks[0].p0, 0);
        EXPECT_EQ(feedbacks[0].p1, kFrames + c.delayFrames);
        EXPECT_EQ(feedbacks[0].fill, kFrames + c.delayFrames);
        for (const qvtest::FeedbackRecord& f : feedbacks) {
            EXPECT_EQ(f.p2, c.delayFrames);
            EXPECT_EQ(f.p1, std::max<int64_t>(f.fill, 0));
        }
        // The clock plays at the stream's own frame rate: 20 ms after the
        // first packet the buffer is 10 ms short, not many times that (a
        // clock that ran at the DSD sample rate would be 32 times as fast).
        EXPECT_GT(target.streamStats().lowestFill, -static_cast<int64_t>(c.delayFrames) * 20);
    }
}

TEST(TargetEmulator, CompactModeOneGoesToTheStreamPort) {
    qvtest::TargetEmulator target(qvtest::EmulatorConfig{});
    ASSERT_TRUE(target.start());
    Client client;
    const VORPA::IPAddress peer = target.loopbackAddress();
    auto request = ConnectionBuffer::request64(*client.connection.socket(), peer, 72, 0, 0x02 | 0x800);
    request.setFlags(1);
    request.setPayloadSize(14);
    std::memset(request.payload(), 0, 14);
    request.finish();
    ConnectionBuffer answer(*client.connection.socket());
    ASSERT_TRUE(client.connection.sendAck(request, peer, 73, answer, kTry));
    ASSERT_FALSE(answer.isEmpty());
    EXPECT_EQ(answer.param(1), target.streamPort());
    EXPECT_EQ(target.streamMode(), 1u);
    const uint8_t packet[5] = {9, 8, 7, 6, 0x8A}; // payload, command byte (info request)
    VORPA::IPAddress stream = VORPA::IPAddress::loopback(target.streamPort());
    static_cast<VORPA::UDPV6*>(client.connection.socket())
        ->Socket::sendTo(VORPA::BufferCS_const(packet, 5), stream, true);
    ASSERT_TRUE(target.waitAudioPackets(1, 1000));
    const auto packets = target.packets();
    EXPECT_EQ(packets[0].layout, 1u);
    EXPECT_EQ(packets[0].flags, 0x8A);
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{9, 8, 7, 6}));
}

} // namespace
