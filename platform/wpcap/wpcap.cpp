// The send-queue entry points of the packet library on top of libpcap, which
// has no send queue. The other entry points (device list, open, close, single
// send, error text, releasing the list) are libpcap's own; a lookup through
// this library's handle finds them in its dependency.
//
// A queue is one block: each frame is stored after its header. A synchronised
// transmit keeps the spacing of the frames' time stamps (all zero: back to
// back) and returns the frame bytes that went out, headers not counted.

#include "platform/packet.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

using platform::PcapPacketHeader;
using platform::PcapSendQueue;

// The layouts the callers were built against must be libpcap's, in the
// 64-bit build and in the 32-bit one (where time stamps and pointers are
// 32 bits wide).
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);
static_assert(sizeof(PcapPacketHeader) == (sizeof(void*) == 8 ? 24 : 16));
static_assert(sizeof(platform::PcapInterface) == (sizeof(void*) == 8 ? 40 : 20));
static_assert(sizeof(PcapSendQueue) == (sizeof(void*) == 8 ? 16 : 12));
static_assert(offsetof(PcapSendQueue, buffer) == 8);
static_assert(sizeof(PcapPacketHeader) == sizeof(pcap_pkthdr));
static_assert(offsetof(PcapPacketHeader, caplen) == offsetof(pcap_pkthdr, caplen));
static_assert(offsetof(PcapPacketHeader, len) == offsetof(pcap_pkthdr, len));
static_assert(sizeof(platform::PcapInterface) == sizeof(pcap_if_t));
static_assert(offsetof(platform::PcapInterface, name) == offsetof(pcap_if_t, name));
static_assert(offsetof(platform::PcapInterface, flags) == offsetof(pcap_if_t, flags));

namespace {

// Tries of one frame while the device's queue is full, and the pause between.
constexpr int kFullTries = 200;
constexpr long kFullPauseNs = 20000;

bool sendFrame(pcap_t* device, const unsigned char* bytes, uint32_t length) {
    for (int attempt = 0; attempt < kFullTries; ++attempt) {
        errno = 0;
        if (pcap_sendpacket(device, bytes, static_cast<int>(length)) == 0) return true;
        if (errno != ENOBUFS && errno != EAGAIN) return false;
        timespec pause{0, kFullPauseNs};
        nanosleep(&pause, nullptr);
    }
    return false;
}

int64_t microseconds(const PcapPacketHeader& h) {
    return static_cast<int64_t>(h.seconds) * 1000000 + static_cast<int64_t>(h.microseconds);
}

void waitUntil(const timespec& start, int64_t offsetUs) {
    timespec at = start;
    at.tv_sec += static_cast<time_t>(offsetUs / 1000000);
    at.tv_nsec += static_cast<long>((offsetUs % 1000000) * 1000);
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) PcapSendQueue* pcap_sendqueue_alloc(unsigned int memorySize) {
    auto* queue = static_cast<PcapSendQueue*>(std::calloc(1, sizeof(PcapSendQueue)));
    if (queue == nullptr) return nullptr;
    queue->buffer = static_cast<char*>(std::malloc(memorySize > 0 ? memorySize : 1));
    if (queue->buffer == nullptr) {
        std::free(queue);
        return nullptr;
    }
    queue->maxlen = memorySize;
    queue->len = 0;
    return queue;
}

__attribute__((visibility("default"))) void pcap_sendqueue_destroy(PcapSendQueue* queue) {
    if (queue == nullptr) return;
    std::free(queue->buffer);
    std::free(queue);
}

// 0 when the frame was added; -1 when it does not fit (nothing is added).
__attribute__((visibility("default"))) int
pcap_sendqueue_queue(PcapSendQueue* queue, const PcapPacketHeader* header, const unsigned char* bytes) {
    if (queue == nullptr || header == nullptr || (bytes == nullptr && header->caplen > 0)) return -1;
    const uint64_t need = uint64_t{sizeof(PcapPacketHeader)} + header->caplen;
    if (need > uint64_t{queue->maxlen} - queue->len) return -1;
    std::memcpy(queue->buffer + queue->len, header, sizeof(PcapPacketHeader));
    if (header->caplen > 0)
        std::memcpy(queue->buffer + queue->len + sizeof(PcapPacketHeader), bytes, header->caplen);
    queue->len += static_cast<uint32_t>(need);
    return 0;
}

// Sends the queued frames in order and stops at the first that fails. The
// result is the number of frame bytes sent.
__attribute__((visibility("default"))) unsigned int
pcap_sendqueue_transmit(pcap_t* device, PcapSendQueue* queue, int synchronised) {
    if (device == nullptr || queue == nullptr) return 0;
    unsigned int sent = 0;
    uint32_t at = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int64_t first = 0;
    bool haveFirst = false;
    while (uint64_t{at} + sizeof(PcapPacketHeader) <= queue->len) {
        PcapPacketHeader header;
        std::memcpy(&header, queue->buffer + at, sizeof(header));
        const uint32_t frameAt = at + static_cast<uint32_t>(sizeof(header));
        if (header.caplen > queue->len - frameAt) break;
        if (synchronised != 0) {
            int64_t stamp = microseconds(header);
            if (!haveFirst) {
                first = stamp;
                haveFirst = true;
            } else if (stamp > first) {
                waitUntil(start, stamp - first);
            }
        }
        if (!sendFrame(device, reinterpret_cast<const unsigned char*>(queue->buffer + frameAt),
                       header.caplen))
            break;
        sent += header.caplen;
        at = frameAt + header.caplen;
    }
    return sent;
}

} // extern "C"
