/*
 * Wraps the platform socket calls in one Socket type that holds either a system socket handle or,
 * for the raw Ethernet kind, a pointer to a PcapPort kept in the same handle field. The kind
 * chosen in open() steers the rest: IPv4 kinds use the V4 address and option calls, and every
 * other kind goes through the IPv6 ones. Addresses travel as IPAddress values with 16 bytes, and
 * an IPv4 address sits in the last four. Datagram sends may retry on a full send buffer under the
 * socket's retry limits. Receives size a ByteBuffer to packetSize_ and trim it to what arrived.
 * SocketSet waits on many handles at once and remembers which ones became readable.
 */
#include "vorpa/Socket.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/PcapPort.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace VORPA {

namespace {

// Builds an IPv6 socket address from the address's 16 bytes and port. The scope id is passed in
// separately, so the caller decides which scope wins.
platform::SockAddrV6 toSockAddr(const IPAddress& a, uint32_t scope) {
    platform::SockAddrV6 s;
    s.family = platform::familyV6();
    s.port = a.port();
    s.flowInfo = 0;
    std::memcpy(s.address, a.bytes(), 16);
    s.scopeId = scope;
    return s;
}

// Takes the IPv4 part from the last four bytes of the 16-byte address. An unspecified address
// skips that copy.
platform::SockAddrV4 toSockAddrV4(const IPAddress& a) {
    platform::SockAddrV4 s;
    s.family = platform::familyV4();
    s.port = a.port();
    bool zero = a.isUnspecified();
    if (!zero) std::memcpy(s.address, a.bytes() + 12, 4);
    return s;
}

void fromSockAddr(const platform::SockAddrV6& s, IPAddress& a) {
    a.setBytes(s.address);
    a.setPort(s.port);
    a.setScope(s.scopeId);
}

void fromSockAddrV4(const platform::SockAddrV4& s, IPAddress& a) {
    const uint8_t mapped[16] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, s.address[0], s.address[1], s.address[2], s.address[3]};
    a.setBytes(mapped);
    a.setPort(s.port);
}

// Sizes a receive buffer: exactly the packet size in use (a packet size of 0 empties it).
void sizeForReceive(ByteBuffer& buffer, size_t packetSize) {
    if (packetSize == 0)
        buffer.release();
    else
        buffer.resize(packetSize);
}

// After a datagram of n bytes (n <= the size in use): the buffer holds exactly n.
// An empty datagram leaves the vector empty but keeps its memory, so the next
// receive does not allocate.
void keepReceived(ByteBuffer& buffer, size_t n) {
    // setSize(0) rather than resize(0), so the capacity stays for the next receive.
    if (n == 0)
        buffer.setSize(0);
    else
        buffer.resize(n);
}

// The result of a datagram receive into buffer: true when n bytes arrived (the
// sender is then valid); an empty datagram or none leaves an empty buffer, an
// error a released one.
bool keepDatagram(ByteBuffer& buffer, int64_t n) {
    if (n > 0) {
        keepReceived(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n == 0)
        buffer.setSize(0);
    else
        buffer.release();
    return false;
}

// Both "would block" and "no buffers" mean the send buffer is full. These are the only errors that
// start a retry.
bool isFullBuffer(uint32_t err) {
    return err == platform::sockerr::WouldBlock || err == platform::sockerr::NoBuffers;
}

using Clock = std::chrono::steady_clock;

} // namespace

// Nothing has to be started before the first socket on this platform.
Socket::Socket() = default;

Socket::~Socket() {
    close();
}

// The source's handle becomes kClosed, so its destructor does not close the handle that now
// belongs to this object. The other fields are copied.
Socket::Socket(Socket&& other) noexcept
    : handle_(other.handle_), kind_(other.kind_), packetSize_(other.packetSize_), blocking_(other.blocking_),
      lastError_(other.lastError_), scope_(other.scope_), retryLimits_(other.retryLimits_) {
    other.handle_ = kClosed;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // Closes whatever this socket held before it takes over the other's handle. Without this,
        // the old handle would be leaked.
        close();
        handle_ = other.handle_;
        kind_ = other.kind_;
        packetSize_ = other.packetSize_;
        blocking_ = other.blocking_;
        lastError_ = other.lastError_;
        scope_ = other.scope_;
        retryLimits_ = other.retryLimits_;
        other.handle_ = kClosed;
    }
    return *this;
}

// Any earlier handle is closed first. The raw Ethernet kind only records the kind and opens no
// system socket; openRawAdapter then supplies the port. Kinds numbered above RawEthernet fail with
// SocketNotSupported. Only TcpV4 and UdpV4 use the IPv4 family; every other kind is created as
// IPv6.
bool Socket::open(uint32_t kind) {
    close();
    kind_ = kind;
    if (kind == RawEthernet) return true;
    if (kind > RawEthernet) {
        lastError_ = platform::sockerr::SocketNotSupported;
        return false;
    }
    const bool v4 = kind == TcpV4 || kind == UdpV4;
    const bool stream = kind == TcpV4 || kind == TcpV6 || kind == TcpDual;
    const platform::SocketHandle h =
        platform::socketCreate(v4 ? platform::SocketFamily::V4 : platform::SocketFamily::V6,
                               stream ? platform::SocketType::Stream : platform::SocketType::Datagram);
    if (h == platform::kInvalidSocket) {
        lastError_ = platform::socketLastError();
        return false;
    }
    handle_ = static_cast<uintptr_t>(h);
    // A UdpV4 socket must allow broadcast. If it can't, the fresh handle is closed again and open
    // fails, so no half-set-up socket is left.
    if (kind == UdpV4) {
        if (!platform::socketSetBroadcast(h, true)) {
            lastError_ = platform::socketLastError();
            platform::socketClose(h);
            handle_ = kClosed;
            return false;
        }
        platform::socketSetNonBlocking(h, false);
    }
    // Option results are ignored, as they do not matter for every kind.
    if (stream) platform::socketSetNoDelay(h, true);
    platform::socketSetReuseAddress(h, true);
    if (v4 || kind == TcpDual || kind == UdpDual) platform::socketSetDontFragmentV4(h, true);
    if (!v4) {
        // TcpV6 and UdpV6 accept IPv6 only. The Dual kinds leave V6-only off, so they also carry
        // IPv4 traffic as mapped addresses.
        platform::socketSetV6Only(h, kind == TcpV6 || kind == UdpV6);
        // A socket sees a multicast group only after it joined it.
        if (!stream) platform::socketSetMulticastAllV6(h, false);
    }
    // Covers the IPv4 and Dual datagram kinds. UdpV6 never carries IPv4 traffic, so it is left
    // out.
    if (!stream && kind != UdpV6) platform::socketSetMulticastAllV4(h, false);
    blocking_ = true;
    return true;
}

// Needs open(RawEthernet) to have run first. The port is stored in handle_ before the adapter is
// opened, so close() frees it even when pcapOpenAdapter fails.
bool Socket::openRawAdapter(uint32_t interfaceIndex) {
    if (kind_ != RawEthernet) return false;
    close();
    auto* port = new PcapPort();
    pcapBind(*port);
    handle_ = reinterpret_cast<uintptr_t>(port);
    return pcapOpenAdapter(*port, interfaceIndex);
}

void Socket::closeRawPort() {
    if (handle_ == kClosed) return;
    delete reinterpret_cast<PcapPort*>(handle_);
    handle_ = kClosed;
}

// The kind decides how the handle is freed: a raw socket deletes its PcapPort, and any other kind
// gets a shutdown and then a close.
void Socket::close() {
    if (handle_ == kClosed) return;
    if (kind_ == RawEthernet) {
        closeRawPort();
        return;
    }
    // Shutting down first also wakes a thread blocked in a wait on this socket.
    platform::socketShutdown(fd());
    platform::socketClose(fd());
    handle_ = kClosed;
}

// A raw socket counts as open once its kind is set, even before a port exists.
bool Socket::isOpen() const {
    return kind_ == RawEthernet || handle_ != kClosed;
}

bool Socket::setBlocking(bool flag) {
    if (handle_ == kClosed || kind_ == RawEthernet) return false;
    // The platform call takes "non-blocking", hence the negation. blocking_ changes only when the
    // call succeeds, so it keeps matching the socket.
    if (!platform::socketSetNonBlocking(fd(), !flag)) return false;
    blocking_ = flag;
    return true;
}

bool Socket::shutdown() {
    if (handle_ == kClosed || kind_ == RawEthernet) return false;
    return platform::socketShutdown(fd());
}

// The address is in-out: after binding to port 0, the port the system chose is written back into
// it. The scope is taken only for addresses whose first group is 0xfe80, or for loopback addresses
// that carry a scope; in every other case it is reset to 0. connect() later reuses that scope.
bool Socket::bind(IPAddress& address) {
    platform::SockAddrV6 s = toSockAddr(address, 0);
    scope_ = 0;
    if (address.group(0) == 0xfe80) {
        scope_ = address.scope();
    } else if (address.isLoopback() && address.scope() != 0) {
        scope_ = address.scope();
    }
    s.scopeId = scope_;
    if (!platform::socketBindV6(fd(), s)) {
        lastError_ = platform::socketLastError();
        return false;
    }
    if (address.port() == 0) {
        platform::SockAddrV6 local;
        if (!platform::socketLocalNameV6(fd(), local)) return false;
        address.setPort(local.port);
    }
    // Stream sockets start listening right here, with a backlog of 1000, so accept() can follow
    // bind() directly.
    if (isStream() && !platform::socketListen(fd(), 1000)) return false;
    if (scope_ != 0) {
        if (!platform::socketSetMulticastInterfaceV6(fd(), scope_)) return false;
        // The unicast interface result is ignored, but a failure to set the multicast interface
        // fails the bind.
        platform::socketSetUnicastInterfaceV6(fd(), scope_);
    }
    return true;
}

bool Socket::bindV4(const IPAddress& address) {
    if (!platform::socketBindV4(fd(), toSockAddrV4(address))) return false;
    if (isDatagram()) return platform::socketSetBroadcast(fd(), true);
    return true;
}

bool Socket::connect(const IPAddress& address) {
    // A scope stored by bind() wins over the scope carried by the target address.
    const platform::SockAddrV6 s = toSockAddr(address, scope_ != 0 ? scope_ : address.scope());
    if (!platform::socketConnectV6(fd(), s)) {
        lastError_ = platform::socketLastError();
        return false;
    }
    return true;
}

bool Socket::connectV4(const IPAddress& address) {
    if (!platform::socketConnectV4(fd(), toSockAddrV4(address))) {
        lastError_ = platform::socketLastError();
        return false;
    }
    return true;
}

// The target's kind is copied from the listener and it is marked blocking. Its packet size and
// retry limits are left as they were. The peer gets the address bytes and port but no scope.
bool Socket::accept(Socket& target, IPAddress& peer) {
    target.close();
    platform::SockAddrV6 s;
    const platform::SocketHandle h = platform::socketAccept(fd(), &s);
    if (h == platform::kInvalidSocket) return false;
    target.handle_ = static_cast<uintptr_t>(h);
    target.kind_ = kind_;
    target.blocking_ = true;
    peer.setBytes(s.address);
    peer.setPort(s.port);
    return true;
}

int Socket::acceptWithin(Socket& target, IPAddress& peer, PicoTime timeout) {
    const int w = waitReadable(timeout);
    // waitReadable gives 2 when data is readable, and any other value is passed on unchanged.
    // After a readable result, a failed accept gives 0.
    if (w != 2) return w;
    return accept(target, peer) ? 2 : 0;
}

bool Socket::setInterface(uint32_t interfaceIndex) {
    if (!platform::socketSetMulticastInterfaceV6(fd(), interfaceIndex)) return false;
    return platform::socketSetUnicastInterfaceV6(fd(), interfaceIndex);
}

bool Socket::joinMulticastV6(const IPAddress& group) {
    return platform::socketJoinGroupV6(fd(), group.bytes(), group.scope());
}

bool Socket::joinMulticastV4On(const IPAddress& group, const IPAddress& interfaceAddress) {
    // An unspecified interface address leaves four zero bytes, which lets the system pick the
    // interface.
    uint8_t iface[4] = {0, 0, 0, 0};
    if (!interfaceAddress.isUnspecified()) std::memcpy(iface, interfaceAddress.bytes() + 12, 4);
    return platform::socketJoinGroupV4(fd(), group.bytes() + 12, iface);
}

bool Socket::setDontFragment(bool on) {
    if (handle_ == kClosed || kind_ == RawEthernet) return false;
    // Only the two IPv4 kinds use the IPv4 option; the Dual kinds are IPv6 sockets and take the
    // IPv6 one.
    if (kind_ == TcpV4 || kind_ == UdpV4) return platform::socketSetDontFragmentV4(fd(), on);
    return platform::socketSetDontFragmentV6(fd(), on);
}

// The would-block retry. A send that meets a full send buffer switches a
// non-blocking socket to blocking mode and sends the whole datagram again
// until it goes; the tries are bounded in number and time so that a buffer
// that never drains (a persistent "no buffers") fails instead of spinning.
// Each retry waits for room with a bounded wait rather than an unbounded
// blocking send. A switch made here is undone afterwards.
template <typename SendFn> static bool retrySend(Socket& s, size_t length, bool retry, SendFn&& sendOnce) {
    // A short send counts as "would block", so it gets the same retry as a full buffer. The first
    // try passes false to the lambda's dontWait parameter; every retry passes true.
    int64_t n = sendOnce(false);
    if (n >= 0 && static_cast<size_t>(n) == length) return true;
    uint32_t err = n < 0 ? platform::socketLastError() : platform::sockerr::WouldBlock;
    if (!retry || !isFullBuffer(err)) {
        s.setLastError(err);
        return false;
    }
    bool switched = false;
    if (!s.isBlocking() && s.setBlocking(true)) switched = true;
    const SendRetryLimits limits = s.sendRetryLimits();
    const auto start = Clock::now();
    const auto limit = std::chrono::microseconds(limits.maxMicroseconds);
    // Counting starts at 1 because one send has already been made, so there are at most maxTries
    // sends in total. For example, with maxTries 3 the initial send is followed by two retries.
    // With maxTries 0 or 1 the loop fails on its first pass.
    for (uint32_t tries = 1;; ++tries) {
        const auto spent = Clock::now() - start;
        if (tries >= limits.maxTries || spent >= limit) {
            if (switched) s.setBlocking(false);
            s.setLastError(err);
            return false;
        }
        if (err == platform::sockerr::WouldBlock) {
            // The wait for room never runs past the time budget that is left.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(limit - spent);
            platform::socketWaitWritable(static_cast<platform::SocketHandle>(s.handle()),
                                         static_cast<uint64_t>(left.count()));
        } else if (limits.noBuffersPauseMicroseconds != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(limits.noBuffersPauseMicroseconds));
        }
        n = sendOnce(true);
        if (n >= 0 && static_cast<size_t>(n) == length) break;
        err = n < 0 ? platform::socketLastError() : platform::sockerr::WouldBlock;
        if (!isFullBuffer(err)) {
            // Another error: stored, and the socket stays as it is now.
            s.setLastError(err);
            return false;
        }
    }
    if (switched) s.setBlocking(false);
    return true;
}

bool Socket::sendDatagram(const uint8_t* data, size_t length, const platform::SockAddrV6& to, bool retry) {
    const platform::SocketHandle h = fd();
    return retrySend(*this, length, retry,
                     [&](bool dontWait) { return platform::socketSendToV6(h, data, length, to, dontWait); });
}

bool Socket::sendDatagramV4(const uint8_t* data, size_t length, const platform::SockAddrV4& to, bool retry) {
    const platform::SocketHandle h = fd();
    return retrySend(*this, length, retry,
                     [&](bool dontWait) { return platform::socketSendToV4(h, data, length, to, dontWait); });
}

bool Socket::sendTo(BufferCS_const view, const IPAddress& address, bool retry) {
    return sendDatagram(view.data, view.length, toSockAddr(address, address.scope()), retry);
}

bool Socket::sendToAddr(BufferCS_const view, bool retry, const platform::SockAddrV6& to) {
    return sendDatagram(view.data, view.length, to, retry);
}

// When a batch is only partly sent, i has moved past the datagrams that went out, so list[i] is
// the first one that did not. For example, in a batch of 64 where 10 were sent, the eleventh goes
// alone through sendDatagram, and the next batch starts at the twelfth. If the single send fails,
// the whole call fails.
bool Socket::sendListTo(const BufferList& list, const platform::SockAddrV6& to) {
    // In batches of one system call each; a datagram that meets a full send
    // buffer goes the one-datagram way with its retry, then the batches go on.
    constexpr size_t kBatch = 64;
    platform::DatagramOut out[kBatch];
    size_t i = 0;
    while (i < list.count) {
        const size_t n = list.count - i < kBatch ? list.count - i : kBatch;
        for (size_t k = 0; k < n; ++k) {
            const EthernetBuffer* b = list[i + k];
            out[k] = platform::DatagramOut{b->data + b->offset, b->length};
        }
        const int64_t sent = platform::socketSendManyToV6(fd(), out, n, to);
        i += sent > 0 ? static_cast<size_t>(sent) : 0;
        if (sent == static_cast<int64_t>(n)) continue;
        const uint32_t err = platform::socketLastError();
        if (!isFullBuffer(err)) {
            lastError_ = err;
            return false;
        }
        const EthernetBuffer* b = list[i];
        if (!sendDatagram(b->data + b->offset, b->length, to, true)) return false;
        ++i;
    }
    return true;
}

int Socket::waitReadableNs(uint64_t timeoutNanoseconds) const {
    if (handle_ == kClosed || kind_ == RawEthernet) return 0;
    return platform::socketWaitReadableNs(fd(), timeoutNanoseconds);
}

bool Socket::sendToV4(BufferCS_const view, const IPAddress& address, const IPAddress& interfaceAddress,
                      bool retry) {
    // Only destinations whose first IPv4 byte is 239 get an outgoing multicast interface, and only
    // when one is given. It is set again before each send, and if that fails, nothing is sent.
    if (!interfaceAddress.isUnspecified() && address.bytes()[12] == 239) {
        if (!platform::socketSetMulticastInterfaceV4(fd(), interfaceAddress.bytes() + 12)) return false;
    }
    return sendDatagramV4(view.data, view.length, toSockAddrV4(address), retry);
}

// Makes one send call, and the caller loops on newOffset. For example, with offset 100, a length
// of 500 and 150 bytes sent, newOffset is 250. An error sets newOffset to 0, not to offset.
bool Socket::sendFrom(BufferCS_const view, size_t offset, size_t& newOffset) {
    const int64_t n = platform::socketSend(fd(), view.data + offset, view.length - offset);
    if (n < 0) {
        newOffset = 0;
        lastError_ = platform::socketLastError();
        return false;
    }
    newOffset = offset + static_cast<size_t>(n);
    return true;
}

// A single send that returns fewer bytes than the view holds gives false without storing an error.
bool Socket::sendAll(BufferCS_const view) {
    const int64_t n = platform::socketSend(fd(), view.data, view.length);
    if (n < 0) {
        lastError_ = platform::socketLastError();
        return false;
    }
    return static_cast<size_t>(n) == view.length;
}

bool Socket::sendRaw(BufferCS_const view) {
    PcapPort* port = rawPort();
    if (port == nullptr) return false;
    return pcapSendPacket(*port, view);
}

bool Socket::receive(ByteBuffer& buffer) {
    sizeForReceive(buffer, packetSize_);
    const int64_t n = platform::socketReceive(fd(), buffer.data(), buffer.size());
    if (n > 0) {
        keepReceived(buffer, static_cast<size_t>(n));
        return true;
    }
    // An oversized datagram is reported as a MessageSize error, which is why it is checked next to
    // a return of 0.
    if (isDatagram() && (n == 0 || platform::socketLastError() == platform::sockerr::MessageSize)) {
        // An empty or oversized datagram: nothing usable arrived, which is no
        // failure of the socket (any host could otherwise stop a stream with one).
        buffer.setSize(0);
        return true;
    }
    // Stream: 0 bytes means the peer closed. Or a real error.
    buffer.release();
    return false;
}

// Returns true whatever happens. The buffer's state tells the caller the outcome, and the sender
// changes only when at least one byte arrived.
bool Socket::receiveFrom(ByteBuffer& buffer, IPAddress& sender) {
    sizeForReceive(buffer, packetSize_);
    platform::SockAddrV6 from;
    const int64_t n = platform::socketReceiveFromV6(fd(), buffer.data(), buffer.size(), &from);
    if (keepDatagram(buffer, n)) fromSockAddr(from, sender);
    return true;
}

bool Socket::receiveFromV4(ByteBuffer& buffer, IPAddress& sender) {
    sizeForReceive(buffer, packetSize_);
    platform::SockAddrV4 from;
    const int64_t n = platform::socketReceiveFromV4(fd(), buffer.data(), buffer.size(), &from);
    if (keepDatagram(buffer, n)) fromSockAddrV4(from, sender);
    return true;
}

// The bytes before offset are kept, and new data lands after them. For example, with offset 20 and
// a packet size of 1500 the buffer first grows to 1520; a 300-byte datagram then leaves it at 320.
// An error releases the whole buffer, including the earlier bytes.
bool Socket::receiveAppend(ByteBuffer& buffer, size_t offset) {
    buffer.resize(offset + packetSize_);
    const int64_t n = platform::socketReceive(fd(), buffer.data() + offset, packetSize_);
    if (n > 0) {
        keepReceived(buffer, offset + static_cast<size_t>(n));
        return true;
    }
    if (isDatagram() && (n == 0 || platform::socketLastError() == platform::sockerr::MessageSize)) {
        // Nothing usable arrived: what was there before stays.
        keepReceived(buffer, offset);
        return true;
    }
    buffer.release();
    return false;
}

// Reads straight into caller memory, capped at room bytes. count is 0 for an empty datagram and
// also for an error, and the result is still true.
bool Socket::receiveFromInto(uint8_t* data, size_t room, size_t& count, IPAddress& sender) {
    platform::SockAddrV6 from;
    const int64_t n = platform::socketReceiveFromV6(fd(), data, room, &from);
    count = n > 0 ? static_cast<size_t>(n) : 0;
    if (n > 0) fromSockAddr(from, sender);
    return true;
}

bool Socket::receiveFromV4Into(uint8_t* data, size_t room, size_t& count, IPAddress& sender) {
    platform::SockAddrV4 from;
    const int64_t n = platform::socketReceiveFromV4(fd(), data, room, &from);
    count = n > 0 ? static_cast<size_t>(n) : 0;
    if (n > 0) fromSockAddrV4(from, sender);
    return true;
}

bool Socket::receiveInto(uint8_t* data, size_t room, size_t& count) {
    return receiveIntoAt(data, room, 0, count);
}

// An offset past room gives count 0 and true without a receive. The only false result is a stream
// whose peer closed; errors give true with count 0.
bool Socket::receiveIntoAt(uint8_t* data, size_t room, size_t offset, size_t& count) {
    count = 0;
    if (offset > room) return true;
    const int64_t n = platform::socketReceive(fd(), data + offset, room - offset);
    if (n > 0) {
        count = static_cast<size_t>(n);
        return true;
    }
    // A stream that gave 0 bytes was closed by the peer; a datagram of 0 bytes is nothing.
    if (n == 0) return !isStream();
    return true;
}

int Socket::waitReadable(PicoTime timeout) const {
    // To the nanosecond, rounded up: a wait never ends before its time.
    const uint64_t ns = timeout.value() / 1000 + (timeout.value() % 1000 != 0 ? 1 : 0);
    return waitReadableNs(ns);
}

// Joins the group on each local IPv4 address and stops at the first failure. Joins already made
// stay in place.
bool joinMulticastV4(Socket& socket, const IPAddress& group) {
    LocalAddressMap local;
    if (!getLocalAddressesV4(local)) return false;
    for (const auto& entry : local)
        if (!socket.joinMulticastV4On(group, entry.first)) return false;
    return true;
}

bool sendMulticastV4(Socket& socket, BufferCS_const view, const IPAddress& address, bool retry) {
    // A destination whose first byte is not 239 gets one plain send. A destination starting with
    // 239 gets one send per local IPv4 address, and the sending stops at the first failure.
    if (address.bytes()[12] != 239) return socket.sendToV4(view, address, IPAddress(), retry);
    LocalAddressMap local;
    if (!getLocalAddressesV4(local)) return false;
    for (const auto& entry : local)
        if (!socket.sendToV4(view, address, entry.first, retry)) return false;
    return true;
}

// Raw and closed sockets have no system handle that can be waited on, so they are skipped. Sockets
// are kept by handle, so adding one twice stores it once.
void SocketSet::add(const Socket& socket) {
    if (socket.isRaw() || socket.handle() == Socket::kClosed) return;
    handles_.insert(socket.handle());
}

void SocketSet::remove(const Socket& socket) {
    if (socket.isRaw() || socket.handle() == Socket::kClosed) return;
    handles_.erase(socket.handle());
}

int SocketSet::wait(PicoTime timeout) {
    // The ready set is cleared before waiting, so isReady reports false for every socket after a
    // timeout or a failed wait.
    readySet_.clear();
    waitHandles_.clear();
    for (uintptr_t h : handles_)
        waitHandles_.push_back(static_cast<platform::SocketHandle>(h));
    ready_.assign(waitHandles_.size(), 0);
    const uint64_t seconds = timeout.value() / PicoTime::kPerSecond;
    // micro is only the part below one second, so the sum is the whole timeout in microseconds.
    // For example, 2.5 s gives 2 seconds plus 500000, which is 2500000 µs. Anything below a
    // microsecond is dropped.
    const uint64_t micro = timeout.value() / PicoTime::kPerMicrosecond - seconds * 1000000u;
    const int r = platform::socketWaitReadableSet(waitHandles_.data(), ready_.data(), waitHandles_.size(),
                                                  seconds * 1000000u + micro);
    if (r != 2) return r;
    for (size_t i = 0; i < waitHandles_.size(); ++i)
        if (ready_[i] != 0) readySet_.insert(static_cast<uintptr_t>(waitHandles_[i]));
    return 2;
}

bool SocketSet::isReady(const Socket& socket) const {
    return readySet_.count(socket.handle()) != 0;
}

} // namespace VORPA
