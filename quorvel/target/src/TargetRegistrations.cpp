// The responder's registrations: port and status tables filled by the device's
// own programs, access lists, expiry, the port, status and NOP_BREAK requests,
// and the hosts' clock samples (SYNCHRO) passed on to the local programs.
#include "quorvel/target/Target.h"

#include "TargetLoop.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/TextRoutines.h"
#include "quorvel/target/TargetTimes.h"

#include "vorpa/LogLine.h"

#include <cstring>

namespace QUORVEL {

namespace {

// Send sites in this file, numbered 20-24 so that a send error's place stays apart from the
// request file's places 1-9.
enum Place : int {
    PlaceSyncTable = 20,
    PlacePortQuery = 21,
    PlaceNopBreak = 22,
    PlaceStatusQuery = 23,
    PlaceSyncNotify = 24,
};

// One clock record as writeRecord lays it out: 8 bytes of signed offset, least significant first,
// then 16 address bytes, then 2 scope bytes.
constexpr size_t kSyncRecordSize = 26;
// A table message goes out once its payload reaches this many bytes (39 records).
constexpr size_t kSyncMessageBytes = 1000;
// Rounded up: (1000 + 25) / 26 = 39. Thirty-nine records make 1014 bytes, the first count of
// records to reach kSyncMessageBytes, so the buffer in sendSyncTable holds exactly one full
// message.
constexpr size_t kSyncRecordsPerMessage = (kSyncMessageBytes + kSyncRecordSize - 1) / kSyncRecordSize;
// 512 two-byte notify ports fill a 1024-byte range listing, just as 2 × 4096 bits fill the
// 1024-byte bitmap listing.
constexpr uint32_t kListingValues = 512;
constexpr uint32_t kBitmapPorts = 4096;
// Samples a peer takes before its best offset is published without any improvement: the 36th
// sample since the last publish forces one.
constexpr uint32_t kSyncWindow = 36;
// Sent as the last header word of every PORT_ANS and STATUS_ANS here.
constexpr uint16_t kProtocolVersion = 1;

// Keeps only the 16 address bytes, so a lookup matches the same host from any port; access lists
// are keyed the same way.
VORPA::IPAddress addressOnly(const VORPA::IPAddress& a) {
    return VORPA::IPAddress::fromBytes(a.bytes());
}

const uint8_t* payloadOf(const uint8_t* bytes) {
    return bytes + kMessageHeaderSize;
}

// Absolute value as unsigned; doing the negation in uint64_t also covers INT64_MIN, which gives
// 2^63 instead of overflowing.
uint64_t magnitude(int64_t v) {
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// More than limit has passed since then (wrap-aware; the span forced odd).
bool olderThan(PicoTime now, PicoTime then, PicoTime limit) {
    return PicoTime::compare(PicoTime::subtract(now, then), limit) > 0;
}

// Fills kSyncRecordSize bytes: the offset goes at 0-7 and the scope at 24-25, both least
// significant byte first, and the address bytes go at 8-23.
void writeRecord(uint8_t* out, int64_t offset, const VORPA::IPAddress& host) {
    const uint64_t v = static_cast<uint64_t>(offset);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    std::memcpy(out + 8, host.bytes(), 16);
    out[24] = static_cast<uint8_t>(host.scope());
    out[25] = static_cast<uint8_t>(host.scope() >> 8);
}

} // namespace

// Seeds the port tables from setup. The kind picks the pair and a non-zero direction picks its
// second table; other kinds are skipped. Static entries keep refreshed at 0 and are never expired,
// and a later static entry for the same table and port overwrites the earlier one's name and
// notify port.
void Target::enterStaticPorts() {
    for (const StaticPort& s : setup_.staticPorts) {
        const int pair = pairOfKind(s.kind);
        if (pair < 0) continue;
        PortRegistration& entry =
            loop_->ports[static_cast<size_t>(pair + (s.direction != 0 ? 1 : 0))][s.port];
        entry.name = s.name;
        entry.notifyPort = s.notifyPort;
        entry.isStatic = 1;
    }
}

// Run once per pass. It drops dynamic port entries whose registration lifetime has run out, every
// access entry past its own lifetime (static ports included), and stale status entries. It then
// publishes whether any surviving entry has its active bit set.
void Target::expire(PicoTime now) {
    Loop& loop = loopForFeed();
    const PicoTime lifetime = setup_.times.registration;
    bool active = false;
    for (Loop::PortTable& table : loop.ports) {
        for (auto it = table.begin(); it != table.end();) {
            PortRegistration& entry = it->second;
            // An entry that was never registered (made by an access entry) goes at once.
            if (entry.isStatic == 0 &&
                (entry.refreshed.value() == 0 || olderThan(now, entry.refreshed, lifetime))) {
                LogLine(6) << "Unregist out Port : " << static_cast<uint32_t>(it->first);
                it = table.erase(it);
                continue;
            }
            for (auto a = entry.access.begin(); a != entry.access.end();) {
                if (olderThan(now, a->second.added, a->second.lifetime)) {
                    LogLine(6) << "Nop remove to " << a->first.toTextWithPort();
                    a = entry.access.erase(a);
                } else {
                    ++a;
                }
            }
            active = active || entry.active != 0;
            ++it;
        }
    }
    // Status entries have no static kind, so each one must be refreshed within the registration
    // lifetime or it goes.
    for (auto it = loop.status.begin(); it != loop.status.end();) {
        if (olderThan(now, it->second.refreshed, lifetime)) {
            LogLine(6) << "Unregist status Port : " << static_cast<uint32_t>(it->first);
            it = loop.status.erase(it);
            continue;
        }
        active = active || it->second.active != 0;
        ++it;
    }
    // Rebuilt from scratch each pass, so a cleared active bit or a removed entry turns the flag
    // off at the next expiry.
    active_.store(active, std::memory_order_release);
}

// Exactly one of the first two parameters names the port; a message with both set is ignored. Kind
// 4 goes to tables 4-5 and any other kind to tables 0-1, and the first parameter picks the second
// table of the pair: a=7, b=0, kind 4 gives table 5, port 7.
void Target::onPortRegistration(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                                PicoTime now) {
    LogLine(7) << "Receive Port Regist";
    const uint16_t a = param(bytes, 0), b = param(bytes, 1), notify = param(bytes, 2), kind = param(bytes, 3);
    if (a != 0 && b != 0) return;
    const uint16_t port = a != 0 ? a : b;
    const int table = (kind == 4 ? 4 : 0) + (a != 0 ? 1 : 0);
    PortRegistration& entry = loop_->ports[static_cast<size_t>(table)][port];
    // A zero notify parameter means the program's own sending port.
    const uint16_t newNotify = notify != 0 ? notify : sender.hostPort();
    const size_t n = messagePayloadSize(bytes, length);
    std::string newName = textFromBytes(payloadOf(bytes), payloadOf(bytes) + n);
    // A changed notify port or name starts a fresh entry. That clears its access list and its
    // static mark, so it then expires like any dynamic entry. An unchanged re-registration only
    // refreshes the time and the active bit.
    if (entry.notifyPort != newNotify || entry.name != newName) {
        entry = PortRegistration{};
        entry.notifyPort = newNotify;
        entry.name = std::move(newName);
        LogLine(6) << "Regist Port : " << static_cast<int32_t>(table) << " : " << static_cast<uint32_t>(port)
                   << " : " << static_cast<uint32_t>(newNotify) << " : " << entry.name;
    }
    entry.refreshed = now;
    // Bit 1 of header word 3 is the program's active flag, gathered into active_ by expire.
    entry.active = static_cast<uint8_t>((headerWord(bytes, 3) >> 1) & 1);
    // A newly registered or re-registered program gets every known host offset at once, instead of
    // waiting for the next SYNCHRO change.
    if (!syncPeers_.empty()) sendSyncTable(entry.notifyPort);
}

// Sends every peer's current offset to the program on loopback at notifyPort, splitting at
// kSyncMessageBytes: 40 peers give one message of 39 records (1014 bytes) and one of 1 record (26
// bytes).
void Target::sendSyncTable(uint16_t notifyPort) {
    const VORPA::IPAddress to = VORPA::IPAddress::loopback(notifyPort);
    uint8_t records[kSyncRecordsPerMessage * kSyncRecordSize];
    size_t used = 0;
    for (const auto& [host, peer] : syncPeers_) {
        writeRecord(records + used, peer.value, host);
        used += kSyncRecordSize;
        if (used >= kSyncMessageBytes) {
            sendPayload(PlaceSyncTable, SYNC_RECORDS, 0, 0, 0, 0, 0, records, used, to);
            used = 0;
        }
    }
    if (used != 0) sendPayload(PlaceSyncTable, SYNC_RECORDS, 0, 0, 0, 0, 0, records, used, to);
}

// Port 0 is ignored. The payload is the 18 record bytes followed by the name: fewer than 18 bytes
// leaves the record all zero with no name, and a name is read only when there are 19 bytes or
// more. The entry is updated field by field, and the log line appears only when something changed.
void Target::onStatusRegistration(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                                  PicoTime now) {
    LogLine(7) << "Receive Status Regist";
    const uint16_t port = param(bytes, 0);
    if (port == 0) return;
    StatusRegistration& entry = loop_->status[port];
    const size_t n = messagePayloadSize(bytes, length);
    const uint8_t* p = payloadOf(bytes);
    std::array<uint8_t, 18> record{};
    if (n >= record.size()) std::memcpy(record.data(), p, record.size());
    std::string name = n >= record.size() + 1 ? textFromBytes(p + record.size(), p + n) : std::string();
    // Parameter 1 is the sink flag and parameter 3 the word handed back unread in STATUS_ANS; the
    // stored UDP port is the sender's own.
    const uint16_t word = param(bytes, 3), sinkFlag = param(bytes, 1), udpPort = sender.hostPort();
    if (entry.word != word || entry.udpPort != udpPort || entry.name != name || entry.record != record ||
        entry.sinkFlag != sinkFlag) {
        entry.word = word;
        entry.udpPort = udpPort;
        entry.name = std::move(name);
        entry.record = record;
        entry.sinkFlag = sinkFlag;
        LogLine(6) << "Regist Status : " << static_cast<uint32_t>(port) << " : "
                   << static_cast<uint32_t>(udpPort) << " " << entry.name << " "
                   << static_cast<uint32_t>(sinkFlag);
    }
    entry.refreshed = now;
    entry.active = static_cast<uint8_t>((headerWord(bytes, 3) >> 1) & 1);
}

// Only local programs may edit access lists. The kind maps to a pair as for the static ports, and
// the first parameter picks the second table. A missing port entry is made here with refreshed 0,
// so expire drops it at its next pass.
void Target::onAccessEntry(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                           PicoTime now) {
    if (!sender.isLoopback()) return;
    const uint16_t a = param(bytes, 0), b = param(bytes, 1), seconds = param(bytes, 2);
    const int pair = pairOfKind(param(bytes, 3));
    if (pair < 0) return;
    const int table = pair + (a != 0 ? 1 : 0);
    PortRegistration& entry = loop_->ports[static_cast<size_t>(table)][a != 0 ? a : b];
    const size_t n = messagePayloadSize(bytes, length);
    // A 24-byte payload adds or renews one host, keyed by its address bytes so that it matches
    // addressOnly(sender) in onPortQuery. Any other size clears the whole list, which by the
    // table's rule makes the port visible to everyone again.
    if (n == 24) {
        const VORPA::IPAddress host = VORPA::IPAddress::fromBytes(payloadOf(bytes));
        LogLine(6) << "Nop TA add:" << static_cast<uint32_t>(entry.notifyPort) << " "
                   << host.toTextWithPort();
        PortRegistration::Access& access = entry.access[host];
        access.added = now;
        // The lifetime is the seconds parameter times the raw accessUnit, so 30 gives 30
        // accessUnits; re-adding a host restarts its clock from now.
        access.lifetime = PicoTime::fromRaw(uint64_t{seconds} * setup_.times.accessUnit.value());
    } else {
        LogLine(6) << "Nop TA clear:" << static_cast<uint32_t>(entry.notifyPort);
        entry.access.clear();
    }
}

// The parameters are a, b and kind, where kind 0 means the kind 1 tables; as in registration, a
// selects the second table of the pair. Two real ports at once is rejected, exactly one non-zero
// port with neither being 0xFFFF is a single lookup, and every other case is a listing.
void Target::onPortQuery(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    (void)length;
    const uint16_t a = param(bytes, 0), b = param(bytes, 1), kind = param(bytes, 2);
    const int pair = kind == 0 ? 0 : pairOfKind(kind);
    if (pair < 0) {
        // A kind without tables: nothing is registered under it.
        sendBare(PlacePortQuery, PORT_ANS, 0, a, b, 0, kProtocolVersion, sender);
        LogLine(7) << "PORT_ANS : " << static_cast<uint32_t>(a) << " " << static_cast<uint32_t>(b) << " 0 1";
        return;
    }
    const Loop::PortTable& second = loop_->ports[static_cast<size_t>(pair + 1)];
    const Loop::PortTable& first = loop_->ports[static_cast<size_t>(pair)];
    if (a != 0 && b != 0 && a != 0xFFFF && b != 0xFFFF) {
        sendBare(PlacePortQuery, PORT_ANS, 0, 0, 0, 0, kProtocolVersion, sender);
        LogLine(7) << "PORT_ANS : 0 0 0 1";
        return;
    }
    // Single lookup: the port is shown only if its access list is empty or holds the sender's
    // address. Otherwise the answer is the same status 0 reply sent for an unregistered port.
    if ((a != 0) != (b != 0) && a != 0xFFFF && b != 0xFFFF) {
        const Loop::PortTable& table = a != 0 ? second : first;
        const auto it = table.find(a != 0 ? a : b);
        bool visible = false;
        if (it != table.end())
            visible = it->second.access.empty() || it->second.access.count(addressOnly(sender)) != 0;
        uint16_t notify = 0;
        if (visible) {
            notify = it->second.notifyPort;
            sendPayload(PlacePortQuery, PORT_ANS, 1, a, b, notify, kProtocolVersion, it->second.name.data(),
                        it->second.name.size(), sender);
        } else {
            sendBare(PlacePortQuery, PORT_ANS, 0, a, b, 0, kProtocolVersion, sender);
        }
        LogLine(7) << "PORT_ANS : " << static_cast<uint32_t>(a) << " " << static_cast<uint32_t>(b) << " "
                   << static_cast<uint32_t>(notify) << " 1";
        return;
    }

    // A listing.
    const uint16_t f2 = second.empty() ? 0 : second.rbegin()->first;
    // Every listing reports the highest registered port of each table (0 when the table is empty)
    // and the kind, using the default kind when 0 was asked.
    const uint16_t f1 = first.empty() ? 0 : first.rbegin()->first;
    const uint16_t k = kind != 0 ? kind : static_cast<uint16_t>(setup_.defaultKind);
    uint8_t payload[1024];
    size_t n = 0;
    // With a = b = 0 the payload is two 4096-bit bitmaps: the second table in bytes 0-511 and the
    // first in bytes 512-1023, each port as bit port % 8 of byte port / 8. Port 10 in the second
    // table sets bit 2 of byte 1; ports from 4096 up are left out.
    if (a == 0 && b == 0) {
        std::memset(payload, 0, sizeof payload);
        for (const auto& [port, entry] : second)
            if (port < kBitmapPorts) payload[port / 8] |= static_cast<uint8_t>(1u << (port % 8));
        for (const auto& [port, entry] : first)
            if (port < kBitmapPorts) payload[512 + port / 8] |= static_cast<uint8_t>(1u << (port % 8));
        n = sizeof payload;
    } else if (a != 0xFFFF || b != 0xFFFF) {
        // Notify ports of the 512 ports from the start on; all 0 unless the start is registered.
        const Loop::PortTable& table = b == 0xFFFF ? second : first;
        const uint32_t start = b == 0xFFFF ? a : b;
        std::memset(payload, 0, sizeof payload);
        auto it = table.find(static_cast<uint16_t>(start));
        if (it != table.end()) {
            for (uint32_t i = 0; i < kListingValues && it != table.end(); ++i) {
                const uint32_t port = start + i;
                if (port > 0xFFFF) break;
                if (it->first == port) {
                    payload[2 * i] = static_cast<uint8_t>(it->second.notifyPort);
                    payload[2 * i + 1] = static_cast<uint8_t>(it->second.notifyPort >> 8);
                    ++it;
                }
            }
        }
        n = sizeof payload;
    }
    // With both a and b at 0xFFFF neither branch runs, so n stays 0 and only the header with the
    // highest ports goes out.
    sendPayload(PlacePortQuery, PORT_ANS, 1, f2, f1, k, kProtocolVersion, payload, n, sender);
    LogLine(7) << "PORT_ANS : " << static_cast<uint32_t>(f2) << " " << static_cast<uint32_t>(f1) << " "
               << static_cast<uint32_t>(k) << " 1 " << static_cast<uint64_t>(n);
}

// Removes the sender's address, whatever its port, from the access list of every port in all six
// tables, then always confirms with status 1.
void Target::onNopBreak(const VORPA::IPAddress& sender) {
    const VORPA::IPAddress key = addressOnly(sender);
    for (Loop::PortTable& table : loop_->ports)
        for (auto& [port, entry] : table)
            if (entry.access.erase(key) != 0) LogLine(6) << "Nop BREAK Target Out";
    sendBare(PlaceNopBreak, NOP_BREAK + 1, 1, 0, 0, 0, 0, sender);
}

// Port 0 asks for the highest registered status port, and an unknown port gets status 0. A known
// port returns the sink flag, UDP port and word in the header, with the 18 record bytes plus the
// name as payload.
void Target::onStatusQuery(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    (void)length;
    const auto& status = loop_->status;
    const uint16_t port = param(bytes, 0);
    if (port == 0) {
        const uint16_t highest = status.empty() ? 0 : status.rbegin()->first;
        sendBare(PlaceStatusQuery, STATUS_ANS, 1, highest, 0, 0, kProtocolVersion, sender);
        LogLine(7) << "STATUS_ANS : " << static_cast<uint32_t>(highest) << " 1";
        return;
    }
    const auto it = status.find(port);
    if (it == status.end()) {
        sendBare(PlaceStatusQuery, STATUS_ANS, 0, port, 0, 0, kProtocolVersion, sender);
        LogLine(7) << "STATUS_ANS : " << static_cast<uint32_t>(port) << " 0 controll 1";
        return;
    }
    const StatusRegistration& entry = it->second;
    SendBuffer& answer = loop_->answer;
    answer.setHeader(STATUS_ANS, 1, port, entry.sinkFlag, entry.udpPort, entry.word);
    // If the payload does not fit, nothing is sent.
    if (!answer.setPayloadSize(entry.record.size() + entry.name.size())) return;
    std::memcpy(answer.payload(), entry.record.data(), entry.record.size());
    if (!entry.name.empty())
        std::memcpy(answer.payload() + entry.record.size(), entry.name.data(), entry.name.size());
    answer.finish();
    sendAnswer(PlaceStatusQuery, answer.view(), sender);
    // The answer buffer is shared by the loop's handlers, so its payload is reset after each use.
    answer.clearPayload();
    LogLine(7) << "STATUS_ANS : " << static_cast<uint32_t>(port) << " "
               << static_cast<uint32_t>(entry.udpPort) << " " << (entry.sinkFlag != 0 ? "sink" : "controll")
               << " " << static_cast<uint32_t>(entry.word);
}

// Records a host's clock sample and, when a new offset is due, passes it to every registered local
// program. Only samples from other hosts count, and only with synchronisation on; the first 8
// payload bytes are the host's time, least significant byte first.
void Target::onSynchro(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender, PicoTime now) {
    if (sender.isLoopback() || setup_.synchronisationOn == 0) return;
    const size_t n = messagePayloadSize(bytes, length);
    if (n < 8) return;
    uint64_t hostTime = 0;
    for (int i = 0; i < 8; ++i)
        hostTime |= uint64_t{payloadOf(bytes)[i]} << (8 * i);
    const uint16_t sequence = param(bytes, 0);

    // One peer per host address and scope, with the port dropped, so all of a host's sending ports
    // share one estimate. A full table evicts the peer with the lowest age, which is the one
    // sampled least recently, because age takes the next counter value on every sample.
    VORPA::IPAddress key = VORPA::IPAddress::fromBytes(sender.bytes(), 0, sender.scope());
    auto peerIt = syncPeers_.find(key);
    if (peerIt == syncPeers_.end()) {
        if (syncPeers_.size() >= kSyncTableLimit) {
            auto oldest = syncPeers_.begin();
            for (auto e = syncPeers_.begin(); e != syncPeers_.end(); ++e)
                if (e->second.age < oldest->second.age) oldest = e;
            syncPeers_.erase(oldest);
        }
        peerIt = syncPeers_.emplace(key, SyncPeer{}).first;
    }
    SyncPeer& peer = peerIt->second;
    peer.age = ++syncAge_;
    // Each sending port of the peer keeps its own sequence and last-seen time; a full port list
    // drops the port seen longest ago.
    const uint16_t udpPort = sender.hostPort();
    auto portIt = peer.ports.find(udpPort);
    if (portIt == peer.ports.end()) {
        if (peer.ports.size() >= kSyncPortLimit) {
            auto oldest = peer.ports.begin();
            for (auto e = peer.ports.begin(); e != peer.ports.end(); ++e)
                if (PicoTime::compare(e->second.lastSeen, oldest->second.lastSeen) < 0) oldest = e;
            peer.ports.erase(oldest);
        }
        portIt = peer.ports.emplace(udpPort, SyncPort{}).first;
    }
    SyncPort& port = portIt->second;

    // Host time minus local time, with the low bit set so that no offset is ever 0: a difference
    // of 1000 becomes 1001, and 1001 stays 1001.
    const int64_t offset = static_cast<int64_t>((hostTime - now.value()) | 1u);
    // A sequence of 0, or a jump of 7 or more past this port's last one (3 to 10 counts, a fall
    // from 10 to 3 does not), restarts the peer. This happens only when no other port of the host
    // was heard within syncPortQuiet.
    if (sequence == 0 || static_cast<int32_t>(sequence) - static_cast<int32_t>(port.sequence) >= 7) {
        bool otherRecent = false;
        for (const auto& [p, other] : peer.ports)
            if (p != udpPort && !olderThan(now, other.lastSeen, setup_.times.syncPortQuiet))
                otherRecent = true;
        if (!otherRecent) peer.restart = 1;
    }
    port.lastSeen = now;
    port.sequence = sequence;
    // best is the smallest-magnitude offset since the last publish; the first sample after a
    // publish replaces it outright.
    if (peer.count == 0 || magnitude(offset) < magnitude(peer.best)) peer.best = offset;
    ++peer.count;
    // Stays silent unless restarting, the 36th sample of the window has arrived, or best is closer
    // to zero than the published value: a value of 500 µs against a best of 200 µs publishes at
    // once.
    if (peer.restart == 0 && peer.count < kSyncWindow && magnitude(peer.value) <= magnitude(peer.best))
        return;

    if (LogLine::enabled(7)) {
        LogLine line(7);
        line << "Receive SYNCHRO:";
        line.appendAddress(key);
        line << " ";
        line.appendHex64(hostTime);
        line << " " << static_cast<int32_t>(peer.count) << " ";
        if (peer.value == peer.best || peer.restart != 0) {
            line.appendHex64(static_cast<uint64_t>(peer.best));
            line << " " << magnitude(peer.best) / PicoTime::kPerMicrosecond;
        } else {
            line.appendHex64(static_cast<uint64_t>(peer.value));
            line << "->";
            line.appendHex64(static_cast<uint64_t>(peer.best));
            line << " " << magnitude(peer.value) / PicoTime::kPerMicrosecond << "->"
                 << magnitude(peer.best) / PicoTime::kPerMicrosecond;
        }
    }
    // Starts a new window from the offset just published.
    peer.restart = 0;
    peer.count = 0;
    peer.value = peer.best;

    uint8_t record[kSyncRecordSize];
    writeRecord(record, peer.value, key);
    // Sends one record to the notify port of every entry in all six tables, static ones included;
    // entries that share a notify port each send their own copy.
    for (const Loop::PortTable& table : loop_->ports)
        for (const auto& [p, entry] : table)
            sendPayload(PlaceSyncNotify, SYNC_RECORDS, 0, 0, 0, 0, 0, record, sizeof record,
                        VORPA::IPAddress::loopback(entry.notifyPort));
}

} // namespace QUORVEL
