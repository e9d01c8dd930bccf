// The packet-library shim of this build (64-bit, or 32-bit under qemu)
// without a network: it loads with the library under it, offers every entry
// point the raw transport binds, keeps each queued frame after its header,
// refuses what does not fit, and a transmit stops at the first frame the
// device does not send.
#include "platform/module.h"
#include "platform/packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::PcapPacketHeader;
using platform::PcapSendQueue;

// Finds the shim next to the built binaries. When QV_BIN_DIR is set and not empty, it uses that
// folder. Otherwise it goes to bin beside the executable's parent folder; for example,
// /x/tests/run gives /x/tests/../bin/ followed by the library name. Only '/' is searched, so this
// fallback expects slash-separated paths.
std::string shimPath() {
    if (const char* bin = std::getenv("QV_BIN_DIR"); bin != nullptr && *bin != 0)
        return std::string(bin) + "/" + platform::packetLibraryName();
    const std::string exe = platform::executablePath();
    return exe.substr(0, exe.rfind('/')) + "/../bin/" + platform::packetLibraryName();
}

// Looks up a symbol by name and casts it to the function pointer type Fn. Callers test the result
// for null before calling through it.
template <typename Fn> Fn entry(platform::ModuleHandle module, const char* name) {
    return reinterpret_cast<Fn>(platform::moduleSymbol(module, name));
}

// Every test loads the shim afresh and binds the four send-queue entry points the other tests
// call.
class WpcapShim : public testing::Test {
  protected:
    void SetUp() override {
#ifndef QV_HAVE_WPCAP
        // GTEST_SKIP returns from SetUp, so nothing below it runs and the test body is skipped
        // too.
        GTEST_SKIP() << "this build has no packet library (no libpcap)";
#endif
        module = platform::loadModule(shimPath());
        ASSERT_NE(module, nullptr) << platform::moduleError();
        alloc = entry<platform::PcapSendQueueAllocFn>(module, "pcap_sendqueue_alloc");
        destroy = entry<platform::PcapSendQueueDestroyFn>(module, "pcap_sendqueue_destroy");
        queue = entry<platform::PcapSendQueueQueueFn>(module, "pcap_sendqueue_queue");
        transmit = entry<platform::PcapSendQueueTransmitFn>(module, "pcap_sendqueue_transmit");
        // One assertion covers all four lookups, so a missing entry fails the setup before any
        // test calls through a null pointer.
        ASSERT_TRUE(alloc && destroy && queue && transmit);
    }

    // The captured length and the wire length are both set to the frame length, so the queue takes
    // the whole frame. Timestamps default to zero.
    static PcapPacketHeader header(uint32_t length, intptr_t seconds = 0, intptr_t microseconds = 0) {
        PcapPacketHeader h{};
        h.seconds = seconds;
        h.microseconds = microseconds;
        h.caplen = length;
        h.len = length;
        return h;
    }

    platform::ModuleHandle module = nullptr;
    platform::PcapSendQueueAllocFn alloc = nullptr;
    platform::PcapSendQueueDestroyFn destroy = nullptr;
    platform::PcapSendQueueQueueFn queue = nullptr;
    platform::PcapSendQueueTransmitFn transmit = nullptr;
};

// Each name is checked on its own, so a failure names the symbol that is missing.
TEST_F(WpcapShim, OffersEveryEntryPointTheTransportBinds) {
    for (const char* name : {"pcap_findalldevs", "pcap_freealldevs", "pcap_open_live", "pcap_close",
                             "pcap_sendpacket", "pcap_geterr", "pcap_sendqueue_alloc",
                             "pcap_sendqueue_destroy", "pcap_sendqueue_queue", "pcap_sendqueue_transmit"})
        EXPECT_NE(platform::moduleSymbol(module, name), nullptr) << name;
}

TEST_F(WpcapShim, QueueHoldsEachFrameAfterItsHeaderUntilFull) {
    constexpr uint32_t kFrame = 60;
    // This is room for exactly two header-plus-frame records and 10 bytes more. With a header of H
    // bytes it is 2H + 130, so a third record cannot fit.
    constexpr uint32_t kRoom = 2 * (sizeof(PcapPacketHeader) + kFrame) + 10;
    PcapSendQueue* q = alloc(kRoom);
    ASSERT_NE(q, nullptr);
    // maxlen keeps the room asked for, and len counts the bytes used so far, starting at zero.
    EXPECT_EQ(q->maxlen, kRoom);
    EXPECT_EQ(q->len, 0u);

    std::vector<uint8_t> a(kFrame, 0xA1), b(kFrame, 0xB2);
    const PcapPacketHeader ha = header(kFrame, 7, 11), hb = header(kFrame, 7, 12);
    ASSERT_EQ(queue(q, &ha, a.data()), 0);
    ASSERT_EQ(queue(q, &hb, b.data()), 0);
    // This is 2H + 120, with the 10 spare bytes left unused.
    const uint32_t used = 2 * (sizeof(PcapPacketHeader) + kFrame);
    EXPECT_EQ(q->len, used);

    // Header, frame, header, frame: the layout a reader of the queue walks.
    PcapPacketHeader seen{};
    // memcpy reads the header out of raw bytes without relying on the buffer's alignment.
    std::memcpy(&seen, q->buffer, sizeof(seen));
    EXPECT_EQ(seen.seconds, 7);
    EXPECT_EQ(seen.microseconds, 11);
    EXPECT_EQ(seen.caplen, kFrame);
    // The frame bytes follow their header directly, with no padding between them.
    EXPECT_EQ(std::memcmp(q->buffer + sizeof(seen), a.data(), kFrame), 0);
    std::memcpy(&seen, q->buffer + sizeof(seen) + kFrame, sizeof(seen));
    EXPECT_EQ(seen.microseconds, 12);
    EXPECT_EQ(std::memcmp(q->buffer + 2 * sizeof(seen) + kFrame, b.data(), kFrame), 0);

    // Ten bytes left: neither a frame nor a bare header fits, and a refusal adds nothing.
    EXPECT_EQ(queue(q, &ha, a.data()), -1);
    // A zero-length header with no data is still a record and needs H bytes.
    const PcapPacketHeader empty = header(0);
    EXPECT_EQ(queue(q, &empty, nullptr), -1);
    // len is still 2H + 120, so neither refused call wrote anything.
    EXPECT_EQ(q->len, used);
    destroy(q);
}

TEST_F(WpcapShim, QueueRefusesWhatCannotBeQueued) {
    PcapSendQueue* q = alloc(1 << 16);
    ASSERT_NE(q, nullptr);
    const std::vector<uint8_t> frame(64, 1);
    const PcapPacketHeader h = header(64);
    // A length near 2^32 must not wrap the room check.
    const PcapPacketHeader huge = header(0xFFFFFFF0u);
    // Each row breaks one precondition of the queue call.
    struct Case {
        const char* name;
        PcapSendQueue* queue;
        const PcapPacketHeader* header;
        const uint8_t* bytes;
    };
    // With H = 24, adding 0xFFFFFFF0 and 24 in 32 bits would wrap to 8, which would pass a room
    // check against 65536 bytes. The shim must refuse the length instead.
    for (const Case& c :
         {Case{"no queue", nullptr, &h, frame.data()}, Case{"no header", q, nullptr, frame.data()},
          Case{"no bytes", q, &h, nullptr}, Case{"wrapping length", q, &huge, frame.data()}})
        EXPECT_EQ(queue(c.queue, c.header, c.bytes), -1) << c.name;
    // All four refusals left the queue empty.
    EXPECT_EQ(q->len, 0u);
    destroy(q);
    // A null queue is accepted by destroy and does nothing.
    destroy(nullptr);
}

TEST_F(WpcapShim, TransmitCountsOnlyFramesTheDeviceSent) {
    // A device of the library that sends nothing: every frame fails.
    using OpenDeadFn = platform::PcapDevice* (*)(int linkType, int snapshotLength);
    auto openDead = entry<OpenDeadFn>(module, "pcap_open_dead");
    auto close = entry<platform::PcapCloseFn>(module, "pcap_close");
    ASSERT_TRUE(openDead && close);
    // The snapshot length of 65535 is far larger than the 100-byte frames queued below.
    platform::PcapDevice* device = openDead(1, 65535);
    ASSERT_NE(device, nullptr);

    PcapSendQueue* q = alloc(4096);
    ASSERT_NE(q, nullptr);
    const std::vector<uint8_t> frame(100, 3);
    const PcapPacketHeader h = header(100);
    ASSERT_EQ(queue(q, &h, frame.data()), 0);
    ASSERT_EQ(queue(q, &h, frame.data()), 0);
    // The first frame already fails and transmit stops there, so it counts nothing. The third
    // argument is tried as both 0 and 1 with the same result.
    EXPECT_EQ(transmit(device, q, 0), 0u);
    EXPECT_EQ(transmit(device, q, 1), 0u);
    // A null device or a null queue gives zero rather than a failure.
    EXPECT_EQ(transmit(nullptr, q, 0), 0u);
    EXPECT_EQ(transmit(device, nullptr, 0), 0u);
    destroy(q);
    close(device);
}

} // namespace
