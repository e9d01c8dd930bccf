#pragma once
// An in-process socket for the host-side fuzz targets: every send is taken and
// remembered, every receive hands out the next datagram of a script cut from
// the fuzz input, at once and without waiting. Nothing leaves the process.
//
// Script entries: one control byte, a 16-bit little-endian length, the bytes.
//   bits 0-1  sender: 0 the last send's destination, 1 the same with the next
//             port, 2 another host on the same link, 3 the same host on
//             another interface
//   bit 2     joins the previous entry in the same receive of a timed transfer
//   bit 3     the bytes become a well-formed answer to the last request: magic,
//             a length word fitting them, code = last code + 1, flag bit 0 set
//   bit 4     the host's action before this entry (the session's harness
//             requests the disconnect here)
// A zero-length entry without bit 3 is a receive that timed out. Once the
// script is used up every receive fails as a socket error, so each input ends
// after at most as many receives as it has entries.
#include "quorvel/message/MessageHeader.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/BufferList.h"
#include "vorpa/EthernetBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"
#include "vorpa/UDPV6EBuffer.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace fuzzing {

class ScriptSocket : public VORPA::UDPV6 {
  public:
    struct Entry {
        uint8_t control = 0;
        std::vector<uint8_t> bytes;
    };

    // The interface the fuzzed target sits on and its MTU.
    static constexpr uint32_t kScope = 7;
    static constexpr uint32_t kLinkMtu = 9000;

    // The target's link-local address (fe80::2%7) with a port.
    static VORPA::IPAddress target(uint16_t port) {
        const uint16_t groups[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 2};
        VORPA::IPAddress a = VORPA::IPAddress::fromGroups(groups, port);
        a.setScope(kScope);
        return a;
    }

    // Reads the entries from data; returns how many bytes they used.
    void load(const uint8_t* data, size_t size) {
        entries_.clear();
        next_ = 0;
        size_t at = 0;
        while (at + 3 <= size) {
            Entry e;
            e.control = data[at];
            size_t n = data[at + 1] | size_t{data[at + 2]} << 8;
            at += 3;
            if (n > size - at) n = size - at;
            e.bytes.assign(data + at, data + at + n);
            at += n;
            entries_.push_back(std::move(e));
        }
    }

    // Called for each entry whose bit 4 is set, before it is handed out.
    std::function<void()> onAction;
    // Called for every send list (the session's harness starts playing here).
    std::function<void(const VORPA::BufferList&)> onSend;

    size_t sends() const { return sends_; }

    bool transfer(const VORPA::BufferList& sendList, const PicoTime* at, const VORPA::BufferList& receiveList,
                  VORPA::IPAddress* sender, VORPA::EthernetSocket* relay) override {
        (void)at;
        (void)relay;
        if (!sendList.empty()) {
            for (size_t i = 0; i < sendList.size(); ++i)
                noteSend(sendList[i]);
            if (onSend) onSend(sendList);
        }
        size_t filled = 0;
        for (size_t i = 0; i < receiveList.size(); ++i) {
            VORPA::EthernetBuffer* b = receiveList[i];
            if (b == nullptr || !b->isPending()) continue;
            // The first pending buffer always takes an entry; later ones only
            // the entries that join it.
            if (filled != 0 && (next_ >= entries_.size() || (entries_[next_].control & 4) == 0)) break;
            if (next_ >= entries_.size()) return false; // used up: a socket failure
            const Entry& e = entries_[next_++];
            if ((e.control & 0x10) != 0 && onAction) onAction();
            deliver(e, b, sender);
            ++filled;
            if (b->length == 0) break; // a time-out
        }
        return true;
    }

    bool localAddresses(VORPA::LocalAddressMap& map, bool includeLoopback) override {
        map.clear();
        const uint16_t own[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 1};
        VORPA::IPAddress link = VORPA::IPAddress::fromGroups(own, 0);
        link.setScope(kScope);
        VORPA::AdapterInfo info;
        info.friendlyName = "fuzz0";
        info.mtu = kLinkMtu;
        info.hardwareAddress = {2, 0, 0, 0, 0, 1};
        map[link] = info;
        if (includeLoopback) {
            VORPA::IPAddress lo = VORPA::IPAddress::loopback(0);
            lo.setScope(1);
            VORPA::AdapterInfo l;
            l.friendlyName = "lo";
            l.mtu = 65536;
            map[lo] = l;
        }
        return true;
    }

    bool joinMulticast(const VORPA::IPAddress&) override { return true; }
    bool openRaw(uint16_t) override { return true; }

  private:
    void noteSend(VORPA::EthernetBuffer* b) {
        ++sends_;
        if (b == nullptr) return;
        if (b->length >= 6) std::memcpy(&lastCode_, b->bytes() + 4, 2);
        if (auto* u = dynamic_cast<VORPA::UDPV6EBuffer*>(b)) {
            if (const platform::SockAddrV6* d = u->destination())
                lastPeer_ = VORPA::IPAddress::fromBytes(d->address, d->port, d->scopeId);
        }
    }

    void deliver(const Entry& e, VORPA::EthernetBuffer* b, VORPA::IPAddress* sender) {
        std::vector<uint8_t> bytes = e.bytes;
        if ((e.control & 8) != 0) shape(bytes);
        VORPA::IPAddress from = lastPeer_;
        switch (e.control & 3) {
        case 1:
            from.setHostPort(static_cast<uint16_t>(from.hostPort() + 1));
            break;
        case 2: {
            const uint16_t other[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 0x99};
            from = VORPA::IPAddress::fromGroups(other, from.hostPort());
            from.setScope(lastPeer_.scope());
            break;
        }
        case 3:
            from.setScope(from.scope() + 1);
            break;
        default:
            break;
        }
        if (auto* u = dynamic_cast<VORPA::UDPV6EBuffer*>(b)) {
            VORPA::ByteBuffer& storage = u->storage();
            storage.setSize(0);
            storage.append(bytes.data(), bytes.size());
            b->data = storage.data();
            b->capacity = static_cast<uint32_t>(storage.size());
            b->offset = 0;
            b->length = static_cast<uint32_t>(bytes.size());
        } else {
            const size_t n = bytes.size() < b->capacity ? bytes.size() : b->capacity;
            if (n != 0) std::memcpy(b->data, bytes.data(), n);
            b->offset = 0;
            b->length = static_cast<uint32_t>(n);
        }
        if (b->length != 0) {
            b->setSource(from);
            if (sender != nullptr) *sender = from;
        }
    }

    // Turns the bytes into a valid answer to the last request.
    void shape(std::vector<uint8_t>& bytes) const {
        if (bytes.size() < QUORVEL::kMessageHeaderSize) bytes.resize(QUORVEL::kMessageHeaderSize, 0);
        size_t payload = bytes.size() - QUORVEL::kMessageHeaderSize;
        if (payload > QUORVEL::kMaxPayload) payload = QUORVEL::kMaxPayload;
        bytes.resize(QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(payload)), 0);
        const uint16_t magic = QUORVEL::kMessageMagic;
        const uint16_t length = QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(payload));
        const uint16_t code = static_cast<uint16_t>(lastCode_ + 1);
        uint16_t flags = 0;
        std::memcpy(&flags, bytes.data() + 6, 2);
        flags |= 1;
        std::memcpy(bytes.data(), &magic, 2);
        std::memcpy(bytes.data() + 2, &length, 2);
        std::memcpy(bytes.data() + 4, &code, 2);
        std::memcpy(bytes.data() + 6, &flags, 2);
    }

    std::vector<Entry> entries_;
    size_t next_ = 0;
    size_t sends_ = 0;
    uint16_t lastCode_ = 0;
    VORPA::IPAddress lastPeer_;
};

} // namespace fuzzing
