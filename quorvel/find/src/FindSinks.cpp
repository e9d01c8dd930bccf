// Discovery client: port query and registration, sink listing, the lookup of
// one configured target, and the status entries with their chains.
//
// Every loop over a count the target chooses (ports, status entries) counts
// with 32 bits, so a count of 65,535 ends.
#include "quorvel/find/Find.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogLine.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

// Kind of a registration by the flags: 1, 2 or 4; 0 without a kind bit.
uint16_t flagsKind(uint32_t flags) {
    // The kind bits are tested in order, so flags carrying several kinds yield the first one set:
    // kind 1 and kind 4 together give 1.
    if ((flags & Find::kFlagKind1) != 0) return 1;
    if ((flags & Find::kFlagKind2) != 0) return 2;
    if ((flags & Find::kFlagKind4) != 0) return 4;
    return 0;
}

// Only the 16 address bytes are compared; port and scope are ignored, so listStatus checks the
// port on its own.
bool sameBytes(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
    return std::memcmp(a.bytes(), b.bytes(), 16) == 0;
}

// Bits are read low bit first within each byte: n = 10 reads bit 2 of byte 1. sinksOf consults it
// only while the port count is below kBitmapPorts.
bool bitSet(const uint8_t* bitmap, uint32_t n) {
    return (bitmap[n >> 3] >> (n & 7) & 1) != 0;
}

} // namespace

// A zero nopBreak setting skips the exchange and succeeds. Otherwise a failed exchange makes every
// caller fail before sending its own request.
bool Find::nopBreak(const VORPA::IPAddress& target) {
    if (config_.nopBreak == 0) return true;
    ConnectionBuffer request = ConnectionBuffer::request64(*socket(), target, kNopBreak, 0, 0);
    ConnectionBuffer answer(*socket());
    return exchange(request, target, kNopBreakExpected, answer);
}

// A zero configured version turns the check off. Example: ours 3 and the target's 5 logs and
// returns true. Callers then leave the sink or status address null, so the entry is passed over.
bool Find::versionTooNew(uint16_t targetVersion) const {
    if (config_.protocolVersion == 0) return false;
    const uint16_t ours = static_cast<uint16_t>(config_.protocolVersion);
    if (ours >= targetVersion) return false;
    LogLine(6) << "Quorvel Find protocol version not much : " << ours << "<" << targetVersion;
    return true;
}

// Only the first "[myaddress]" is replaced, by the target's text in brackets; any later ones stay
// as they are.
std::string Find::replaceMyAddress(const std::string& text, const VORPA::IPAddress& target) {
    static constexpr char kPlaceholder[] = "[myaddress]";
    static constexpr size_t kLength = sizeof(kPlaceholder) - 1;
    std::string result = text;
    const size_t at = result.find(kPlaceholder);
    if (at != std::string::npos) result.replace(at, kLength, "[" + target.toText() + "]");
    return result;
}

bool Find::queryPorts(const VORPA::IPAddress& target, uint16_t& count, uint16_t& secondCount, uint8_t* bitmap,
                      uint32_t flags) {
    // Outputs are reset first, so every early return leaves a count of zero. Pass a null bitmap to
    // skip the port bitmap.
    count = 0;
    secondCount = 0;
    // All ones means every port counts as present when the target sends no bitmap, or when the
    // kind check returns early.
    if (bitmap != nullptr) std::memset(bitmap, 0xFF, kBitmapBytes);
    if (!nopBreak(target)) return false;
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kPortRequest, 0, 0, 0, 1, answer)) return false;
    // No answer is not an error: the result is true with zero ports. False is kept for a failed
    // exchange.
    if (answer.isEmpty()) return true;
    // A non-zero p2 means the target sorts ports by kind. The second request names the kind this
    // client registers in p2.
    if (answer.param(2) != 0) {
        // The target has kinds: ask again for the kind this client registers.
        if (!exchange4(target, kPortRequest, 0, 0, flagsKind(flags), 1, answer)) return false;
        if (answer.isEmpty()) return true;
    }
    const uint16_t kind = answer.param(2);
    // Kind 1 is also taken from a target that reports no kinds (0). Kinds 2 and 4 need their own
    // bit. Flags without a kind bit give no ports.
    if ((flags & kFlagKind1) != 0) {
        if (kind != 0 && (kind & 1) == 0) return true; // no ports of kind 1
    } else if ((flags & kFlagKind2) != 0) {
        if ((kind & 2) == 0) return true;
    } else if ((flags & kFlagKind4) != 0) {
        if ((kind & 4) == 0) return true;
    } else {
        return true;
    }
    // The count is only taken when the port number travels in p0.
    if ((flags & kFlagPortInP0) == 0) return true;
    count = answer.param(0);
    // The bitmap is used only when the payload is exactly twice its size, and then only its first
    // half is copied.
    if (bitmap != nullptr && answer.payloadSize() == 2 * kBitmapBytes)
        std::memcpy(bitmap, answer.payload(), kBitmapBytes);
    return true;
}

bool Find::registerPort(const VORPA::IPAddress& target, uint16_t portNumber, VORPA::IPAddress& sinkAddress,
                        uint16_t& targetVersion, std::string& registrationText,
                        std::array<uint16_t, 4>& channelWords, uint32_t flags) {
    // A null sinkAddress tells callers that no sink was made. targetVersion and registrationText
    // are only written once an answer carries them.
    sinkAddress = VORPA::IPAddress();
    channelWords = {};
    const uint16_t kind = flagsKind(flags);
    // Registration needs both a kind and the parameter that carries the port number (p0 or p1).
    if (kind == 0 || (flags & (kFlagPortInP0 | kFlagPortInP1)) == 0) return false;
    if (!nopBreak(target)) return false;
    const bool inP0 = (flags & kFlagPortInP0) != 0;
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kPortRequest, inP0 ? portNumber : 0, inP0 ? 0 : portNumber, kind, 1, answer))
        return false;
    // The answer's p2 is the sink's port; zero means the target made no sink.
    if (answer.isEmpty() || answer.param(2) == 0) return true;
    targetVersion = answer.param(3);
    registrationText = answer.payloadText();
    if (versionTooNew(targetVersion)) return true;
    VORPA::IPAddress sink = target;
    sink.setHostPort(answer.param(2));
    sinkAddress = sink;
    // Kind 4 registrations skip the synchro channel query, so channelWords stay zero.
    if (kind == 4) return true;
    ConnectionBuffer channel(*socket());
    // The channel query goes to the new sink address, not to the target's discovery address.
    if (!exchange4(sinkAddress, kSynchroChannel, 0, 0, 0, 0, channel)) return false;
    if (!channel.isEmpty())
        for (unsigned i = 0; i < 4; ++i)
            channelWords[i] = channel.param(i);
    return true;
}

bool Find::sinksOf(const VORPA::IPAddress& target, const DiscoveryAnswer& discovered, TargetMap& out,
                   uint32_t flags, bool& spent) {
    std::vector<uint8_t> bitmap(kBitmapBytes);
    uint16_t count = 0, second = 0;
    // spent is set at each check. Running out of budget returns true, so findSinks stops listing
    // instead of failing.
    if ((spent = budgetSpent())) return true;
    if (!queryPorts(target, count, second, bitmap.data(), flags)) return false;
    std::string sinkText;
    ConnectionBuffer answer(*socket());
    if ((spent = budgetSpent())) return true;
    if (!exchange4(target, kSinkText, 0, 0, 0, 0, answer)) return false;
    if (!answer.isEmpty()) sinkText = replaceMyAddress(answer.payloadText(), target);

    std::vector<VORPA::IPAddress> made;
    uint32_t tried = 0;
    for (uint32_t n = 1; n <= count; ++n) {
        // Once the count reaches kBitmapPorts the bitmap is not consulted, and every number from 1
        // up is tried.
        if (count < kBitmapPorts && !bitSet(bitmap.data(), n)) continue;
        // Because of the ||, tried only advances while budget remains. Reaching portLimit_ also
        // sets spent, so findSinks stops after this target. With a limit of 4, the fifth candidate
        // ends the loop.
        if ((spent = budgetSpent() || tried++ >= portLimit_)) break;
        VORPA::IPAddress sink;
        uint16_t version = 0;
        std::string registration;
        std::array<uint16_t, 4> channels{};
        if (!registerPort(target, static_cast<uint16_t>(n), sink, version, registration, channels, flags))
            return false;
        if (sink.isNull()) continue;
        // A sink address already in the map is overwritten with a fresh entry.
        TargetInfo& info = out[sink];
        info = TargetInfo();
        info.productId = discovered.productId;
        info.sinkNumber = static_cast<uint16_t>(n);
        info.targetVersion = version;
        info.targetName = discovered.payload;
        info.sinkText = sinkText;
        info.targetAddress = target;
        info.registrationText = registration;
        info.channelWords = channels;
        if (std::find(made.begin(), made.end(), sink) == made.end()) made.push_back(sink);
        // made holds only this target's sinks. Once it has two distinct ones, all of them are
        // flagged as one of several.
        if (made.size() > 1)
            for (const VORPA::IPAddress& key : made)
                out[key].severalSinks = 1;
        LogLine(7) << "Quorvel Find Sink Out: " << discovered.payload << " " << n << " " << version << " ["
                   << target.scope() << "]";
    }
    return true;
}

bool Find::findSinks(const DiscoveryMap& targets, TargetMap& out, uint32_t flags) {
    out.clear();
    ensureBudget();
    // These counters let targetsCut tell whether the budget ended the listing before every target
    // was visited.
    cut_.targets = static_cast<uint32_t>(targets.size());
    cut_.targetsListed = 0;
    bool spent = false;
    for (const auto& [target, discovered] : targets) {
        if ((spent = budgetSpent())) break;
        // A failed name or sink exchange returns false at once, leaving out with the targets
        // listed so far.
        if (!setSyncName(target)) return false;
        if (!sinksOf(target, discovered, out, flags, spent)) return false;
        // The break comes before the increment, so a target cut short by the budget is not counted
        // as listed.
        if (spent) break;
        ++cut_.targetsListed;
    }
    if (cut_.targetsCut())
        LogLine(4) << "Find sinks stopped after " << times().findWhole.toMilliseconds()
                   << " ms : " << cut_.targetsListed << " of " << cut_.targets << " targets";
    return true;
}

bool Find::discoverSinks(TargetMap& out) {
    DiscoveryMap discovered;
    if (!find(discovered)) return false;
    return findSinks(discovered, out, kDriverFlags);
}

bool Find::findTarget(const VORPA::IPAddress& target, uint16_t sinkNumber, VORPA::IPAddress& sinkAddress,
                      TargetInfo& info) {
    VORPA::IPAddress copy = target;
    copy.setHostPort(kDiscoveryPort);
    sinkAddress = VORPA::IPAddress();
    std::vector<InterfaceEntry> list;
    // Interfaces of the other loopback kind are skipped below. The first interface whose scope
    // yields a sink wins, and the function returns. With none, it still returns true with a null
    // sinkAddress.
    getLocalAddresses(list, config_.loopback != 0, false);
    for (const InterfaceEntry& entry : list) {
        if (entry.address.isLoopback() != target.isLoopback()) continue;
        copy.setScope(entry.address.scope());
        uint16_t version = 0;
        std::string registration;
        std::array<uint16_t, 4> channels{};
        if (!registerPort(copy, sinkNumber, sinkAddress, version, registration, channels)) return false;
        if (sinkAddress.isNull()) continue;
        info.sinkNumber = sinkNumber;
        info.reserved = 0;
        info.targetVersion = version;
        info.targetAddress = copy;
        info.channelWords = channels;
        ConnectionBuffer answer(*socket());
        // The target's name comes from a discovery request on the same scoped address. The answer
        // buffer is then reused for the sink text.
        ConnectionBuffer discover = ConnectionBuffer::request(*socket(), copy, kDiscover);
        if (!exchange(discover, copy, kDiscover + 1, answer)) return false;
        if (!answer.isEmpty()) info.targetName = answer.payloadText();
        if (!exchange4(copy, kSinkText, 0, 0, 0, 0, answer)) return false;
        if (!answer.isEmpty()) info.sinkText = replaceMyAddress(answer.payloadText(), copy);
        return true;
    }
    return true;
}

// ---- status ----

void Find::readStatusAnswer(const ConnectionBuffer& answer, const VORPA::IPAddress& target,
                            VORPA::IPAddress& statusAddress, uint16_t& targetVersion, std::string& statusText,
                            StatusRecord& record, uint16_t& kind) {
    // Version, record and text are filled even when the version is refused. Only address and kind
    // wait for acceptance, so a null address marks an entry to skip.
    targetVersion = answer.param(3);
    answer.statusPayload(record, statusText);
    if (versionTooNew(targetVersion)) return;
    statusAddress = target;
    statusAddress.setHostPort(answer.param(2));
    kind = answer.param(1);
}

bool Find::getStatusCount(const VORPA::IPAddress& target, uint16_t& count) {
    count = 0;
    if (!nopBreak(target)) return false;
    ConnectionBuffer answer(*socket());
    // Status number 0 asks for the count, carried back in p0.
    if (!exchange4(target, kStatus, 0, 0, 0, 1, answer)) return false;
    if (!answer.isEmpty()) count = answer.param(0);
    return true;
}

bool Find::getStatusEntry(const VORPA::IPAddress& target, uint16_t statusNumber,
                          VORPA::IPAddress& statusAddress, uint16_t& targetVersion, std::string& statusText,
                          StatusRecord& record, uint16_t& kind) {
    // Everything is reset so a silent target leaves a null statusAddress.
    statusAddress = VORPA::IPAddress();
    targetVersion = 0;
    statusText.clear();
    record = StatusRecord();
    kind = 0;
    if (!nopBreak(target)) return false;
    ConnectionBuffer answer(*socket());
    if (!exchange4(target, kStatus, statusNumber, 0, 0, 1, answer)) return false;
    if (!answer.isEmpty())
        readStatusAnswer(answer, target, statusAddress, targetVersion, statusText, record, kind);
    return true;
}

bool Find::readStatusEntry(const VORPA::IPAddress& target, const DiscoveryAnswer& discovered,
                           uint16_t statusNumber, StatusMap& out) {
    VORPA::IPAddress statusAddress;
    uint16_t version = 0, kind = 0;
    std::string text;
    StatusRecord record;
    if (!getStatusEntry(target, statusNumber, statusAddress, version, text, record, kind)) return false;
    if (statusAddress.isNull()) return true;
    StatusInfo& info = out[statusAddress];
    info.productId = discovered.productId;
    info.statusNumber = statusNumber;
    info.targetVersion = version;
    info.targetName = discovered.payload;
    info.kind = kind;
    // The record's first 16 bytes hold the peer address and bytes 16 and 17 its port, copied in
    // host byte order; the scope is set to 0.
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.words);
    uint16_t port = 0;
    std::memcpy(&port, bytes + 16, 2);
    info.peer = VORPA::IPAddress::fromBytes(bytes, port, 0);
    info.statusText = text;
    if (config_.build != FindBuild::Configuration)
        LogLine(7) << "Quorvel Find Status: " << text << " " << statusNumber << " " << version << " ["
                   << info.peer.scope() << "]" << kind;
    return true;
}

bool Find::statusOf(const VORPA::IPAddress& target, const DiscoveryAnswer& discovered, StatusMap& out) {
    uint16_t count = 0;
    // statusLate is stored at every check, so getStatus can tell a stop for time from a cap on
    // entries.
    if ((cut_.statusLate = budgetSpent())) return true;
    if (!getStatusCount(target, count)) return false;
    // The announced count is summed before the cap, so statusCut can see entries that were never
    // read.
    cut_.statusAnnounced += count;
    // At most kMaxStatusEntries entries are read per target, and the count of 32 bits lets 65,535
    // end.
    const uint32_t taken = std::min<uint32_t>(count, kMaxStatusEntries);
    for (uint32_t n = 1; n <= taken; ++n) {
        if ((cut_.statusLate = budgetSpent())) break;
        if (!readStatusEntry(target, discovered, static_cast<uint16_t>(n), out)) return false;
        ++cut_.statusRead;
    }
    return true;
}

bool Find::getStatus(const DiscoveryMap& targets, StatusMap& out) {
    out.clear();
    ensureBudget();
    cut_.statusAnnounced = cut_.statusRead = 0;
    cut_.statusLate = false;
    for (const auto& [target, discovered] : targets) {
        if ((cut_.statusLate = budgetSpent())) break;
        if (!setSyncName(target)) return false;
        if (!statusOf(target, discovered, out)) return false;
        if (cut_.statusLate) break;
    }
    if (cut_.statusCut())
        LogLine(4) << "Find status " << (cut_.statusLate ? "stopped for time" : "cut") << " : "
                   << cut_.statusRead << " of " << cut_.statusAnnounced << " entries";
    return true;
}

void Find::listStatus(const VORPA::IPAddress& target, uint16_t port, bool sink, const StatusMap& status,
                      StatusLinkList& out) {
    // The first pass takes direct links. These are kind 1 entries for a sink or kind 2 otherwise,
    // whose peer is loopback on the given port and whose address shares host and scope with the
    // target.
    out.clear();
    const uint16_t wanted = sink ? 1 : 2;
    for (const auto& [address, info] : status) {
        if (info.kind != wanted || !info.peer.isLoopback() || info.peer.hostPort() != port) continue;
        if (!sameHostAndScope(address, target)) continue;
        StatusLink link;
        static_cast<StatusInfo&>(link) = info;
        link.statusAddress = address;
        out.push_back(link);
    }
    // Each pass adds kind 0 entries whose peer bytes and port name an entry already listed. Each
    // one goes right after that entry. Passes repeat until none adds anything, so chains grow one
    // link per pass.
    for (bool added = true; added;) {
        added = false;
        for (const auto& [address, info] : status) {
            if (info.kind != 0 || info.peer.isLoopback()) continue;
            if (!target.isLoopback() && !address.isLoopback() && address.scope() != target.scope()) continue;
            // An address is added at most once, which bounds the passes and ends the loop.
            if (findLink(out, address) != out.end()) continue;
            for (size_t i = 0; i < out.size(); ++i) {
                if (!sameBytes(out[i].statusAddress, info.peer) ||
                    out[i].statusNumber != info.peer.hostPort())
                    continue;
                StatusLink link;
                static_cast<StatusInfo&>(link) = info;
                link.statusAddress = address;
                // The entry before the one inserted is no longer the last of its chain.
                out[i].lastInChain = 0;
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(i + 1), link);
                ++i; // past the element just inserted
                added = true;
            }
        }
    }
}

// This is a linear search comparing full addresses, port and scope included.
StatusLinkList::const_iterator Find::findLink(const StatusLinkList& list, const VORPA::IPAddress& address) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->statusAddress == address) return it;
    return list.end();
}

} // namespace QUORVEL
