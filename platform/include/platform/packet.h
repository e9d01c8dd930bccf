// The packet library: the capture library that sends raw Ethernet frames,
// loaded by name at run time and never linked. This header fixes the binary
// interface of its entry points (the shim in platform/wpcap offers them) and
// says how the library is found and how its device names are matched.
#pragma once

#include "platform/module.h"

#include <cstdint>
#include <string>

namespace platform {

// An open capture device of the library; opaque to its callers.
struct PcapDevice;

// One address of a device (only walked past, never read).
struct PcapAddress;

// One entry of the device list, in the library's layout.
struct PcapInterface {
    PcapInterface* next;
    char* name;
    char* description;
    PcapAddress* addresses;
    uint32_t flags;
};

// The header that precedes each frame in a send queue, in the library's
// layout: a time stamp (seconds, microseconds), the captured length and the
// frame length.
struct PcapPacketHeader {
    intptr_t seconds;
    intptr_t microseconds;
    uint32_t caplen;
    uint32_t len;
};

// A send queue: capacity, bytes in use, and the buffer that holds the frames,
// each after its header.
struct PcapSendQueue {
    uint32_t maxlen;
    uint32_t len;
    char* buffer;
};

// Room for the library's error texts, NUL included.
inline constexpr int kPcapErrorSize = 256;

// The entry points, by the names the library exports them under.
using PcapFindAllDevsFn = int (*)(PcapInterface** list, char* errorText);
using PcapFreeAllDevsFn = void (*)(PcapInterface* list);
using PcapOpenLiveFn = PcapDevice* (*)(const char* device, int snapshotLength, int promiscuous,
                                       int readTimeoutMs, char* errorText);
using PcapCloseFn = void (*)(PcapDevice* device);
using PcapSendQueueAllocFn = PcapSendQueue* (*)(unsigned int memorySize);
using PcapSendQueueDestroyFn = void (*)(PcapSendQueue* queue);
using PcapSendPacketFn = int (*)(PcapDevice* device, const unsigned char* bytes, int length);
using PcapSendQueueQueueFn = int (*)(PcapSendQueue* queue, const PcapPacketHeader* header,
                                     const unsigned char* bytes);
using PcapSendQueueTransmitFn = unsigned int (*)(PcapDevice* device, PcapSendQueue* queue, int synchronised);
using PcapGetErrFn = char* (*)(PcapDevice* device);

// The library's file name on this platform ("wpcap" with the module suffix).
std::string packetLibraryName();

// Loads the packet library: from the folder of the module that holds this
// code (the driver, or the program it is linked into), else by its plain name
// through the system's search. Null when it is not there. Every call loads
// again (the system hands back the same handle); callers keep the first.
ModuleHandle loadPacketLibrary();

// For tests: load the library from this exact path instead (empty: the
// normal search). Takes effect at the next loadPacketLibrary.
void setPacketLibraryPath(const std::string& path);

// Whether a device of the library's list is the device of the adapter with
// this name. Here the device name is the interface name itself, so only the
// same name matches (a part of a name would open veth0 for eth0).
bool packetDeviceMatches(const char* deviceName, const std::string& adapterName);

} // namespace platform
