// A stand-in for the device layer of the capture library, for the 32-bit
// tests that send raw frames under qemu's user mode. There the emulator
// carries plain packet sockets (socket, bind, send, recvfrom) but neither the
// SOL_PACKET socket options the library sets up its ring with nor the
// SIOCETHTOOL ioctl it asks every device, so the real library lists no
// device and opens none. Built as the library's file name and found first on
// those tests' library path, this stand-in lets the build's own packet-library
// shim (its send queue) and the raw transport above it send real frames
// across a veth pair: the device list, open, close, single send and error
// text, each on a plain packet socket bound to the device.

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

struct pcap {
    int fd = -1;
    char error[PCAP_ERRBUF_SIZE] = {};
};

namespace {

void setError(char* text, const char* what) {
    const int saved = errno;
    std::snprintf(text, PCAP_ERRBUF_SIZE, "%s: %s", what, std::strerror(saved));
    errno = saved;
}

} // namespace

extern "C" {

int pcap_findalldevs(pcap_if_t** list, char* errorText) {
    *list = nullptr;
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) {
        setError(errorText, "if_nameindex");
        return -1;
    }
    pcap_if_t** tail = list;
    for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
        auto* device = static_cast<pcap_if_t*>(std::calloc(1, sizeof(pcap_if_t)));
        char* name = strdup(n->if_name);
        if (device == nullptr || name == nullptr) {
            std::free(device);
            std::free(name);
            if_freenameindex(names);
            pcap_freealldevs(*list);
            *list = nullptr;
            std::snprintf(errorText, PCAP_ERRBUF_SIZE, "out of memory");
            return -1;
        }
        device->name = name;
        *tail = device;
        tail = &device->next;
    }
    if_freenameindex(names);
    return 0;
}

void pcap_freealldevs(pcap_if_t* list) {
    while (list != nullptr) {
        pcap_if_t* next = list->next;
        std::free(list->name);
        std::free(list);
        list = next;
    }
}

// Sending only: the socket takes no protocol, so it receives nothing.
pcap_t* pcap_open_live(const char* device, int, int, int, char* errorText) {
    const unsigned index = if_nametoindex(device);
    if (index == 0) {
        setError(errorText, device);
        return nullptr;
    }
    auto* handle = new (std::nothrow) pcap;
    if (handle == nullptr) {
        std::snprintf(errorText, PCAP_ERRBUF_SIZE, "out of memory");
        return nullptr;
    }
    handle->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (handle->fd < 0) {
        setError(errorText, "packet socket");
        delete handle;
        return nullptr;
    }
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_ifindex = static_cast<int>(index);
    if (bind(handle->fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
        setError(errorText, "bind");
        close(handle->fd);
        delete handle;
        return nullptr;
    }
    return handle;
}

void pcap_close(pcap_t* handle) {
    if (handle == nullptr) return;
    close(handle->fd);
    delete handle;
}

// 0 when the whole frame went out; -1 with errno as the socket left it.
int pcap_sendpacket(pcap_t* handle, const u_char* bytes, int length) {
    if (length < 0) {
        errno = EINVAL;
        setError(handle->error, "send");
        return -1;
    }
    const ssize_t sent = send(handle->fd, bytes, static_cast<size_t>(length), 0);
    if (sent == length) return 0;
    if (sent >= 0) errno = EMSGSIZE;
    setError(handle->error, "send");
    return -1;
}

char* pcap_geterr(pcap_t* handle) {
    return handle->error;
}

} // extern "C"
