/*
 * Captures Ethernet frames of one EtherType on one interface through an AF_PACKET raw socket. A
 * constructor failure leaves fd_ at -1 with the reason in error_. receive() polls and drops frames
 * the interface sent itself.
 */
#include "FrameCapture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvtest {

FrameCapture::FrameCapture(const std::string& device, uint16_t etherType) {
    unsigned index = if_nametoindex(device.c_str());
    if (index == 0) {
        error_ = "no device " + device;
        return;
    }
    // The socket belongs to the calling thread's network namespace, which is where the device name
    // was looked up too.
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
    if (fd_ < 0) {
        error_ = std::string("packet socket: ") + std::strerror(errno);
        return;
    }
    // SO_RCVBUFFORCE can go past the system limit on the receive buffer; if the call fails, the
    // default size stays.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(etherType);
    where.sll_ifindex = static_cast<int>(index);
    // Binding to the interface index limits capture to that one interface.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
        error_ = std::string("bind: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
    }
}

FrameCapture::~FrameCapture() {
    if (fd_ >= 0) close(fd_);
}

bool FrameCapture::receive(std::vector<uint8_t>& frame, int timeoutMs) {
    if (fd_ < 0) return false;
    // 65536 bytes holds any frame; the vector is cut to the received length before it is returned.
    frame.assign(65536, 0);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        // After a signal or a skipped outgoing frame the wait starts again with the full timeout.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n =
            recvfrom(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return false;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        frame.resize(static_cast<size_t>(n));
        return true;
    }
}

} // namespace qvtest
