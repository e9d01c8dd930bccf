// The port's use of the library's entry points, with a recording stand-in
// for the library.
#include "vorpa/LogLine.h"
#include "vorpa/LogTarget.h"
#include "vorpa/PcapPort.h"
#include "vorpa/UDPV6EBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records each logged line without its first 31 characters, which is the stamp for a three-digit
// priority: "<134>" (5), "Mon dd " (7), "hh:mm:ss " (9) and "localhost " (10).
struct Lines : LogTarget {
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override { lines.emplace_back(text + 31, length - 31); }
    std::vector<std::string> lines;
};

// What the stand-in saw.
struct Record {
    // Counts of single sends and queue transmits, every frame handed over in order, and shortBy,
    // which transmit subtracts from its byte count to fake a short send.
    int singles = 0;
    int queues = 0;
    std::vector<std::vector<uint8_t>> frames;
    unsigned int shortBy = 0;
} rec;

platform::PcapDevice* const kDevice = reinterpret_cast<platform::PcapDevice*>(0x1000);
char errorText[] = "device went away";

int sendOne(platform::PcapDevice*, const unsigned char* bytes, int length) {
    ++rec.singles;
    rec.frames.emplace_back(bytes, bytes + length);
    return 0;
}
platform::PcapSendQueue* alloc(unsigned int size) {
    auto* q = new platform::PcapSendQueue{size, 0, new char[size]};
    return q;
}
void destroy(platform::PcapSendQueue* q) {
    delete[] q->buffer;
    delete q;
}
int queue(platform::PcapSendQueue* q, const platform::PcapPacketHeader* h, const unsigned char* bytes) {
    // Like the library, this refuses a packet whose header plus captured bytes would pass maxlen,
    // and otherwise appends the header, then the frame.
    if (q->len + sizeof(*h) + h->caplen > q->maxlen) return -1;
    std::memcpy(q->buffer + q->len, h, sizeof(*h));
    std::memcpy(q->buffer + q->len + sizeof(*h), bytes, h->caplen);
    q->len += static_cast<uint32_t>(sizeof(*h) + h->caplen);
    return 0;
}
// Walks the queue one header at a time, checks the zero timestamps and that caplen equals len, and
// records each frame. It returns the frame bytes minus shortBy, so any nonzero shortBy reports
// fewer bytes than were queued.
unsigned int transmit(platform::PcapDevice*, platform::PcapSendQueue* q, int sync) {
    ++rec.queues;
    EXPECT_EQ(sync, 1);
    unsigned int sent = 0;
    for (uint32_t at = 0; at < q->len;) {
        platform::PcapPacketHeader h;
        std::memcpy(&h, q->buffer + at, sizeof(h));
        EXPECT_EQ(h.seconds, 0);
        EXPECT_EQ(h.microseconds, 0);
        EXPECT_EQ(h.caplen, h.len);
        const char* f = q->buffer + at + sizeof(h);
        rec.frames.emplace_back(f, f + h.caplen);
        sent += h.caplen;
        at += static_cast<uint32_t>(sizeof(h)) + h.caplen;
    }
    return sent - rec.shortBy;
}
char* geterr(platform::PcapDevice*) {
    return errorText;
}

class FakePort : public testing::Test {
  protected:
    void SetUp() override {
        rec = Record{};
        port.adapter = kDevice;
        port.pcap_sendpacket = sendOne;
        port.pcap_sendqueue_alloc = alloc;
        port.pcap_sendqueue_destroy = destroy;
        port.pcap_sendqueue_queue = queue;
        port.pcap_sendqueue_transmit = transmit;
        port.pcap_geterr = geterr;
        // The port's error lines go to log; level 7 lets every severity through.
        setCurrentLogTarget(&log);
        setLogLevel(7);
    }
    void TearDown() override {
        port.adapter = nullptr; // the stand-in has no close
        setLogLevel(-1);
        setCurrentLogTarget(nullptr);
    }
    // Makes n buffers, each reserving length bytes after a 4-byte offset and filled with i + k, so
    // every frame differs. The fixture keeps the pointer array alive because the returned
    // BufferList refers to it.
    VORPA::BufferList list(size_t n, uint32_t length) {
        buffers.clear();
        pointers.clear();
        for (size_t i = 0; i < n; ++i) {
            auto b = std::make_unique<VORPA::UDPV6EBuffer>(nullptr, 0);
            b->reserve(length, 4);
            for (uint32_t k = 0; k < length + 4; ++k)
                b->data[k] = static_cast<uint8_t>(i + k);
            pointers.push_back(b.get());
            buffers.push_back(std::move(b));
        }
        return VORPA::BufferList(pointers.data(), pointers.size());
    }
    VORPA::PcapPort port;
    Lines log;
    std::vector<std::unique_ptr<VORPA::UDPV6EBuffer>> buffers;
    std::vector<VORPA::EthernetBuffer*> pointers;
};

TEST_F(FakePort, EmptyAndSingleListsNeverUseAQueue) {
    // An empty list succeeds without touching the library at all.
    EXPECT_TRUE(VORPA::pcapSendQueue(port, VORPA::BufferList()));
    EXPECT_EQ(rec.singles + rec.queues, 0);
    ASSERT_TRUE(VORPA::pcapSendQueue(port, list(1, 60)));
    EXPECT_EQ(rec.singles, 1);
    EXPECT_EQ(rec.queues, 0);
    ASSERT_EQ(rec.frames.size(), 1u);
    // The frame sent is the length bytes after the 4-byte offset, not the start of the buffer.
    EXPECT_EQ(rec.frames[0], std::vector<uint8_t>(buffers[0]->data + 4, buffers[0]->data + 64));
}

TEST_F(FakePort, FortyFullFramesFitOneQueue) {
    // All 40 frames of 1514 bytes, 60560 in total plus their headers, fit in one queue, so exactly
    // one transmit call carries them.
    ASSERT_TRUE(VORPA::pcapSendQueue(port, list(40, 1514)));
    EXPECT_EQ(rec.queues, 1);
    EXPECT_EQ(rec.singles, 0);
    ASSERT_EQ(rec.frames.size(), 40u);
    for (size_t i = 0; i < 40; ++i)
        EXPECT_EQ(rec.frames[i], std::vector<uint8_t>(buffers[i]->data + 4, buffers[i]->data + 4 + 1514));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(FakePort, ShortSendsAreLogged) {
    // One byte missing from the transmit count makes the whole send fail, and the library's error
    // text is logged once.
    rec.shortBy = 1;
    EXPECT_FALSE(VORPA::pcapSendQueue(port, list(3, 100)));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Error sending the packet wue: device went away");
    // Frames beyond the 1 MiB queue are not queued, and that is a short send.
    rec = Record{};
    // Each frame is half the queue plus a header, so queue() refuses the second one and only the
    // first is transmitted.
    EXPECT_FALSE(VORPA::pcapSendQueue(port, list(2, VORPA::kPcapSendQueueBytes / 2)));
    EXPECT_EQ(rec.frames.size(), 1u);
    // A single send reports failure with -1, which is logged with the library's error text.
    port.pcap_sendpacket = [](platform::PcapDevice*, const unsigned char*, int) { return -1; };
    EXPECT_FALSE(VORPA::pcapSendPacket(port, VORPA::BufferCS_const("x", 1)));
    EXPECT_EQ(log.lines.back(), "Error sending the packet: device went away");
}

TEST(PcapPortUnbound, OpenFailsQuietly) {
    Lines log;
    setCurrentLogTarget(&log);
    setLogLevel(7);
    VORPA::PcapPort port;
    // A default port has no entry points bound, so the open fails without writing any log line.
    EXPECT_FALSE(VORPA::pcapBound(port));
    EXPECT_FALSE(VORPA::pcapOpenAdapter(port, 1));
    EXPECT_TRUE(log.lines.empty());
    setLogLevel(-1);
    setCurrentLogTarget(nullptr);
}

TEST(PacketDevice, NamesMatchExactly) {
    EXPECT_TRUE(platform::packetDeviceMatches("eth0", "eth0"));
    EXPECT_FALSE(platform::packetDeviceMatches("veth0", "eth0"));
    EXPECT_FALSE(platform::packetDeviceMatches("eth0", "eth"));
    // Empty names and a null name never match, even when both sides are empty.
    EXPECT_FALSE(platform::packetDeviceMatches("", ""));
    EXPECT_FALSE(platform::packetDeviceMatches(nullptr, "eth0"));
    EXPECT_EQ(platform::packetLibraryName(), "wpcap.so");
}

} // namespace
