// The responder object: opening and closing, the loop thread and its wake
// cycle, and the sending helpers every request handler answers through.
#include "quorvel/target/Target.h"

#include "TargetLoop.h"

#include "quorvel/target/TargetTimes.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/LogLine.h"
#include "vorpa/Socket.h"
#include "vorpa/ThreadUtil.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

// Builds the group the request socket joins, with its scope set to the given interface index, so
// that the same group is joined separately on each interface.
VORPA::IPAddress multicastGroup(uint32_t scope) {
    static const uint16_t groups[8] = {0xff02, 0, 0, 0, 0, 0, 0, 1};
    VORPA::IPAddress group = VORPA::IPAddress::fromGroups(groups);
    group.setScope(scope);
    return group;
}

} // namespace

// The setup is copied whole. Everything below reads setup_ and never writes it.
Target::Target(const TargetSetup& setup) : setup_(setup) {}

// close() joins the loop thread first, so that the loop state and sockets released below are no
// longer in use when they go.
Target::~Target() {
    close();
    loop_.reset();
    names_.clear();
    syncPeers_.clear();
    addresses_.clear();
    joined_.clear();
    failed_.clear();
    transfer_.release();
    registrationSocket_.close();
}

// Opens the registration socket, then the request socket, then the optional log socket, and joins
// the group before the loop thread starts. The first failing step returns false, logged with that
// socket's last error. An empty interface list turns on automatic joining: joinPass adds
// interfaces later from the loop.
bool Target::open(const std::vector<VORPA::IPAddress>& interfaces, bool withLog) {
    LogLine(6) << "Quorvel Target Library ReleaseNo : " << kReleaseNumber;
    if (thread_.joinable()) return false; // opened once per responder

    if (!registrationSocket_.open(VORPA::Socket::UdpV6)) {
        LogLine(3) << "registsocker  open error:" << static_cast<int32_t>(registrationSocket_.lastError());
        return false;
    }
    // Non-blocking, so a receive on it cannot hold up the single loop thread.
    registrationSocket_.setBlocking(false);
    VORPA::IPAddress any;
    any.setHostPort(kRegistrationPort);
    if (!registrationSocket_.bind(any)) {
        LogLine(3) << "registsocker  bind error:" << static_cast<int32_t>(registrationSocket_.lastError());
        return false;
    }

    if (!requestSocket_.open()) {
        LogLine(3) << "udp  open error:" << static_cast<int32_t>(requestSocket_.lastError());
        return false;
    }
    requestSocket_.setPacketSize(kRequestPacketSize);
    VORPA::IPAddress requestAddress;
    requestAddress.setHostPort(kRequestPort);
    if (!requestSocket_.bind(requestAddress)) {
        LogLine(3) << "MULTI  bind error:" << static_cast<int32_t>(requestSocket_.lastError());
        return false;
    }

    joined_.clear();
    // A given list is joined now, with loopback addresses skipped, and the first failed join makes
    // open fail. Several addresses on one interface cost one membership, because joinOn checks
    // joined_.
    if (interfaces.empty()) {
        LogLine(6) << "Multi Address Auto Find";
        autoJoin_ = true;
    } else {
        autoJoin_ = false;
        for (const VORPA::IPAddress& address : interfaces) {
            if (address.isLoopback()) continue;
            LogLine(7) << "member multi:" << address.scope();
            if (!joinOn(address)) {
                LogLine(3) << "MULTI udp member error:" << static_cast<int32_t>(requestSocket_.lastError());
                return false;
            }
            joined_.push_back(address);
        }
    }

    if (withLog) {
        if (!logSocket_.open()) {
            LogLine(3) << "syslog  open error:" << static_cast<int32_t>(logSocket_.lastError());
            return false;
        }
        VORPA::IPAddress logAddress = VORPA::IPAddress::loopback(kLogPort);
        if (!logSocket_.bind(logAddress)) {
            LogLine(3) << "syslog bind error:" << static_cast<int32_t>(logSocket_.lastError());
            return false;
        }
    }

    // With automatic joining this list is empty.
    addresses_ = interfaces;
    loop_.reset(); // state left by feed() belongs to no run
    stopping_.store(false, std::memory_order_release);
    // Set before the thread exists, so a loop that ends at once is not overwritten.
    command_.store(0, std::memory_order_release);
    result_.store(Running, std::memory_order_release);
    // The thread captures this, so the Target must outlive it. The destructor ensures that through
    // close().
    thread_ = std::thread([this] { threadMain(); });
    return true;
}

bool Target::open(bool withLog) {
    return open(std::vector<VORPA::IPAddress>{}, withLog);
}

bool Target::open(const VORPA::IPAddress& interfaceAddress, bool withLog) {
    // A null address is handled as the no-interface overload.
    if (interfaceAddress.isNull()) return open(true);
    return open(std::vector<VORPA::IPAddress>{interfaceAddress}, withLog);
}

// Index 0 means automatic joining. 0xFFFFFFFF selects the loopback addresses, which are listed
// only when the setup allows loopback. Any other value selects the local addresses whose scope
// equals the index. If nothing matches, open returns false before any socket is opened. Example:
// index 3 with two addresses of scope 3 gives one join, since the second address shares the first
// one's membership.
bool Target::open(uint32_t interfaceIndex, bool withLog) {
    if (interfaceIndex == 0) return open(withLog);
    VORPA::LocalAddressMap map;
    if (!VORPA::getMyLocalAddresV6(map, setup_.loopbackAllowed != 0)) {
        LogLine(3) << "error getMyLocalAddresV6 Find::open";
        return false;
    }
    std::vector<VORPA::IPAddress> selected;
    for (const auto& [address, info] : map) {
        (void)info;
        if (interfaceIndex == 0xFFFFFFFFu ? address.isLoopback() : address.scope() == interfaceIndex)
            selected.push_back(address);
    }
    if (selected.empty()) return false;
    return open(selected, withLog);
}

// Can be called before open and more than once: the join only happens while a thread exists.
void Target::close() {
    LogLine(7) << "Target close";
    stopping_.store(true, std::memory_order_release);
    // Wake the loop without closing what it waits on: the handles stay valid
    // until the thread has been joined.
    requestSocket_.shutdown();
    if (thread_.joinable()) thread_.join(); // from the loop thread itself: resource-deadlock error
    // The sockets are closed only after the join, when nothing can still wait on them. The
    // registration socket stays open until the destructor.
    closeServing();
}

void Target::closeServing() {
    requestSocket_.close();
    logSocket_.close();
}

bool Target::joinOn(const VORPA::IPAddress& address) {
    // One membership per interface: an address on an interface already joined shares it.
    for (const VORPA::IPAddress& j : joined_)
        if (j.scope() == address.scope()) return true;
    return requestSocket_.joinMulticast(multicastGroup(address.scope()));
}

// Priority 0 is asked for when synchronisation is on and 3 otherwise. result_ then moves from
// Running to run()'s end code.
void Target::threadMain() {
    if (setup_.synchronisationOn != 0)
        VORPA::setCurrentThreadPriority(0); // falls back to the best allowed level itself
    else
        VORPA::setCurrentThreadPriority(3);
    result_.store(run(), std::memory_order_release);
}

void Target::startLoop() {
    loop_ = std::make_unique<Loop>();
    enterStaticPorts();
}

void Target::endLoop() {
    loop_.reset();
}

// feed() can be used without open: the loop state, with its static ports, is made on first use.
// open() discards it.
Target::Loop& Target::loopForFeed() {
    if (!loop_) startLoop();
    return *loop_;
}

// A wait result of 0 ends the loop. 1 is a timeout, which does expiry and a join pass only. 2
// means a socket is ready. At most one request datagram is served per wake, and the log and
// registration sockets are read only when no request is ready. A receive error or close() ends the
// loop with EndedByFailure. Only a request handler returning false gives EndedByCommand.
uint32_t Target::run() {
    startLoop();
    Loop& loop = *loop_;
    VORPA::SocketSet set;
    set.add(requestSocket_);
    set.add(registrationSocket_);
    if (logSocket_.isOpen()) set.add(logSocket_);
    // Placing the last join pass one readable interval in the past lets the first wake run a pass
    // at once, whichever kind of wake it is.
    loop.lastJoinPass = PicoTime::subtract(PicoTime::now(), setup_.times.joinPassReadable);

    uint32_t ended = EndedByFailure;
    VORPA::IPAddress sender;
    for (;;) {
        const int w = set.wait(setup_.times.wait);
        if (w == 0 || stopping_.load(std::memory_order_acquire)) break;
        const PicoTime now = PicoTime::now();
        wakeExpiry(now);
        if (autoJoin_) joinPass(w == 2, now);
        if (w == 1) continue;
        if (set.isReady(requestSocket_)) {
            // A failed receive ends the loop, while an empty datagram is skipped.
            if (!requestSocket_.receiveFrom(loop.receive, sender)) break;
            if (loop.receive.empty()) continue;
            if (!intakeRequest(loop.receive.data(), loop.receive.size(), sender, now)) {
                ended = EndedByCommand;
                break;
            }
            continue;
        }
        if (logSocket_.isOpen() && set.isReady(logSocket_)) {
            if (!logSocket_.receiveFrom(loop.receive, sender)) break;
            if (!loop.receive.empty()) intakeLog(loop.receive.data(), loop.receive.size());
        }
        if (set.isReady(registrationSocket_)) {
            if (!registrationSocket_.receiveFrom(loop.receive, sender)) break;
            if (!loop.receive.empty())
                intakeRegistration(loop.receive.data(), loop.receive.size(), sender, now);
        }
    }
    endLoop();
    return ended;
}

void Target::wakeExpiry(PicoTime now) {
    expire(now);
}

// Limits the rate of passes. With the default times, a readable wake needs at least 10 s since the
// last pass and a timeout needs 5 s. Example: 7 s after a pass, a readable wake skips while a
// timeout runs. The time is taken before the active_ check, so a busy responder postpones the pass
// rather than retrying it at every wake. Addresses whose join failed stay in failed_ and are not
// tried again.
void Target::joinPass(bool readable, PicoTime now) {
    Loop& loop = *loop_;
    const uint64_t since = now.value() - loop.lastJoinPass.value();
    if (readable && since < setup_.times.joinPassReadable.value()) return;
    if (since < setup_.times.joinPassTimeout.value()) return;
    loop.lastJoinPass = now;
    if (active_.load(std::memory_order_relaxed)) return;
    VORPA::LocalAddressMap map;
    if (!VORPA::getMyLocalAddresV6(map, false)) {
        LogLine(3) << "error getMyLocalAddresV6 Find::open";
        return;
    }
    for (const auto& [address, info] : map) {
        (void)info;
        if (address.isLoopback()) continue;
        if (std::find(joined_.begin(), joined_.end(), address) != joined_.end()) continue;
        if (std::find(failed_.begin(), failed_.end(), address) != failed_.end()) continue;
        LogLine(6) << "Add Multi Member : " << address.toText() << "%" << address.scope();
        if (joinOn(address)) {
            joined_.push_back(address);
        } else {
            LogLine(3) << "MULTI udp member error:" << static_cast<int32_t>(requestSocket_.lastError());
            failed_.push_back(address);
        }
    }
}

// Runs one datagram through the same intake that run() uses, without the loop thread. It returns
// false only when a request ends the responder. Empty datagrams are dropped, as in run().
bool Target::feed(Channel channel, VORPA::BufferCS_const datagram, const VORPA::IPAddress& sender,
                  PicoTime now) {
    loopForFeed();
    if (datagram.length == 0) return true;
    switch (channel) {
    case Channel::Request:
        return intakeRequest(datagram.data, datagram.length, sender, now);
    case Channel::Registration:
        intakeRegistration(datagram.data, datagram.length, sender, now);
        return true;
    case Channel::Log:
        intakeLog(datagram.data, datagram.length);
        return true;
    }
    return true;
}

// Sending.

bool Target::sendBytes(VORPA::BufferCS_const bytes, const VORPA::IPAddress& to, Channel from) {
    // With a tap set, every outgoing datagram goes to the tap instead of a socket and counts as
    // sent. Log-channel datagrams leave from the log socket and all others from the request
    // socket.
    if (sendTap_) {
        sendTap_(bytes, to, from);
        return true;
    }
    VORPA::UDPV6& socket = from == Channel::Log ? logSocket_ : requestSocket_;
    return socket.sendTo(bytes, to);
}

// place names the caller in the error line. A send failure is only logged.
void Target::sendAnswer(int place, VORPA::BufferCS_const bytes, const VORPA::IPAddress& to) {
    if (!sendBytes(bytes, to, Channel::Request))
        LogLine(3) << "UDP send error " << place << ":" << static_cast<int32_t>(requestSocket_.lastError());
}

void Target::sendBare(int place, uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                      uint16_t p3, const VORPA::IPAddress& to) {
    Send message(code, flags, p0, p1, p2, p3);
    sendAnswer(place, message.view(), to);
}

// Reuses the loop's answer buffer, so loop_ must exist (inside run or after feed). A payload too
// large for a message sends nothing at all. Clearing afterwards leaves the buffer empty for the
// next answer.
void Target::sendPayload(int place, uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                         uint16_t p3, const void* payload, size_t n, const VORPA::IPAddress& to) {
    SendBuffer& answer = loop_->answer;
    answer.setHeader(code, flags, p0, p1, p2, p3);
    if (!answer.setPayloadSize(n)) return; // larger than any message can carry
    if (n != 0) std::memcpy(answer.payload(), payload, n);
    answer.finish();
    sendAnswer(place, answer.view(), to);
    answer.clearPayload();
}

// The base device operations.

void Target::receiveData(VORPA::BufferCS_const data, uint64_t slotIndex, uint16_t indexInBlock,
                         uint16_t blockIndex) {
    (void)slotIndex;
    // Packet 0 of block 0 starts a transfer: the buffer is emptied and the register set to 0xFFFF.
    // Later packets extend both, so the order of packets matters. onTransferData keeps that order
    // through its expected packet count.
    if (indexInBlock == 0 && blockIndex == 0) {
        transfer_.setSize(0);
        transferCrc_ = 0xFFFF;
    }
    // The running register of CRC-16/USB (reflected 0xA001), carried between packets.
    uint16_t reg = transferCrc_;
    for (size_t i = 0; i < data.length; ++i) {
        reg = static_cast<uint16_t>(reg ^ data.data[i]);
        for (int b = 0; b < 8; ++b)
            reg =
                (reg & 1) != 0 ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : static_cast<uint16_t>(reg >> 1);
    }
    transferCrc_ = reg;
    transfer_.append(data.data, data.length);
}

bool Target::finishTransfer(uint64_t slotIndex, uint16_t& checkValue, uint16_t& step) {
    (void)slotIndex;
    // Only a step of 0xFFFF finishes a transfer. On a mismatch, checkValue is overwritten with the
    // device's value and false is returned.
    if (step < 0xFFFF) return false;
    // The final value is the complemented register. Example: a register of 0x1234 gives 0xEDCB.
    const uint16_t final = static_cast<uint16_t>(~transferCrc_);
    if (checkValue == final) return true;
    checkValue = final;
    return false;
}

// Setting reads and writes report failure here, so setting answers carry flag 0 and fall back to
// the setup's values.
bool Target::getSetting(uint32_t, std::string&, uint16_t&) {
    return false;
}

bool Target::setSetting(uint32_t, std::string&, uint16_t&, bool) {
    return false;
}

// Reporting failure means an apply request never records a command.
bool Target::applySettings(bool) {
    return false;
}

} // namespace QUORVEL
