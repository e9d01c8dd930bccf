#pragma once
// The one socket interface the message layer and the stream session talk to.
// Every receive and every send of a message goes through transfer(), which
// sends a list of packet buffers at an absolute picosecond time and, while it
// waits for that time, receives into the pending buffers of a receive list.

#include "vorpa/AdapterInfo.h"
#include "vorpa/BufferList.h"
#include "vorpa/EthernetBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <cstdint>

namespace VORPA {

class EthernetSocket {
  public:
    // How transfer() waits for a send time (values 0-6):
    //   0  receive or sleep until the time; no receive poll after sending
    //   1  receive or sleep while more than 100 us remain, then spin
    //   2  as 1, each pass ending with a yield
    //   3  one yield first, then as 1
    //   4  receive or sleep while more than 500 us (at most half the wait)
    //      remain, then spin (UDPV6::kLongSpinWindow)
    //   5  as 4, each pass ending with a yield
    //   6  one yield first, then as 4
    // Modes 1-6 poll for one datagram after sending when nothing came in.
    enum WaitMode : uint32_t {
        WaitSleep = 0,
        WaitSleepSpin = 1,
        WaitSleepSpinYield = 2,
        WaitYieldSleepSpin = 3,
        WaitSpin = 4,
        WaitSpinYield = 5,
        WaitYieldSpin = 6,
    };

    EthernetSocket() = default;
    virtual ~EthernetSocket() = default;
    EthernetSocket(const EthernetSocket&) = delete;
    EthernetSocket& operator=(const EthernetSocket&) = delete;

    // Receives one datagram into buffer within the relative time-out (null or
    // 0: look once, do not wait). True with length 0 when nothing arrived.
    virtual bool receive(EthernetBuffer* buffer, const PicoTime* timeout);
    // The same, filling the sender's address, port and scope.
    virtual bool receiveFrom(EthernetBuffer* buffer, IPAddress* sender, const PicoTime* timeout);
    // Sends one buffer at once.
    virtual bool send(EthernetBuffer* buffer);
    // Sends sendList at the absolute time *at (null or 0: at once), receiving
    // into receiveList while waiting; relay, when given, receives instead of
    // this socket (it has the socket the answers come to).
    virtual bool transfer(const BufferList& sendList, const PicoTime* at, const BufferList& receiveList,
                          IPAddress* sender, EthernetSocket* relay) = 0;
    // Cycles of silence the stream session sends ahead of the audio.
    virtual uint32_t leadCycles() = 0;
    virtual bool joinMulticast(const IPAddress& group) = 0;
    // Opens the raw Ethernet adapter of an interface; sockets without a raw mode accept it.
    virtual bool openRaw(uint16_t interfaceIndex) {
        (void)interfaceIndex;
        return true;
    }
    // A new packet buffer over data (capacity = length = size, offset 0); the caller owns it.
    virtual EthernetBuffer* createBuffer(uint8_t* data, uint32_t size, bool rawFrame) = 0;
    virtual bool localAddresses(LocalAddressMap& map, bool includeLoopback) = 0;

    // One transfer with a one-element receive list holding buffer (marked
    // pending), or an empty one when buffer is null.
    bool exchange(const BufferList& sendList, PicoTime at, EthernetBuffer* receiveBuffer, IPAddress* sender);

    uint32_t waitMode = 0;
};

} // namespace VORPA
