// The raw Ethernet port: the packet library bound at run time plus one open
// adapter. A raw socket holds a port in place of a socket handle and only
// sends through it.
#pragma once

#include "platform/packet.h"
#include "vorpa/BufferList.h"
#include "vorpa/ByteBuffer.h"

#include <cstdint>

namespace VORPA {

struct PcapPort {
    PcapPort() = default;
    // Deleting the port closes its adapter (pcapClose) first.
    ~PcapPort();
    PcapPort(const PcapPort&) = delete;
    PcapPort& operator=(const PcapPort&) = delete;

    platform::PcapDevice* adapter = nullptr; // the open adapter, null when none
    platform::PcapFindAllDevsFn pcap_findalldevs = nullptr;
    platform::PcapOpenLiveFn pcap_open_live = nullptr;
    platform::PcapCloseFn pcap_close = nullptr;
    platform::PcapSendQueueAllocFn pcap_sendqueue_alloc = nullptr;
    platform::PcapSendQueueDestroyFn pcap_sendqueue_destroy = nullptr;
    platform::PcapSendPacketFn pcap_sendpacket = nullptr;
    platform::PcapSendQueueQueueFn pcap_sendqueue_queue = nullptr;
    platform::PcapSendQueueTransmitFn pcap_sendqueue_transmit = nullptr;
    platform::PcapGetErrFn pcap_geterr = nullptr;
    // Not needed for the port to work: when the library offers it, the
    // device list is released after an open.
    platform::PcapFreeAllDevsFn pcap_freealldevs = nullptr;
};

// Zeroes the port, loads the packet library once per process (never freed)
// and looks up its entry points. Without the library every entry point stays
// null; a missing entry point stays null alone. Either way the open fails.
// Wine's built-in packet library is refused as if it were missing (one line
// at severity 3 says so when it is found): its send queue is a stub that ends
// the process when called.
void pcapBind(PcapPort& port);

// Whether all nine entry points were found.
bool pcapBound(const PcapPort& port);

// Opens the adapter of a local interface (interface index; its low 16 bits
// are compared with the scopes of the link-local addresses). False without
// a log line when the library or an entry point is missing; other failures
// are logged at severity 3.
bool pcapOpenAdapter(PcapPort& port, uint32_t interfaceIndex);

// Sends one complete frame (no frame check sequence). False, logged, when the
// library refuses it or no adapter is open.
bool pcapSendPacket(PcapPort& port, BufferCS_const frame);

// Sends the frames of a list (each data + offset for length bytes) back to
// back: none -> true; one -> pcapSendPacket; more -> one synchronised send
// queue of 1 MiB. False, logged, when fewer bytes went than were given.
bool pcapSendQueue(PcapPort& port, const BufferList& list);

// Closes the open adapter (adapter null); the entry points stay bound.
void pcapClose(PcapPort& port);

// The size of the send queue a multi-frame send allocates.
inline constexpr uint32_t kPcapSendQueueBytes = 0x100000;

} // namespace VORPA
