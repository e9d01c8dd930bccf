#include "quorvel/message/ConnectionBuffer.h"
#include "quorvel/message/EthernetPeer.h"

#include "vorpa/UDPV6.h"
#include "vorpa/UDPV6EBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// No socket is opened here: an unopened UDP/IPv6 socket only makes the packet buffers.

namespace {

using QUORVEL::ConnectionBuffer;

const uint8_t kOwnMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kPeerMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr uint16_t kEtherType = 0x88B5;
constexpr uint8_t kSubType = 0x21;

std::vector<uint8_t> sent(const ConnectionBuffer& b) {
    const auto v = b.packet();
    return std::vector<uint8_t>(v.data, v.data + v.length);
}

// Puts received bytes into a receive message as the socket would.
void receiveInto(ConnectionBuffer& b, const std::vector<uint8_t>& bytes) {
    auto& t = b.transport();
    t.reserve(static_cast<uint32_t>(std::max<size_t>(bytes.size(), 1500)), 0);
    std::memcpy(t.data, bytes.data(), bytes.size());
    t.length = static_cast<uint32_t>(bytes.size());
}

class ConnectionBufferTest : public ::testing::Test {
  protected:
    VORPA::UDPV6 socket;
    VORPA::IPAddress peer = VORPA::IPAddress::loopback(19642);
};

TEST_F(ConnectionBufferTest, BareRequests) {
    auto r = ConnectionBuffer::request(socket, peer, 42);
    EXPECT_EQ(sent(r), (std::vector<uint8_t>{0x64, 0, 0x10, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The flags argument is not used: a header-only request carries flags 0.
    auto r4 = ConnectionBuffer::request4(socket, peer, 56, 0x1234, 1, 2, 3, 0xBEEF);
    EXPECT_EQ(sent(r4), (std::vector<uint8_t>{0x64, 0, 0x10, 0, 56, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0xEF, 0xBE}));

    auto r64 = ConnectionBuffer::request64(socket, peer, 22, 7, 0x0102030405060708ull);
    EXPECT_EQ(sent(r64), (std::vector<uint8_t>{0x64, 0, 0x10, 0, 22, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));

    // The heap forms give the same bytes.
    EXPECT_EQ(sent(*ConnectionBuffer::makeRequest(socket, peer, 42)), sent(r));
    EXPECT_EQ(sent(*ConnectionBuffer::makeRequest4(socket, peer, 56, 0x1234, 1, 2, 3, 0xBEEF)), sent(r4));
    EXPECT_EQ(sent(*ConnectionBuffer::makeRequest64(socket, peer, 22, 7, 0x0102030405060708ull)), sent(r64));

    // The destination is the peer.
    auto& t = static_cast<VORPA::UDPV6EBuffer&>(r.transport());
    ASSERT_NE(t.destination(), nullptr);
    EXPECT_EQ(t.destination()->port, peer.port());
    EXPECT_EQ(t.destination()->address[15], 1);
}

TEST_F(ConnectionBufferTest, Layout0PayloadAndPadding) {
    ConnectionBuffer b(socket, peer);
    b.setHeader(16, 1, 0, 0, 0, 0);
    ASSERT_TRUE(b.setPayloadSize(1));
    b.payload()[0] = 'z';
    b.finish();
    auto v = sent(b);
    ASSERT_EQ(v.size(), 24u);
    EXPECT_EQ(v[2] | v[3] << 8, 31);
    EXPECT_EQ(v[16], 'z');
    EXPECT_EQ(b.payloadSize(), 1u);

    ASSERT_TRUE(b.setPayloadSize(13));
    EXPECT_EQ(b.transport().length, 32u);
    EXPECT_EQ(b.header().length, 35);
    ASSERT_TRUE(b.setPayloadText("text"));
    b.finish();
    EXPECT_EQ(b.payloadText(), "text");
    EXPECT_EQ(b.command(), 16);

    // The largest payload fits; one more would wrap the length word and is refused.
    EXPECT_FALSE(b.setPayloadSize(QUORVEL::kMaxPayload + 1));
    EXPECT_EQ(b.header().length, QUORVEL::MessageHeader::lengthWordFor(4));
    ASSERT_TRUE(b.setPayloadSize(QUORVEL::kMaxPayload));
    b.finish();
    EXPECT_TRUE(b.isValid());
    EXPECT_EQ(b.payloadSize(), QUORVEL::kMaxPayload);

    ASSERT_TRUE(b.setTotalSize(1003));
    EXPECT_EQ(b.header().length, 1000);
    EXPECT_FALSE(b.setTotalSize(0x10000));
}

// fillPayload counts by the object's header: the packet's own length word is
// stale until finish writes it (here it still says 100 bytes from the last use).
TEST_F(ConnectionBufferTest, FillPayloadBeforeFinishUsesTheObjectsHeader) {
    ConnectionBuffer b(socket, peer);
    b.setCommand(28);
    ASSERT_TRUE(b.setPayloadSize(100));
    std::memset(b.payload(), 0x11, 100);
    b.finish();

    ASSERT_TRUE(b.setPayloadSize(8));
    b.fillPayload(0xAB);
    const uint8_t* data = b.transport().data;
    for (int i = 16; i < 24; ++i)
        EXPECT_EQ(data[i], 0xAB) << i;
    EXPECT_EQ(data[24], 0x11); // beyond the new payload: untouched
    b.finish();
    EXPECT_EQ(b.payloadSize(), 8u);

    // A fresh buffer, sized and filled before its first finish.
    ConnectionBuffer fresh(socket, peer);
    ASSERT_TRUE(fresh.setPayloadSize(5));
    fresh.fillPayload(0x77);
    fresh.finish();
    auto v = sent(fresh);
    ASSERT_EQ(v.size(), 24u);
    for (int i = 16; i < 21; ++i)
        EXPECT_EQ(v[i], 0x77) << i;
}

TEST_F(ConnectionBufferTest, CompactLayouts) {
    ConnectionBuffer one(socket, peer, ConnectionBuffer::CompactTrailing);
    one.setHeader(10, 0x20, 0, 0, 0, 0);
    ASSERT_TRUE(one.setPayloadSize(100));
    one.fillPayload(0x5A);
    one.finish();
    auto v = sent(one);
    ASSERT_EQ(v.size(), 101u);
    EXPECT_EQ(v[0], 0x5A);
    EXPECT_EQ(v[99], 0x5A);
    EXPECT_EQ(v[100], 0x8A);
    EXPECT_EQ(one.payloadSize(), 100u);

    ConnectionBuffer two(socket, peer, ConnectionBuffer::CompactLeading);
    two.setHeader(0x8A, 0, 0, 0, 0, 0);
    ASSERT_TRUE(two.setPayloadSize(100));
    EXPECT_EQ(two.transport().offset, 6u);
    EXPECT_EQ(two.payload(), two.transport().data + 8);
    two.fillPayload(0x33);
    two.finish();
    v = sent(two);
    ASSERT_EQ(v.size(), 102u);
    EXPECT_EQ(v[0], 0x0A);
    EXPECT_EQ(v[1], 0x00);
    EXPECT_EQ(v[2], 0x33);
    EXPECT_EQ(v[101], 0x33);

    // Received compact messages shorter than their prefix have no payload.
    ConnectionBuffer rx(socket);
    ConnectionBuffer rx2(socket, peer, ConnectionBuffer::CompactLeading);
    receiveInto(rx2, {0x0A});
    EXPECT_EQ(rx2.payloadSize(), 0u);
}

struct FrameCase {
    uint32_t payload;
    bool shortForm;
    size_t frameBytes;
};

TEST_F(ConnectionBufferTest, RawFramesShortAndLong) {
    const FrameCase cases[] = {{10, true, 34}, {43, true, 67}, {44, false, 60}, {1400, false, 1416}};
    for (const FrameCase& c : cases) {
        // Every case on a fresh buffer: the first use already has the full frame header.
        ConnectionBuffer b(socket, 7, kOwnMac, kPeerMac, kEtherType, kSubType);
        EXPECT_EQ(b.layout(), ConnectionBuffer::RawFrame);
        b.setHeader(10, 0x20, 0, 0, 0, 0);
        ASSERT_TRUE(b.setPayloadSize(c.payload));
        std::memset(b.payload(), 0xC3, c.payload);
        b.finish();
        auto v = sent(b);
        ASSERT_EQ(v.size(), c.frameBytes) << c.payload;
        EXPECT_EQ(0, std::memcmp(v.data(), kPeerMac, 6));
        EXPECT_EQ(0, std::memcmp(v.data() + 6, kOwnMac, 6));
        EXPECT_EQ(v[12], 0x88);
        EXPECT_EQ(v[13], 0xB5);
        EXPECT_EQ(v[14], c.shortForm ? (kSubType | 0x80) : kSubType) << c.payload;
        EXPECT_EQ(v[15], 0x8A);
        EXPECT_EQ(b.isShortFrame(), c.shortForm);
        if (c.shortForm) {
            EXPECT_EQ(v[16], c.payload);
            for (int i = 17; i < 24; ++i)
                EXPECT_EQ(v[i], 0) << i;
            EXPECT_EQ(v[24], 0xC3);
        } else {
            EXPECT_EQ(v[16], 0xC3);
        }
        EXPECT_EQ(v.back(), 0xC3);
        EXPECT_EQ(static_cast<VORPA::UDPV6EBuffer&>(b.transport()).destination()->scopeId, 7u);
        EXPECT_EQ(b.payloadSize(), 0u);
    }
}

// One buffer used long, short, then long again in the same storage: the short
// form's mark must not stay in byte 14, or the receiver reads audio as a length.
TEST_F(ConnectionBufferTest, RawFrameReusedShortThenLongLosesTheShortMark) {
    ConnectionBuffer b(socket, 3, kOwnMac, kPeerMac, kEtherType, kSubType);
    b.setCommand(10);
    ASSERT_TRUE(b.setPayloadSize(100)); // storage grows to 116 bytes
    b.finish();
    const uint8_t* storage = b.transport().data;
    ASSERT_TRUE(b.setPayloadSize(43)); // short, 67 bytes: same storage
    b.finish();
    EXPECT_EQ(sent(b)[14], kSubType | 0x80);
    ASSERT_TRUE(b.setPayloadSize(50)); // long, 66 bytes: same storage
    EXPECT_EQ(b.transport().data, storage);
    EXPECT_EQ(b.transport().data[14], kSubType); // already at sizing, before finish
    b.finish();
    auto v = sent(b);
    EXPECT_EQ(v.size(), 66u);
    EXPECT_EQ(v[14], kSubType);
    EXPECT_EQ(0, std::memcmp(v.data(), kPeerMac, 6));
}

TEST_F(ConnectionBufferTest, ReceivedMessages) {
    ConnectionBuffer rx(socket);
    EXPECT_TRUE(rx.isEmpty());
    EXPECT_FALSE(rx.isValid());

    // 24 bytes with length word 31: payload 1.
    std::vector<uint8_t> m = {100, 0, 31, 0, 17, 0, 1, 0, 1, 0, 2, 0, 3, 0, 4, 0, 'q', 9, 9, 9, 9, 9, 9, 9};
    receiveInto(rx, m);
    EXPECT_TRUE(rx.isValid());
    EXPECT_FALSE(rx.isEmpty());
    EXPECT_EQ(rx.payloadSize(), 1u);
    EXPECT_EQ(rx.payloadText(), "q");
    EXPECT_EQ(rx.command(), 17);
    EXPECT_EQ(rx.flags(), 1);
    EXPECT_EQ(rx.param(3), 4);
    EXPECT_EQ(rx.value64(), 0x0004000300020001ull);

    // Length word 0x0108 in 200 bytes: invalid, and no payload is read from it.
    std::vector<uint8_t> big(200, 0);
    big[0] = 100;
    big[2] = 0x08;
    big[3] = 0x01;
    receiveInto(rx, big);
    EXPECT_FALSE(rx.isValid());
    EXPECT_EQ(rx.payloadSize(), 0u);

    // Length word 17 (total 16, pad 1) in 16 bytes would give 65,535 payload bytes.
    std::vector<uint8_t> broken = {100, 0, 17, 0, 17, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    receiveInto(rx, broken);
    EXPECT_FALSE(rx.isValid());
    EXPECT_EQ(rx.payloadSize(), 0u);
    EXPECT_EQ(rx.payloadText(), "");
    EXPECT_EQ(rx.payloadStrings(), std::vector<std::string>{""});

    // Strings and status payloads.
    std::vector<uint8_t> s = {100, 0, 28, 0, 17, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0};
    receiveInto(rx, s);
    EXPECT_EQ(rx.payloadStrings(), (std::vector<std::string>{"a", "b", ""}));

    std::vector<uint8_t> st(40, 0);
    st[0] = 100;
    st[2] = static_cast<uint8_t>(QUORVEL::MessageHeader::lengthWordFor(20));
    st[16] = 9;
    st[34] = 'o';
    st[35] = 'k';
    receiveInto(rx, st);
    QUORVEL::StatusRecord record;
    std::string text;
    rx.statusPayload(record, text);
    EXPECT_EQ(record.words[0], 9);
    EXPECT_EQ(text, "ok");

    rx.clearReceived();
    EXPECT_TRUE(rx.isEmpty());
    EXPECT_FALSE(rx.isValid());
}

// A packet of any layout without storage (an empty datagram received into it
// leaves none) reads as no message and no payload, without arithmetic on its
// missing storage (the sanitizer build stops on that).
TEST_F(ConnectionBufferTest, NothingReceivedReadsAsNoPayload) {
    for (uint32_t layout : {ConnectionBuffer::Udp, ConnectionBuffer::CompactTrailing,
                            ConnectionBuffer::CompactLeading, ConnectionBuffer::RawFrame}) {
        SCOPED_TRACE(layout);
        ConnectionBuffer rx = layout == ConnectionBuffer::RawFrame
                                  ? ConnectionBuffer(socket, 1, kOwnMac, kPeerMac, kEtherType, kSubType)
                                  : ConnectionBuffer(socket, peer, layout);
        rx.transport().reserve(0, 0);
        EXPECT_TRUE(rx.isEmpty());
        EXPECT_FALSE(rx.isValid());
        EXPECT_EQ(rx.command(), 0);
        EXPECT_EQ(rx.payload(), nullptr);
        EXPECT_EQ(rx.payloadSize(), 0u);
        EXPECT_EQ(rx.payloadView().length, 0u);
        EXPECT_EQ(rx.payloadText(), "");
        EXPECT_EQ(rx.payloadStrings(), std::vector<std::string>{""});
        QUORVEL::StatusRecord record;
        std::string text = "left";
        rx.statusPayload(record, text);
        EXPECT_EQ(text, "");
    }
}

TEST_F(ConnectionBufferTest, EthernetPeerRefill) {
    VORPA::IPAddress to = peer;
    to.setScope(5);
    QUORVEL::EthernetPeer raw(&socket, to, kOwnMac, kPeerMac, kEtherType, kSubType,
                              ConnectionBuffer::RawFrame);
    raw.refill(4);
    ASSERT_EQ(raw.size(), 4u);
    for (size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(raw[i].layout(), ConnectionBuffer::RawFrame);
        ASSERT_TRUE(raw[i].setPayloadSize(10));
        raw[i].finish();
        EXPECT_EQ(sent(raw[i])[0], kPeerMac[0]);
        EXPECT_EQ(static_cast<VORPA::UDPV6EBuffer&>(raw[i].transport()).destination()->scopeId, 5u);
    }
    raw.refill(2);
    EXPECT_EQ(raw.size(), 2u);

    QUORVEL::EthernetPeer udp(&socket, to, kOwnMac, kPeerMac, 0, 0, ConnectionBuffer::CompactTrailing);
    udp.refill(3);
    EXPECT_EQ(udp[2].layout(), ConnectionBuffer::CompactTrailing);
    EXPECT_EQ(static_cast<VORPA::UDPV6EBuffer&>(udp[2].transport()).destination()->port, peer.port());

    udp.refillReceive(4);
    ASSERT_EQ(udp.size(), 4u);
    EXPECT_EQ(udp[0].layout(), ConnectionBuffer::Udp);
    EXPECT_TRUE(udp[0].isEmpty()); // pending: the transfer receives into it
    EXPECT_EQ(static_cast<VORPA::UDPV6EBuffer&>(udp[0].transport()).destination(), nullptr);
}

} // namespace
