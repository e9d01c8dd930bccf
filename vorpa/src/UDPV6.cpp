#include "vorpa/UDPV6.h"

#include "vorpa/PcapPort.h"

#include <algorithm>

namespace VORPA {

namespace {

constexpr size_t kNone = ~static_cast<size_t>(0);

// The first buffer at or after from that is still waiting to be filled.
size_t nextPending(const BufferList& list, size_t from) {
    for (size_t i = from; i < list.count; ++i)
        if (list[i] != nullptr && list[i]->length == 0) return i;
    return kNone;
}

} // namespace

UDPV6::~UDPV6() {
    close();
}

bool UDPV6::open() {
    const bool opened = Socket::open(UdpV6);
    if (opened) setBlocking(false);
    return opened;
}

bool UDPV6::makeRaw() {
    close();
    kind_ = RawEthernet;
    return true;
}

bool UDPV6::sendTo(BufferCS_const view, const IPAddress& address) {
    return Socket::sendTo(view, address, true);
}

bool UDPV6::sendList(const BufferList& list) {
    if (list.empty()) return true;
    if (kind_ == RawEthernet) {
        PcapPort* port = rawPort();
        if (port == nullptr) return false;
        if (list.count == 1) return pcapSendPacket(*port, list[0]->view());
        return pcapSendQueue(*port, list);
    }
    // Every buffer goes to the destination of the first one.
    const auto* first = dynamic_cast<const UDPV6EBuffer*>(list[0]);
    if (first == nullptr || first->destination() == nullptr) {
        lastError_ = platform::sockerr::DestAddrRequired;
        return false;
    }
    return sendListTo(list, *first->destination());
}

bool UDPV6::sendOne(EthernetBuffer* buffer) {
    if (kind_ == RawEthernet) {
        PcapPort* port = rawPort();
        return port != nullptr && pcapSendPacket(*port, buffer->view());
    }
    const auto* b = dynamic_cast<const UDPV6EBuffer*>(buffer);
    if (b == nullptr || b->destination() == nullptr) {
        lastError_ = platform::sockerr::DestAddrRequired;
        return false;
    }
    return sendDatagram(b->data + b->offset, b->length, *b->destination(), true);
}

bool UDPV6::receiveOne(EthernetBuffer* buffer, IPAddress* sender, PicoTime timeout) {
    const int w = clock_->waitReadable(*this, timeout);
    if (w == 0) return false;
    if (w == 1) {
        buffer->length = 0;
        return true;
    }
    buffer->reserve(static_cast<uint32_t>(packetSize_), 0);
    bool ok;
    if (auto* b = dynamic_cast<UDPV6EBuffer*>(buffer)) {
        ByteBuffer& storage = b->storage();
        ok = sender != nullptr ? Socket::receiveFrom(storage, *sender) : Socket::receive(storage);
        if (sender != nullptr && ok && !storage.empty()) b->setSource(*sender);
        // The receive may have given the storage's memory back: the window follows it.
        b->data = storage.data();
        b->capacity = static_cast<uint32_t>(storage.size());
        b->offset = 0;
        b->length = ok ? static_cast<uint32_t>(storage.size()) : 0;
        return ok;
    }
    size_t count = 0;
    IPAddress ignored;
    if (sender != nullptr) {
        ok = receiveFromInto(buffer->data, buffer->capacity, count, *sender);
        if (ok && count != 0) buffer->setSource(*sender);
    } else {
        ok = receiveFromInto(buffer->data, buffer->capacity, count, ignored);
    }
    buffer->offset = 0;
    buffer->length = static_cast<uint32_t>(count);
    return ok;
}

bool UDPV6::receiveStep(EthernetBuffer* pending, IPAddress* sender, EthernetSocket* relay,
                        const BufferList& receiveList, PicoTime at, PicoTime timeout) {
    if (relay == nullptr) return receiveOne(pending, sender, timeout);
    const PicoTime when = at;
    return relay->transfer(BufferList(), &when, receiveList, sender, nullptr);
}

bool UDPV6::transfer(const BufferList& sends, const PicoTime* at, const BufferList& receiveList,
                     IPAddress* sender, EthernetSocket* relay) {
    TransferClock& clock = *clock_;
    const PicoTime when = at != nullptr ? *at : PicoTime();
    const auto passed = [&](PicoTime now) { return when.value() == 0 || PicoTime::compare(now, when) >= 0; };

    size_t pending = nextPending(receiveList, 0);
    // One receive of time-out 0 into the buffer at index (through the relay when there is one).
    const auto lookOnce = [&](size_t index) {
        if (relay == nullptr) return receiveOne(receiveList[index], sender, PicoTime());
        const PicoTime zero;
        return relay->transfer(BufferList(), &zero, receiveList, sender, nullptr);
    };

    if (sends.empty()) {
        if (pending == kNone) return true;
        if (relay != nullptr) {
            const PicoTime copy = when;
            return relay->transfer(BufferList(), &copy, receiveList, sender, nullptr);
        }
        const PicoTime now = clock.now();
        const PicoTime timeout = passed(now) ? PicoTime() : PicoTime::subtract(when, now);
        return receiveOne(receiveList[pending], sender, timeout);
    }

    PicoTime now = clock.now();
    if (passed(now)) {
        if (!sendList(sends)) return false;
        // A sender that is late in every cycle still reads what has arrived:
        // otherwise the peer's answers (feedback, resend requests) would pile
        // up unread and the stream end on its receive time-out.
        return pending == kNone || lookOnce(pending);
    }

    const uint32_t mode = waitMode <= WaitYieldSpin ? waitMode : WaitSleep;
    if (mode == WaitYieldSleepSpin || mode == WaitYieldSpin) clock.yield();
    // Modes 1-3 wait out the whole time and spin only when they woke inside
    // the window; modes 4-6 end each wait the window before the send time
    // and spin the rest.
    const bool spinner = mode >= WaitSpin;
    const uint64_t spinWindow =
        spinner ? std::min(kLongSpinWindow, (when.value() - now.value()) / 2) : kSpinWindow;
    while (!passed(now)) {
        const uint64_t remaining = when.value() - now.value();
        const bool receiveOrSleep = mode == WaitSleep || remaining > spinWindow;
        if (receiveOrSleep) {
            const uint64_t span = spinner ? remaining - spinWindow : remaining;
            if (pending == kNone) {
                clock.sleepMicroseconds(span / PicoTime::kPerMicrosecond);
            } else {
                if (!receiveStep(receiveList[pending], sender, relay, receiveList, when,
                                 PicoTime::fromRaw(span | 1)))
                    return false;
                // A filled buffer moves the pointer to the next one still empty;
                // none left means nothing more is received while waiting.
                if (receiveList[pending]->length != 0) pending = nextPending(receiveList, pending + 1);
            }
        }
        if (mode == WaitSleepSpinYield || mode == WaitSpinYield) clock.yield();
        now = clock.now();
    }

    if (!sendList(sends)) return false;
    if (mode == WaitSleep) return true;

    // One look for an answer when nothing came in while waiting.
    if (receiveList.empty() || pending != 0) return true;
    return lookOnce(0);
}

bool UDPV6::joinMulticast(const IPAddress& group) {
    return platform::socketJoinGroupV6(fd(), group.bytes(), group.scope());
}

bool UDPV6::openRaw(uint16_t interfaceIndex) {
    if (kind_ != RawEthernet) return false;
    close();
    auto* port = new PcapPort();
    // Held as the handle also when the rest fails, so close() frees it.
    handle_ = reinterpret_cast<uintptr_t>(port);
    pcapBind(*port);
    return pcapOpenAdapter(*port, interfaceIndex);
}

EthernetBuffer* UDPV6::createBuffer(uint8_t* data, uint32_t size, bool rawFrame) {
    (void)rawFrame;
    return new UDPV6EBuffer(data, size);
}

bool UDPV6::localAddresses(LocalAddressMap& map, bool includeLoopback) {
    return getMyLocalAddresV6(map, includeLoopback);
}

} // namespace VORPA
