#pragma once
// A thin socket layer: one socket handle with a kind (TCP or UDP over IPv4,
// IPv6 or both, or raw Ethernet), the options every socket of the system gets,
// binding with link-local scope handling, sends that survive a full send
// buffer, receives into growable byte buffers and a wait with a picosecond
// time-out.

#include "vorpa/BufferList.h"
#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace VORPA {

struct PcapPort;

// Bounds of the would-block retry of a send: a send that keeps meeting a full
// send buffer (would block, no buffers) fails after this many tries or this
// much time instead of spinning for ever. Each socket holds its own (the
// defaults here unless its owner sets others).
struct SendRetryLimits {
    uint32_t maxTries = 5000;
    uint64_t maxMicroseconds = 250000;
    // Pause between tries that met "no buffers" (the buffer frees as frames leave).
    uint64_t noBuffersPauseMicroseconds = 50;
};

class Socket {
  public:
    // Socket kinds for open().
    enum Kind : uint32_t {
        TcpV4 = 0,
        UdpV4 = 1,
        TcpV6 = 2,
        UdpV6 = 3,
        TcpDual = 4,
        UdpDual = 5,
        RawEthernet = 6,
    };
    static constexpr uintptr_t kClosed = ~static_cast<uintptr_t>(0);

    Socket();
    // Closes what is open.
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;

    // Closes what is open, stores the kind and creates and configures the socket.
    bool open(uint32_t kind);
    // Kind 6 only: opens the raw Ethernet port of the interface index.
    bool openRawAdapter(uint32_t interfaceIndex);
    void close();
    bool isOpen() const;
    // Forgets the handle without closing it (it was handed to someone else).
    void setClosed() { handle_ = kClosed; }
    uintptr_t handle() const { return handle_; }
    void setHandle(uintptr_t h) { handle_ = h; }
    bool isBlocking() const { return blocking_; }
    bool setBlocking(bool flag);
    bool shutdown();

    uint32_t kind() const { return kind_; }
    bool isStream() const { return kind_ == TcpV4 || kind_ == TcpV6 || kind_ == TcpDual; }
    bool isDatagram() const { return kind_ == UdpV4 || kind_ == UdpV6 || kind_ == UdpDual; }
    bool isRaw() const { return kind_ == RawEthernet; }
    size_t packetSize() const { return packetSize_; }
    void setPacketSize(size_t n) { packetSize_ = n; }
    uint32_t lastError() const { return lastError_; }
    void setLastError(uint32_t e) { lastError_ = e; }
    // Interface index recorded by the last bind of a link-local (or scoped loopback) address.
    uint32_t scope() const { return scope_; }
    // The raw Ethernet port (kind 6), null when none.
    PcapPort* rawPort() const {
        return kind_ == RawEthernet && handle_ != kClosed ? reinterpret_cast<PcapPort*>(handle_) : nullptr;
    }

    // Addressing.
    // Binds; with port 0 the chosen port is written back into the address.
    bool bind(IPAddress& address);
    bool bindV4(const IPAddress& address);
    bool connect(const IPAddress& address);
    bool connectV4(const IPAddress& address);
    // Closes target and accepts into it; the peer's bytes and port go to peer.
    bool accept(Socket& target, IPAddress& peer);
    // 0 error, 1 time-out, 2 accepted.
    int acceptWithin(Socket& target, IPAddress& peer, PicoTime timeout);
    bool setInterface(uint32_t interfaceIndex);
    bool joinMulticastV6(const IPAddress& group);
    bool joinMulticastV4On(const IPAddress& group, const IPAddress& interfaceAddress);
    // IPv6 don't-fragment: a datagram above the path MTU fails with "message too
    // long" instead of leaving in fragments (the MTU test needs this).
    bool setDontFragment(bool on);

    // Sending. "retry" is the bounded would-block retry (SendRetryLimits).
    bool sendTo(BufferCS_const view, const IPAddress& address, bool retry);
    bool sendToAddr(BufferCS_const view, bool retry, const platform::SockAddrV6& to);
    bool sendListTo(const BufferList& list, const platform::SockAddrV6& to);
    bool sendToV4(BufferCS_const view, const IPAddress& address, const IPAddress& interfaceAddress,
                  bool retry);
    // Stream send of the bytes after offset; newOffset = offset + bytes sent (0 on failure).
    bool sendFrom(BufferCS_const view, size_t offset, size_t& newOffset);
    bool sendAll(BufferCS_const view);
    bool sendRaw(BufferCS_const view);

    // Receiving into a byte buffer sized to the packet size.
    // Datagram kinds: a zero-length datagram is "nothing arrived" (buffer empty,
    // true). Stream kinds: 0 bytes means the peer closed (false). An error: false.
    bool receive(ByteBuffer& buffer);
    // Fills the sender's bytes, port and scope; any failure leaves the buffer empty and gives true.
    bool receiveFrom(ByteBuffer& buffer, IPAddress& sender);
    bool receiveFromV4(ByteBuffer& buffer, IPAddress& sender);
    // Receives after offset bytes, keeping offset + count bytes.
    bool receiveAppend(ByteBuffer& buffer, size_t offset);
    // The same into fixed memory with an out byte count (0 and true on an error).
    bool receiveFromInto(uint8_t* data, size_t room, size_t& count, IPAddress& sender);
    bool receiveFromV4Into(uint8_t* data, size_t room, size_t& count, IPAddress& sender);
    // Stream receive: false when the peer closed (0 bytes); count 0 and true on an error.
    bool receiveInto(uint8_t* data, size_t room, size_t& count);
    bool receiveIntoAt(uint8_t* data, size_t room, size_t offset, size_t& count);

    // 0 error, 1 time-out, 2 readable. The time-out is relative; 0 looks once.
    int waitReadable(PicoTime timeout) const;
    int waitReadableNs(uint64_t timeoutNanoseconds) const;
    int poll() const { return waitReadable(PicoTime()); }

    const SendRetryLimits& sendRetryLimits() const { return retryLimits_; }
    // Other bounds for this socket's sends from now on (on the thread that sends).
    void setSendRetryLimits(const SendRetryLimits& limits) { retryLimits_ = limits; }

  protected:
    // The would-block retry of one datagram to a prepared address.
    bool sendDatagram(const uint8_t* data, size_t length, const platform::SockAddrV6& to, bool retry);
    bool sendDatagramV4(const uint8_t* data, size_t length, const platform::SockAddrV4& to, bool retry);
    platform::SocketHandle fd() const { return static_cast<platform::SocketHandle>(handle_); }
    void closeRawPort();

    uintptr_t handle_ = kClosed;
    uint32_t kind_ = 0;
    size_t packetSize_ = 1500;
    bool blocking_ = true;
    uint32_t lastError_ = 0;
    uint32_t scope_ = 0;
    SendRetryLimits retryLimits_;
};

// Joins an IPv4 group once per local IPv4 address, in address order.
bool joinMulticastV4(Socket& socket, const IPAddress& group);
// 239.x groups go out once per local IPv4 address; others once.
bool sendMulticastV4(Socket& socket, BufferCS_const view, const IPAddress& address, bool retry);

// Sockets waited on together (the device-side responder uses it). Every
// socket in the set is waited on, however many there are.
class SocketSet {
  public:
    SocketSet() = default;
    // A socket that is not open, or a raw one (no waitable handle), is ignored.
    void add(const Socket& socket);
    void remove(const Socket& socket);
    bool isEmpty() const { return handles_.empty(); }
    size_t size() const { return handles_.size(); }
    // 0 error, 1 time-out, 2 something is readable (see isReady).
    int wait(PicoTime timeout);
    bool isReady(const Socket& socket) const;

  private:
    std::set<uintptr_t> handles_;
    std::vector<platform::SocketHandle> waitHandles_;
    std::vector<uint8_t> ready_;
    std::set<uintptr_t> readySet_;
};

} // namespace VORPA
