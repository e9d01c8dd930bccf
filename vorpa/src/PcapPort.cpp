/*
 * Sends raw Ethernet frames through a packet capture library loaded at run time. pcapBind fills a
 * PcapPort's function pointers from that library; pcapOpenAdapter needs every entry that pcapBound
 * checks and opens the capture device for the adapter that serves an interface index; the send
 * calls then use that open adapter. Without a usable library pcapBind leaves every pointer null,
 * and pcapOpenAdapter refuses to open. An open adapter is closed again by pcapBind,
 * pcapOpenAdapter, pcapClose and the destructor.
 */
#include "vorpa/PcapPort.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/LogLine.h"

#include <string>

namespace VORPA {

namespace {

// The packet library as found, unless it is one the raw transport cannot use:
// Wine's built-in packet library hands frames to the host's capture library,
// and it leaves the send queue unimplemented (a stub whose call ends the
// process). It is refused before any of its entry points is called, so the
// port stays unbound and the stream session stays on UDP.
platform::ModuleHandle usablePacketLibrary() {
    platform::ModuleHandle module = platform::loadPacketLibrary();
    if (module != nullptr && platform::moduleIsWineBuiltin(module)) {
        LogLine(3) << platform::packetLibraryName()
                   << " is Wine's built-in packet library, which has no send queue: no raw Ethernet, the "
                      "stream stays on UDP";
        return nullptr;
    }
    return module;
}

// The packet library, loaded at most once per process and never freed. The
// first raw socket is opened by the session set-up on one thread.
platform::ModuleHandle packetModule() {
    // A null result is kept as well, so a refused library is not loaded again.
    static platform::ModuleHandle module = usablePacketLibrary();
    return module;
}

template <typename Fn> void lookUp(platform::ModuleHandle module, const char* name, Fn& entry) {
    // A missing symbol leaves the entry null, which pcapBound reports.
    entry = reinterpret_cast<Fn>(platform::moduleSymbol(module, name));
}

const char* errorText(const PcapPort& port) {
    // Returns an empty string rather than null, so the result can go straight into a LogLine.
    if (port.adapter == nullptr || port.pcap_geterr == nullptr) return "";
    const char* text = port.pcap_geterr(port.adapter);
    return text != nullptr ? text : "";
}

} // namespace

PcapPort::~PcapPort() {
    pcapClose(*this);
}

void pcapBind(PcapPort& port) {
    // Closing comes first, while pcap_close still points into the library that opened the adapter.
    pcapClose(port);
    port.adapter = nullptr;
    port.pcap_findalldevs = nullptr;
    port.pcap_open_live = nullptr;
    port.pcap_close = nullptr;
    port.pcap_sendqueue_alloc = nullptr;
    port.pcap_sendqueue_destroy = nullptr;
    port.pcap_sendpacket = nullptr;
    port.pcap_sendqueue_queue = nullptr;
    port.pcap_sendqueue_transmit = nullptr;
    port.pcap_geterr = nullptr;
    port.pcap_freealldevs = nullptr;
    platform::ModuleHandle module = packetModule();
    // Without a usable library every entry point stays null and pcapBound is false.
    if (module == nullptr) return;
    lookUp(module, "pcap_findalldevs", port.pcap_findalldevs);
    lookUp(module, "pcap_open_live", port.pcap_open_live);
    lookUp(module, "pcap_close", port.pcap_close);
    lookUp(module, "pcap_sendqueue_alloc", port.pcap_sendqueue_alloc);
    lookUp(module, "pcap_sendqueue_destroy", port.pcap_sendqueue_destroy);
    lookUp(module, "pcap_sendpacket", port.pcap_sendpacket);
    lookUp(module, "pcap_sendqueue_queue", port.pcap_sendqueue_queue);
    lookUp(module, "pcap_sendqueue_transmit", port.pcap_sendqueue_transmit);
    lookUp(module, "pcap_geterr", port.pcap_geterr);
    lookUp(module, "pcap_freealldevs", port.pcap_freealldevs);
}

bool pcapBound(const PcapPort& port) {
    // pcap_freealldevs is not required here; the release step in pcapOpenAdapter checks it on its
    // own.
    return port.pcap_findalldevs != nullptr && port.pcap_open_live != nullptr && port.pcap_close != nullptr &&
           port.pcap_sendqueue_alloc != nullptr && port.pcap_sendqueue_destroy != nullptr &&
           port.pcap_sendpacket != nullptr && port.pcap_sendqueue_queue != nullptr &&
           port.pcap_sendqueue_transmit != nullptr && port.pcap_geterr != nullptr;
}

void pcapClose(PcapPort& port) {
    if (port.adapter != nullptr && port.pcap_close != nullptr) port.pcap_close(port.adapter);
    port.adapter = nullptr;
}

bool pcapOpenAdapter(PcapPort& port, uint32_t interfaceIndex) {
    // Any adapter already open is closed, even if this call then fails.
    pcapClose(port);
    if (!pcapBound(port)) return false;

    char error[platform::kPcapErrorSize] = {};
    platform::PcapInterface* devices = nullptr;
    if (port.pcap_findalldevs(&devices, error) == -1) {
        LogLine(3) << "Error in pcap_findalldevs: " << error;
        return false;
    }
    // Frees the device list on each exit past this point; devices is set to null so a second call
    // does nothing.
    auto release = [&port, &devices] {
        if (devices != nullptr && port.pcap_freealldevs != nullptr) port.pcap_freealldevs(devices);
        devices = nullptr;
    };

    std::string adapterName;
    bool found = false;
    LocalAddressMap map;
    if (getMyLocalAddresV6(map, false)) {
        for (const auto& entry : map) {
            // Only the low 16 bits of the scope and of the index are compared.
            if ((entry.first.scope() & 0xffff) == (interfaceIndex & 0xffff)) {
                adapterName = entry.second.adapterName;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        LogLine(3) << "not foud intrface: " << interfaceIndex;
        release();
        return false;
    }

    // The first device whose name matches the adapter is opened; if that open fails, later devices
    // are not tried.
    for (platform::PcapInterface* device = devices; device != nullptr; device = device->next) {
        if (!platform::packetDeviceMatches(device->name, adapterName)) continue;
        // Arguments in pcap's order: snapshot length 0, promiscuous flag 1 and a read timeout of
        // 1000 ms.
        port.adapter = port.pcap_open_live(device->name, 0, 1, 1000, error);
        if (port.adapter == nullptr) {
            LogLine(3) << "Unable to open the adapter. " << device->name << " is not supported by WinPcap";
            release();
            return false;
        }
        release();
        return true;
    }
    LogLine(3) << "not foud pcap interface: " << adapterName;
    // On a miss every device name is logged to show what was available.
    for (platform::PcapInterface* device = devices; device != nullptr; device = device->next)
        LogLine(3) << (device->name != nullptr ? device->name : "");
    release();
    return false;
}

bool pcapSendPacket(PcapPort& port, BufferCS_const frame) {
    if (port.adapter == nullptr || port.pcap_sendpacket == nullptr) {
        LogLine(3) << "Error sending the packet: "
                   << "no open adapter";
        return false;
    }
    if (port.pcap_sendpacket(port.adapter, frame.data, static_cast<int>(frame.length)) != 0) {
        LogLine(3) << "Error sending the packet: " << errorText(port);
        return false;
    }
    return true;
}

bool pcapSendQueue(PcapPort& port, const BufferList& list) {
    // An empty list counts as sent, and a single frame skips the queue.
    if (list.count == 0) return true;
    if (list.count == 1) return pcapSendPacket(port, list[0]->view());
    if (port.adapter == nullptr || port.pcap_sendqueue_alloc == nullptr) {
        LogLine(3) << "Error sending the packet wue: "
                   << "no open adapter";
        return false;
    }
    platform::PcapSendQueue* queue = port.pcap_sendqueue_alloc(kPcapSendQueueBytes);
    if (queue == nullptr) return false;
    uint64_t total = 0;
    for (size_t i = 0; i < list.count; ++i) {
        const EthernetBuffer* buffer = list[i];
        platform::PcapPacketHeader header{};
        // Each header gives the frame's full length as both captured and wire length, and the
        // bytes start at the buffer's offset.
        header.caplen = buffer->length;
        header.len = buffer->length;
        // A frame that does not fit is not queued; the short count below reports it.
        (void)port.pcap_sendqueue_queue(queue, &header, buffer->data + buffer->offset);
        total += buffer->length;
    }
    // The sync argument is 1, and the returned count is compared with the summed frame lengths.
    unsigned int sent = port.pcap_sendqueue_transmit(port.adapter, queue, 1);
    // The queue is destroyed before the result is checked, so it is freed on both paths.
    port.pcap_sendqueue_destroy(queue);
    if (sent < total) {
        LogLine(3) << "Error sending the packet wue: " << errorText(port);
        return false;
    }
    return true;
}

} // namespace VORPA
