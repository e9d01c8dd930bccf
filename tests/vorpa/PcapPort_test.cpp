// labels: net root raw
// Raw frames through the packet library on a veth pair between two test
// hosts, read back on the peer end.
#include "vorpa/LogLine.h"
#include "vorpa/LogTarget.h"
#include "vorpa/PcapPort.h"
#include "vorpa/UDPV6EBuffer.h"

#include "platform/module.h"
#include "support/FrameCapture.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The capture on host b filters on this EtherType, so it sees only the frames built by frame().
constexpr uint16_t kEtherType = 0x88b5;

// Records each line without the 31-character stamp, so the tests can compare the bare message.
struct Lines : LogTarget {
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override { lines.emplace_back(text + 31, length - 31); }
    std::vector<std::string> lines;
};

std::string shimPath() {
    if (const char* bin = std::getenv("QV_BIN_DIR")) return std::string(bin) + "/wpcap.so";
    std::string exe = platform::executablePath();
    return exe.substr(0, exe.rfind('/')) + "/../bin/wpcap.so";
}

// Builds a frame with a 14-byte Ethernet header: destination 02:00:00:00:00:0b, which is qb0, then
// source 02:00:00:00:00:0a, which is qa0, then the EtherType high byte first. The rest is filled
// with sequence × 7 + i. Bytes 14 and 15 then carry the low 16 bits of the sequence, high byte
// first; for sequence 1 they are 0 and 1.
std::vector<uint8_t> frame(size_t length, uint32_t sequence) {
    std::vector<uint8_t> f(length);
    const uint8_t head[14] = {
        0x02, 0, 0, 0, 0, 0x0b, 0x02, 0, 0, 0, 0, 0x0a, kEtherType >> 8, kEtherType & 0xff};
    for (size_t i = 0; i < 14; ++i)
        f[i] = head[i];
    for (size_t i = 14; i < length; ++i)
        f[i] = static_cast<uint8_t>(sequence * 7 + i);
    f[14] = static_cast<uint8_t>(sequence >> 8);
    f[15] = static_cast<uint8_t>(sequence);
    return f;
}

class PcapPortTest : public testing::Test {
  protected:
    void SetUp() override {
        platform::setPacketLibraryPath(shimPath());
        std::string why;
        a = qvtest::TestHost::create(&why);
        b = qvtest::TestHost::create(&why);
        ASSERT_TRUE(a && b) << why;
        ASSERT_TRUE(qvtest::TestHost::link(*a, "qa0", *b, "qb0"));
        // These hardware addresses match the header written by frame(), so frames sent from qa0
        // are addressed to qb0.
        ASSERT_TRUE(a->setHardwareAddress("qa0", "02:00:00:00:00:0a"));
        ASSERT_TRUE(b->setHardwareAddress("qb0", "02:00:00:00:00:0b"));
        ASSERT_TRUE(a->addAddress("qa0", "fe80::a/64"));
        index = a->interfaceIndex("qa0");
        // The capture is created on host b's thread, so it listens on qb0 there.
        capture = b->runInThread([] { return std::make_unique<qvtest::FrameCapture>("qb0", kEtherType); });
        ASSERT_TRUE(capture->ok()) << capture->error();
        setCurrentLogTarget(&log);
        setLogLevel(7);
    }
    void TearDown() override {
        setLogLevel(-1);
        setCurrentLogTarget(nullptr);
    }
    // Binds and opens the port inside host a.
    bool open(VORPA::PcapPort& port, uint32_t interfaceIndex) {
        // Binding and opening run on host a's thread, so the interface index is looked up among
        // a's interfaces.
        return a->runInThread([&] {
            VORPA::pcapBind(port);
            return VORPA::pcapOpenAdapter(port, interfaceIndex);
        });
    }

    std::unique_ptr<qvtest::TestHost> a, b;
    std::unique_ptr<qvtest::FrameCapture> capture;
    uint32_t index = 0;
    Lines log;
};

TEST_F(PcapPortTest, OneFrameArrivesExactly) {
    VORPA::PcapPort port;
    ASSERT_TRUE(open(port, index)) << (log.lines.empty() ? "" : log.lines[0]);
    // Both the 60-byte minimum frame and the 1514-byte full frame must arrive byte for byte.
    for (size_t length : {60u, 1514u}) {
        std::vector<uint8_t> sent = frame(length, 1);
        ASSERT_TRUE(VORPA::pcapSendPacket(port, VORPA::BufferCS_const(sent.data(), sent.size())));
        std::vector<uint8_t> got;
        ASSERT_TRUE(capture->receive(got, 2000));
        EXPECT_EQ(got, sent);
    }
    EXPECT_TRUE(log.lines.empty());
    // A frame larger than the link takes is refused and logged.
    std::vector<uint8_t> huge = frame(9000, 2);
    EXPECT_FALSE(VORPA::pcapSendPacket(port, VORPA::BufferCS_const(huge.data(), huge.size())));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Error sending the packet: ", 0), 0u);
    // Closing clears the adapter but keeps the bound entry points.
    VORPA::pcapClose(port);
    EXPECT_EQ(port.adapter, nullptr);
    EXPECT_NE(port.pcap_sendpacket, nullptr);
}

TEST_F(PcapPortTest, QueueOfFortyFullFramesArrivesWholeAndInOrder) {
    VORPA::PcapPort port;
    ASSERT_TRUE(open(port, index));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::unique_ptr<VORPA::UDPV6EBuffer>> buffers;
    std::vector<VORPA::EthernetBuffer*> list;
    for (uint32_t i = 0; i < 40; ++i) {
        frames.push_back(frame(1514, i));
        auto buffer = std::make_unique<VORPA::UDPV6EBuffer>(nullptr, 0);
        // The frame sits at an offset in its buffer, as the message layer lays it out.
        buffer->reserve(1514, 2);
        std::copy(frames.back().begin(), frames.back().end(), buffer->data + 2);
        list.push_back(buffer.get());
        buffers.push_back(std::move(buffer));
    }
    ASSERT_TRUE(VORPA::pcapSendQueue(port, VORPA::BufferList(list.data(), list.size())));
    for (uint32_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(capture->receive(got, 2000)) << "frame " << i;
        EXPECT_EQ(got, frames[i]) << "frame " << i;
    }
    std::vector<uint8_t> extra;
    // No frame beyond the 40 may appear within 100 ms.
    EXPECT_FALSE(capture->receive(extra, 100));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(PcapPortTest, InterfaceWithoutLinkLocalAddress) {
    VORPA::PcapPort port;
    // Index 4242 matches no interface on host a, so the open fails and logs the index in the
    // port's own wording.
    EXPECT_FALSE(open(port, 4242));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "not foud intrface: 4242");
}

TEST_F(PcapPortTest, NameMustMatchExactly) {
    // An interface whose name contains the other's: each opens its own device.
    ASSERT_TRUE(qvtest::TestHost::link(*a, "qa0x", *b, "qb0x"));
    ASSERT_TRUE(a->addAddress("qa0x", "fe80::c/64"));
    auto other = b->runInThread([] { return std::make_unique<qvtest::FrameCapture>("qb0x", kEtherType); });
    VORPA::PcapPort port;
    ASSERT_TRUE(open(port, index));
    std::vector<uint8_t> sent = frame(100, 9);
    ASSERT_TRUE(VORPA::pcapSendPacket(port, VORPA::BufferCS_const(sent.data(), sent.size())));
    std::vector<uint8_t> got;
    EXPECT_TRUE(capture->receive(got, 2000));
    EXPECT_FALSE(other->receive(got, 200));
}

TEST_F(PcapPortTest, WithoutPrivilegesTheOpenFailsAndIsLogged) {
    int r = a->runFunction([this] {
        // Drops to user 65534 first. The return codes 1 to 4 name the step that failed: binding
        // still works without privileges, but the open must fail and log exactly one line.
        if (setresuid(65534, 65534, 65534) != 0) return 1;
        VORPA::PcapPort port;
        VORPA::pcapBind(port);
        if (!VORPA::pcapBound(port)) return 2;
        if (VORPA::pcapOpenAdapter(port, index)) return 3;
        if (log.lines.size() != 1 ||
            log.lines[0] != "Unable to open the adapter. qa0 is not supported by WinPcap")
            return 4;
        return 0;
    });
    EXPECT_EQ(r, 0);
}

} // namespace
