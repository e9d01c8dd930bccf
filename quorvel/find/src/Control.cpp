// The control-table client: requests 58 (client), 60 (entry count and kinds)
// and 62 (value read and set) to each link of a sink's output chain.
#include "quorvel/find/Control.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/EthernetSocket.h"
#include "vorpa/LogLine.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace QUORVEL {

Control::Control(std::string clientName, uint64_t clientId, const ProtocolTimes& times)
    : clientName_(std::move(clientName)), clientId_(clientId) {
    connection_.setTimes(times);
    // An entry's kind answer cannot be told from the count answer, nor one
    // refresh's value from the next: every exchange goes out from a port of
    // its own, so a late answer reaches only its own exchange.
    connection_.setPortPerExchange(true);
}

Control::~Control() {
    connection_.close();
}

bool Control::open() {
    LogLine(6) << "Quorvel Control Library ReleaseNo : " << kReleaseNumber;
    return connection_.open(VORPA::IPAddress());
}

bool Control::exchange(ConnectionBuffer& request, const VORPA::IPAddress& peer, uint16_t expected,
                       ConnectionBuffer& answer) {
    const bool ok = connection_.sendAck(request, peer, expected, answer, connection_.times().answer);
    answered_ = ok && !answer.isEmpty();
    return ok;
}

bool Control::request4(const VORPA::IPAddress& peer, uint16_t code, uint16_t p0, ConnectionBuffer& answer) {
    ConnectionBuffer request = ConnectionBuffer::request4(*connection_.socket(), peer, code, 0, p0, 0, 0, 0);
    return exchange(request, peer, static_cast<uint16_t>(code + 1), answer);
}

bool Control::takeValue(const ConnectionBuffer& answer, ControlEntry& entry) {
    if (answer.isEmpty() || answer.param(0) != entry.id) return false;
    entry.flags = answer.flags();
    entry.known = 1;
    entry.value =
        uint64_t{answer.param(1)} | uint64_t{answer.param(2)} << 16 | uint64_t{answer.param(3)} << 32;
    return true;
}

// The links whose entries the status text and the volume come from (the
// sink's own links and the ends of the chains) are read first, and each of them
// gives its first needed entry (a status entry of an own link, a volume entry of
// a chain end) even past the bounds; the other links get what room is left. The
// table keeps the list's order whatever the reading order was.
bool Control::readTable(const StatusLinkList& links) {
    table_.clear();
    entryLink_.clear();
    announced_ = 0;
    next_ = 0;
    links_ = links;
    order_.resize(links.size());
    for (size_t i = 0; i < links.size(); ++i)
        order_[i] = i;
    const auto needs = [](const StatusLink& link) { return link.kind != 0 || link.lastInChain != 0; };
    std::stable_partition(order_.begin(), order_.end(), [&](size_t i) { return needs(links_[i]); });
    at_ = 0;
    entry_ = 0;
    readState_ = ReadState::Reading;
    // A volume set belongs to the table it was started on.
    volumePending_ = false;
    volumeSet_ = volumeEntries_ = 0;
    return readMore();
}

bool Control::readMore() {
    if (readState_ != ReadState::Reading) return readState_ == ReadState::Whole && refresh();
    const bool whole = readPass();
    if (readState_ == ReadState::Refused) return false;
    if (whole) readState_ = ReadState::Whole;
    if (stop_ != nullptr && stop_->load()) return false;
    // What was read so far gets its values, also when the read goes on later.
    const bool refreshed = refresh();
    return whole && refreshed;
}

void Control::addEntry(size_t link, const ControlEntry& entry) {
    const auto at = std::upper_bound(entryLink_.begin(), entryLink_.end(), link);
    const auto offset = at - entryLink_.begin();
    entryLink_.insert(at, link);
    table_.insert(table_.begin() + offset, entry);
    next_ = 0;
}

bool Control::readPass() {
    const PicoTime deadline = PicoTime::add(PicoTime::now(), connection_.times().controlPass);
    VORPA::EthernetSocket& socket = *connection_.socket();
    bool asked = false; // one exchange at least each pass, whatever its time
    const auto cut = [&] { return asked && outOfTime(deadline, "read", table_.size()); };
    for (; at_ < order_.size(); ++at_, entry_ = 0) {
        const StatusLink& link = links_[order_[at_]];
        const VORPA::IPAddress& peer = link.statusAddress;
        ConnectionBuffer answer(socket);
        const uint8_t chainEnd = link.lastInChain != 0 ? 1 : 0;
        // The first pass of the chain holds the sink's own entries (kind 1
        // or 2); the endpoints behind them have kind 0.
        const uint8_t ownSink = link.kind != 0 ? 1 : 0;
        if (entry_ == 0) {
            if (cut()) return false;
            ConnectionBuffer client(socket, peer);
            client.setHeader64(kClientRequest, 1, clientId_);
            client.finish();
            asked = true;
            if (!exchange(client, peer, kClientRequest + 1, answer)) return false;
            if (!request4(peer, kEntryRequest, 0, answer) || answer.isEmpty()) return false;
            count_ = answer.param(0);
            // Ids from 0x8000 on carry the set bit: reading them would write the table.
            if (count_ > kMaxEntries) {
                readState_ = ReadState::Refused;
                return false;
            }
            announced_ += count_;
            const uint32_t room =
                kMaxTableEntries - std::min<uint32_t>(kMaxTableEntries, static_cast<uint32_t>(table_.size()));
            taken_ = std::min({count_, kMaxLinkEntries, room});
            wantStatus_ = ownSink != 0;
            wantVolume_ = chainEnd != 0;
            kept_ = 0;
            entry_ = 1;
        }
        for (; entry_ <= count_; ++entry_) {
            if (entry_ > taken_ && !wantStatus_ && !wantVolume_) break;
            if (cut()) return false;
            asked = true;
            if (!request4(peer, kEntryRequest, static_cast<uint16_t>(entry_), answer) || answer.isEmpty())
                return false;
            ControlEntry entry;
            entry.peer = peer;
            entry.id = static_cast<uint16_t>(entry_);
            entry.kind = answer.param(1);
            entry.chainEnd = chainEnd;
            entry.ownSink = ownSink;
            const bool status = wantStatus_ && entry.kind == ControlEntry::kStatus;
            const bool volume = wantVolume_ && entry.kind == ControlEntry::kVolume;
            if (status) wantStatus_ = false;
            if (volume) wantVolume_ = false;
            if (entry_ > taken_ && !status && !volume) continue;
            addEntry(order_[at_], entry);
            ++kept_;
        }
        if (kept_ < count_)
            LogLine(4) << "Control table cut : " << peer.toTextWithScope() << " announced " << count_
                       << " entries, " << kept_ << " read";
    }
    return true;
}

bool Control::volumeKnown() const {
    for (const ControlEntry& entry : table_)
        if (entry.chainEnd != 0 && entry.kind == ControlEntry::kVolume) return entry.known != 0;
    return false;
}

size_t Control::knownEntries() const {
    size_t n = 0;
    for (const ControlEntry& entry : table_)
        n += entry.known != 0 ? 1 : 0;
    return n;
}

bool Control::statusKnown() const {
    bool found = false;
    for (const ControlEntry& entry : table_) {
        if (entry.ownSink == 0 || entry.kind != ControlEntry::kStatus) continue;
        if (entry.known == 0) return false;
        found = true;
    }
    return found;
}

bool Control::outOfTime(PicoTime deadline, const char* what, size_t entries) const {
    const bool stopped = stop_ != nullptr && stop_->load();
    if (!stopped && PicoTime::compare(PicoTime::now(), deadline) <= 0) return false;
    if (stopped)
        LogLine(6) << "Control table " << what << " stopped : " << entries << " entries";
    else
        LogLine(4) << "Control table " << what << " stopped after "
                   << connection_.times().controlPass.toMilliseconds() << " ms : " << entries << " entries";
    return true;
}

bool Control::refresh() {
    const PicoTime deadline = PicoTime::add(PicoTime::now(), connection_.times().controlPass);
    VORPA::EthernetSocket& socket = *connection_.socket();
    if (next_ >= table_.size()) next_ = 0;
    // From where the last refresh stopped for time, round the table once.
    for (size_t done = 0; done < table_.size(); ++done) {
        const size_t i = (next_ + done) % table_.size();
        if (done != 0 && outOfTime(deadline, "refresh", table_.size())) {
            next_ = i;
            return false;
        }
        ControlEntry& entry = table_[i];
        ConnectionBuffer answer(socket);
        if (!request4(entry.peer, kValueRequest, entry.id, answer) || !takeValue(answer, entry)) {
            next_ = 0;
            return false;
        }
    }
    next_ = 0;
    return true;
}

bool Control::setValue(size_t index, int64_t value) {
    if (index >= table_.size()) return false;
    ControlEntry& entry = table_[index];
    const uint64_t field = static_cast<uint64_t>(value) & kValueMask;
    const uint64_t word = uint64_t{entry.id} | kSetBit | field << 16;
    VORPA::EthernetSocket& socket = *connection_.socket();
    ConnectionBuffer request = ConnectionBuffer::request64(socket, entry.peer, kValueRequest, 0, word);
    ConnectionBuffer answer(socket);
    if (!exchange(request, entry.peer, kValueRequest + 1, answer)) return false;
    return takeValue(answer, entry);
}

uint64_t Control::formatWord(uint64_t value48) {
    return (value48 & 0xFFFF) | ((value48 >> 16) & 0xFFFFFFFFull) << 32;
}

uint64_t Control::statusValue() const {
    for (const ControlEntry& entry : table_)
        if (entry.ownSink != 0 && entry.kind == ControlEntry::kStatus) return formatWord(entry.value);
    return 0;
}

bool Control::isPlaying(bool& playing) const {
    playing = true;
    bool found = false;
    for (const ControlEntry& entry : table_) {
        if (entry.ownSink == 0 || entry.kind != ControlEntry::kStatus) continue;
        found = true;
        if ((entry.flags & ControlEntry::kPlaying) == 0) playing = false;
    }
    return found;
}

bool Control::volume(int16_t& out) const {
    for (const ControlEntry& entry : table_) {
        if (entry.chainEnd != 0 && entry.kind == ControlEntry::kVolume) {
            out = static_cast<int16_t>(static_cast<uint16_t>(entry.value));
            return true;
        }
    }
    return false;
}

// One pass of the control table's time: a link that answers each set just
// in time holds the caller no longer than a read does. Each pass sets one
// entry at least, the first from the table's end (the chain's end).
bool Control::setVolume(int16_t v) {
    volumeValue_ = v;
    volumeEntries_ = volumeSet_ = 0;
    for (const ControlEntry& entry : table_)
        if (entry.kind == ControlEntry::kVolume) ++volumeEntries_;
    volumeNext_ = table_.size();
    volumePending_ = true;
    return setVolumeMore();
}

bool Control::setVolumeMore() {
    if (!volumePending_) return true;
    const PicoTime deadline = PicoTime::add(PicoTime::now(), connection_.times().controlPass);
    bool asked = false;
    for (; volumeNext_ > 0; --volumeNext_) {
        const size_t i = volumeNext_ - 1;
        if (i >= table_.size() || table_[i].kind != ControlEntry::kVolume) continue;
        if (asked && outOfTime(deadline, "volume set", volumeSet_)) return false;
        asked = true;
        if (!setValue(i, table_[i].chainEnd != 0 ? volumeValue_ : 0)) return false;
        ++volumeSet_;
    }
    volumePending_ = false;
    return true;
}

} // namespace QUORVEL
