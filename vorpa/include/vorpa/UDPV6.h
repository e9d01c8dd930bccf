#pragma once
// The UDP/IPv6 socket and its timed transfer. It can also be switched into
// raw Ethernet mode, where sends leave as frames through the packet port.

#include "vorpa/EthernetSocket.h"
#include "vorpa/Socket.h"
#include "vorpa/TransferClock.h"
#include "vorpa/UDPV6EBuffer.h"

#include <cstddef>
#include <cstdint>

namespace VORPA {

class UDPV6 : public Socket, public EthernetSocket {
  public:
    // Time before a send time below which waiting modes 1-3 stop receiving
    // and sleeping and only spin.
    static constexpr uint64_t kSpinWindow = 100000000; // 100 us in picoseconds
    // The spinning modes 4-6 spin through the last 500 us before a send time,
    // at most the second half of the wait: before it they receive or sleep.
    // A thread that never slept would be throttled in the real-time class
    // (50 ms of every second by default) and, in the ordinary one, preempted
    // for whole time slices by a loaded machine's other work; measured with
    // the soak, both were worse than the mode that sleeps right up to the
    // send time. Sleeping until shortly before costs nothing while the
    // machine wakes a thread within the window.
    static constexpr uint64_t kLongSpinWindow = 500000000; // 500 us in picoseconds

    UDPV6() = default;
    ~UDPV6() override;

    // Both bases name their receives and sends; callers see all of them.
    using EthernetSocket::receive;
    using EthernetSocket::receiveFrom;
    using EthernetSocket::send;
    using Socket::open;
    using Socket::receive;
    using Socket::receiveFrom;
    using Socket::sendTo;

    // A UDP socket over IPv6 only, non-blocking. The result is the open's,
    // whether or not the switch to non-blocking worked.
    bool open();
    // Closes the socket and switches to raw Ethernet mode (kind 6).
    bool makeRaw();
    // One datagram to an address, with the would-block retry.
    bool sendTo(BufferCS_const view, const IPAddress& address);
    // Sends every buffer of a list now: UDP to the first buffer's destination,
    // raw frames through the packet port.
    bool sendList(const BufferList& list);
    // Sends one buffer now.
    bool sendOne(EthernetBuffer* buffer);
    // Waits until readable (relative time-out), then receives one datagram.
    // True with length 0 on a time-out or when nothing usable arrived.
    bool receiveOne(EthernetBuffer* buffer, IPAddress* sender, PicoTime timeout);

    bool transfer(const BufferList& sendList, const PicoTime* at, const BufferList& receiveList,
                  IPAddress* sender, EthernetSocket* relay) override;
    uint32_t leadCycles() override { return 1; }
    bool joinMulticast(const IPAddress& group) override;
    bool openRaw(uint16_t interfaceIndex) override;
    EthernetBuffer* createBuffer(uint8_t* data, uint32_t size, bool rawFrame) override;
    bool localAddresses(LocalAddressMap& map, bool includeLoopback) override;

    // The clock of the timed transfer; null puts back the system's.
    void setTransferClock(TransferClock* clock) {
        clock_ = clock != nullptr ? clock : &TransferClock::system();
    }
    TransferClock& transferClock() const { return *clock_; }

  private:
    // One receive step while waiting: into the pending buffer (or by the relay).
    bool receiveStep(EthernetBuffer* pending, IPAddress* sender, EthernetSocket* relay,
                     const BufferList& receiveList, PicoTime at, PicoTime timeout);

    TransferClock* clock_ = &TransferClock::system();
};

} // namespace VORPA
