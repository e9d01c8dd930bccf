// Discovery client: opening, discovery passes, the product filter and the
// name registration every discovery performs.
#include "quorvel/find/Find.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/AdapterInfo.h"
#include "vorpa/EthernetSocket.h"
#include "vorpa/LogLine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace QUORVEL {

namespace {

// The senders of a discovery in the order they are served: each sender's rank
// among the senders of its address and scope (its source ports in order),
// rank by rank, in address order within a rank, so that one address's many
// ports cannot come before any other address's first. At most perAddress
// senders of one address are taken.
std::vector<AnswerMap::const_iterator> senderOrder(const AnswerMap& answers, uint32_t perAddress) {
    // Senders are counted per address and scope: the 16 address bytes and the scope form the key,
    // and the port is left out, so every port of one host shares one counter.
    std::map<std::pair<std::array<uint8_t, 16>, uint32_t>, uint32_t> ports;
    std::vector<std::pair<uint32_t, AnswerMap::const_iterator>> ranked;
    for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), it->first.bytes(), 16);
        // The rank is the count before the increment. Example: three senders of one address in map
        // order get ranks 0, 1 and 2; with perAddress 2 the third is never ranked.
        const uint32_t rank = ports[{bytes, it->first.scope()}]++;
        if (rank < perAddress) ranked.emplace_back(rank, it);
    }
    // Sorting only by rank with a stable sort keeps the map's order within each rank. Example:
    // A:1, A:2 and B:1 get ranks 0, 1 and 0 and come out as A:1, B:1, A:2.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AnswerMap::const_iterator> order;
    order.reserve(ranked.size());
    for (const auto& entry : ranked)
        order.push_back(entry.second);
    return order;
}

} // namespace

// Times and build are read from the client's own copy of the configuration, never from the
// caller's record.
Find::Find(const FindConfig& config) : Connection(), config_(config) {
    setTimes(config_.times);
    setConfigurationBuild(config_.build == FindBuild::Configuration);
    // Many answers carry nothing that tells them from the answer to another
    // request (a registration names no port, an option text no item): every
    // exchange goes out from a port of its own, so an answer can reach only
    // the exchange that asked for it, and a late answer to an earlier try of
    // the same exchange is still taken. The target keeps nothing by the
    // client's port (sinks and names are the target's, the stream has its own
    // sockets), so both builds do it.
    setPortPerExchange(true);
    // A burst of discovery answers must find room: the system's default
    // buffer holds a few hundred small datagrams, and a crowd could fill it
    // before a target's answer comes.
    setReceiveBufferBytes(kDiscoveryReceiveBufferBytes);
}

// With the caller's socket neither a port per exchange nor the larger receive buffer is set here.
Find::Find(const FindConfig& config, VORPA::EthernetSocket* socket) : Connection(socket), config_(config) {
    setTimes(config_.times);
    setConfigurationBuild(config_.build == FindBuild::Configuration);
    // The caller's socket keeps its port: late answers are waited out instead.
    setSkipLateAnswers(true);
}

Find::~Find() {
    close();
}

// The release number follows the build alone and is logged by openInterfaces.
uint32_t Find::releaseNumber() const {
    return config_.build == FindBuild::Configuration ? kReleaseConfiguration : kReleaseDriver;
}

// The port is not compared, so a named target matches a sender that answered from any port of the
// same host and scope.
bool Find::sameHostAndScope(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
    return std::memcmp(a.bytes(), b.bytes(), 16) == 0 && a.scope() == b.scope();
}

// Every Find exchange waits the configured answer time, and its answer code is the request's code
// plus one.
bool Find::exchange(ConnectionBuffer& request, const VORPA::IPAddress& peer, uint16_t expected,
                    ConnectionBuffer& answer) {
    return sendAck(request, peer, expected, answer, times().answer);
}

bool Find::exchange4(const VORPA::IPAddress& peer, uint16_t command, uint16_t p0, uint16_t p1, uint16_t p2,
                     uint16_t p3, ConnectionBuffer& answer) {
    ConnectionBuffer request = ConnectionBuffer::request4(*socket(), peer, command, 0, p0, p1, p2, p3);
    return exchange(request, peer, static_cast<uint16_t>(command + 1), answer);
}

// ---- opening ----

bool Find::openInterfaces(const std::vector<VORPA::IPAddress>& addresses) {
    // An owned socket is closed before reopening; a socket handed in by the caller stays open.
    LogLine(6) << "Quorvel Find Library ReleaseNo : " << releaseNumber();
    if (ownsSocket()) Connection::close();
    // Given addresses are appended with an MTU of 1500, then every list entry whose scope is 0 is
    // dropped. An empty list leaves the interface list as it is here.
    if (!addresses.empty()) {
        std::vector<InterfaceEntry>& list = interfaces();
        for (const VORPA::IPAddress& address : addresses) {
            InterfaceEntry entry;
            entry.address = address;
            entry.mtu = 1500;
            list.push_back(entry);
        }
        std::erase_if(list, [](const InterfaceEntry& e) { return e.address.scope() == 0; });
    }
    return Connection::open(VORPA::IPAddress());
}

bool Find::openAll() {
    return openInterfaces({});
}

// Index 0 opens all interfaces. Otherwise addresses whose scope equals the index are taken, plus
// loopback addresses when loopback is on. If none match, false is returned and nothing is opened.
bool Find::open(uint16_t interfaceIndex) {
    if (interfaceIndex == 0) return openAll();
    VORPA::LocalAddressMap map;
    if (!socket()->localAddresses(map, config_.loopback != 0)) {
        LogLine(3) << "error getMyLocalAddresV6 Find::open";
        return false;
    }
    std::vector<VORPA::IPAddress> taken;
    for (const auto& [address, info] : map) {
        if (config_.loopback != 0 && address.isLoopback()) taken.push_back(address);
        if (address.scope() == interfaceIndex) taken.push_back(address);
    }
    if (taken.empty()) return false;
    return openInterfaces(taken);
}

bool Find::openAddress(const VORPA::IPAddress& address) {
    if (address.isNull()) return openAll();
    return openInterfaces({address});
}

// Each non-empty name must equal an adapter's friendly name exactly, and its first matching
// address is taken. One unmatched name fails the whole open. If every name is empty, taken stays
// empty and all interfaces are opened.
bool Find::openAdapters(const std::vector<std::string>& names) {
    VORPA::LocalAddressMap map;
    if (!socket()->localAddresses(map, config_.loopback != 0)) {
        LogLine(3) << "error getMyLocalAddresV6 Find::open";
        return false;
    }
    std::vector<VORPA::IPAddress> taken;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        bool found = false;
        for (const auto& [address, info] : map) {
            if (info.friendlyName == name) {
                taken.push_back(address);
                LogLine(6) << "much interface " << name << " " << address.toText()
                           << " ifno:" << address.scope();
                found = true;
                break;
            }
        }
        if (!found) {
            LogLine(3) << "not much interface " << name;
            return false;
        }
    }
    return openInterfaces(taken);
}

// ---- discovery ----

bool Find::ping(const VORPA::IPAddress& target) {
    // The result is true only when a DISCOVER answer came back with content.
    ConnectionBuffer answer(*socket());
    ConnectionBuffer request = ConnectionBuffer::request(*socket(), target, kDiscover);
    return exchange(request, target, kDiscover + 1, answer) && !answer.isEmpty();
}

// If setPayloadText refuses the client name, false is returned and nothing is sent.
bool Find::setSyncName(const VORPA::IPAddress& target) {
    ConnectionBuffer request(*socket(), target);
    request.setHeader64(kSyncNameSet, 1, config_.nameId);
    if (!request.setPayloadText(config_.clientName)) return false;
    request.finish();
    ConnectionBuffer answer(*socket());
    return exchange(request, target, kSyncNameSet + 1, answer);
}

// A product id of 0, or an own id of 0, passes unchecked. Example: own 5 with allowed {7} accepts
// 5, 7 and 0 and rejects 9.
uint64_t Find::filterProduct(uint64_t productId) const {
    if (config_.ownProductId != 0 && productId != 0) {
        bool accepted = productId == config_.ownProductId;
        for (uint64_t allowed : config_.allowedProductIds)
            accepted = accepted || productId == allowed;
        if (!accepted) {
            LogLine(6) << "Find Skip : " << productId;
            return kRejected;
        }
        LogLine(7) << "Terget Producst : " << productId;
        return productId;
    }
    LogLine(7) << "Find Target: " << productId;
    return productId;
}

// Only the configuration build gets a deadline. The driver build stores a zero time, which
// budgetSpent reads as no bound.
void Find::startBudget() {
    budgetEnd_ = config_.build == FindBuild::Configuration ? PicoTime::add(PicoTime::now(), times().findWhole)
                                                           : PicoTime();
}

// A running budget is kept. In the driver build the budget stays zero and this only rewrites it.
void Find::ensureBudget() {
    if (budgetEnd_.value() == 0) startBudget();
}

// The stop flag is checked first, so a stop also ends a driver build's serving.
bool Find::budgetSpent() const {
    if (serveStop_ != nullptr && serveStop_->load(std::memory_order_relaxed)) return true;
    return budgetEnd_.value() != 0 && PicoTime::compare(PicoTime::now(), budgetEnd_) > 0;
}

// All three discovery passes add into one answer map. A failed pass returns false with out already
// cleared.
bool Find::find(DiscoveryMap& out) {
    out.clear();
    cut_.answers = cut_.taken = cut_.visited = 0;
    AnswerMap answers;
    for (int pass = 0; pass < 3; ++pass) {
        ConnectionBuffer query = ConnectionBuffer::request(*socket(), VORPA::IPAddress(), kDiscover);
        if (!findMulti(query, answers, config_.loopback != 0)) return false;
    }
    // The budget starts after the passes, so discovery's own time is not counted against it.
    startBudget();
    std::vector<AnswerMap::const_iterator> senders = senderOrder(answers, kMaxAnswersPerAddress);
    // The per-address bound applies first, then the overall bound. Both show in cut_.taken against
    // cut_.answers.
    if (senders.size() > kMaxAnswers) senders.resize(kMaxAnswers);
    cut_.answers = static_cast<uint32_t>(answers.size());
    cut_.taken = static_cast<uint32_t>(senders.size());
    for (const AnswerMap::const_iterator& it : senders) {
        if (budgetSpent()) break;
        const VORPA::IPAddress& sender = it->first;
        // SYNCNAME_SET goes to each visited sender before the filter, including those it rejects.
        // A failed exchange returns false, and out keeps the entries already added.
        if (!setSyncName(sender)) return false;
        ++cut_.visited;
        // The discovery answer's 64-bit value is the product id the filter judges.
        const uint64_t id = filterProduct(it->second->value64());
        if (id == kRejected) continue;
        // Entries are keyed by the full sender address, port included.
        DiscoveryAnswer& entry = out[sender];
        entry.productId = id;
        entry.payload = it->second->payloadText();
    }
    if (cut_.answersCut())
        LogLine(4) << "Find cut : " << cut_.visited << " of " << cut_.answers << " answers"
                   << (cut_.answersLate() ? " (time)" : "");
    return true;
}

bool Find::findAll(FindAllResult& out, const FindAllRequest& request, const FoundTargetCallback& each) {
    out = FindAllResult();
    cut_ = FindCut();
    AnswerMap answers;
    for (int pass = 0; pass < 3; ++pass) {
        ConnectionBuffer query = ConnectionBuffer::request(*socket(), VORPA::IPAddress(), kDiscover);
        if (!findMulti(query, answers, config_.loopback != 0)) return false;
    }
    // The whole-serve deadline starts after discovery and is handed to serveTargets.
    const PicoTime end = PicoTime::add(PicoTime::now(), times().findAllWhole);
    cut_.answers = static_cast<uint32_t>(answers.size());

    // Every sender, and every named target that did not answer discovery.
    struct Candidate {
        VORPA::IPAddress address;
        const ConnectionBuffer* answer = nullptr; // null: a named target not heard
        bool named = false;
        uint32_t rank = 0; // among the senders of its address and scope
        uint64_t draw = 0;
        bool nameAnswered = false;
    };
    const auto isNamed = [&](const VORPA::IPAddress& a) {
        for (const VORPA::IPAddress& n : request.named)
            if (sameHostAndScope(n, a)) return true;
        return false;
    };
    std::random_device seed;
    // Two random_device words and the current time seed the draw, which only breaks ties between
    // candidates of equal named flag and rank.
    std::mt19937_64 random((uint64_t{seed()} << 32) ^ seed() ^ PicoTime::now().value());
    std::vector<Candidate> candidates;
    candidates.reserve(answers.size() + request.named.size());
    {
        std::map<std::pair<std::array<uint8_t, 16>, uint32_t>, uint32_t> ports;
        for (const auto& [sender, message] : answers) {
            Candidate c;
            c.address = sender;
            c.answer = message.get();
            std::array<uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), sender.bytes(), 16);
            // The discovery port's sender of an address first, then its others.
            c.rank = sender.hostPort() == kDiscoveryPort ? 0 : 1 + ports[{bytes, sender.scope()}]++;
            // Only the discovery port's sender of a named host counts as named, so its other ports
            // are served like any sender.
            c.named = isNamed(sender) && c.rank == 0;
            c.draw = random();
            candidates.push_back(c);
        }
    }
    // A named host with no rank-0 answer is added at the discovery port with a null answer, rank 0
    // and draw 0.
    for (const VORPA::IPAddress& n : request.named) {
        bool heard = false;
        for (const Candidate& c : candidates)
            heard = heard || (c.named && sameHostAndScope(c.address, n));
        if (heard) continue;
        Candidate c;
        c.address = n;
        c.address.setHostPort(kDiscoveryPort);
        c.named = true;
        candidates.push_back(c);
    }
    // Named targets, then the discovery port's senders, each address's first
    // before any second; a fresh draw decides within that.
    const auto before = [](const Candidate& x, const Candidate& y) {
        if (x.named != y.named) return x.named;
        if (x.rank != y.rank) return x.rank < y.rank;
        return x.draw < y.draw;
    };
    // The bound on named senders applies after sorting, so named targets and first ports survive
    // it first.
    std::sort(candidates.begin(), candidates.end(), before);
    if (candidates.size() > kMaxNamedSenders) candidates.resize(kMaxNamedSenders);

    // Every sender's name, side by side: who answers as a target does is
    // known before anyone is served.
    {
        std::vector<VORPA::IPAddress> addresses;
        addresses.reserve(candidates.size());
        for (const Candidate& c : candidates)
            addresses.push_back(c.address);
        std::vector<uint8_t> answered;
        // All names are sent together. answered holds one flag per address in the same order, and
        // a false return ends findAll with out still empty.
        if (!setSyncNames(addresses, answered, request.stop)) return false;
        for (size_t i = 0; i < candidates.size(); ++i)
            candidates[i].nameAnswered = answered[i] != 0;
    }
    // Candidates that answered as targets (rank 0) follow the named ones, then other answering
    // senders, then silent ones. The stable sort keeps the random order inside each group.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
        if (x.named != y.named) return x.named;
        const bool xTarget = x.nameAnswered && x.rank == 0, yTarget = y.nameAnswered && y.rank == 0;
        if (xTarget != yTarget) return xTarget;
        if (x.nameAnswered != y.nameAnswered) return x.nameAnswered;
        return false;
    });
    // cut_.taken counts what is left after the served bound.
    if (candidates.size() > kMaxServedSenders) candidates.resize(kMaxServedSenders);
    cut_.taken = static_cast<uint32_t>(candidates.size());

    struct Served {
        FoundTarget found;
        bool visited = false;
        bool accepted = false;
        FindCut cut;
    };
    // served, candidates and addresses share one index, which is how work and done find their
    // entries.
    std::vector<Served> served(candidates.size());
    std::vector<VORPA::IPAddress> addresses;
    addresses.reserve(candidates.size());
    for (const Candidate& c : candidates)
        addresses.push_back(c.address);

    // Work runs on the Find passed as own, so its socket, budget and findCut are used, not this
    // object's. found.cut starts true, so every early return leaves the target marked cut.
    const TargetWork work = [&](Find& own, const VORPA::IPAddress& target, size_t index) {
        Served& s = served[index];
        FoundTarget& f = s.found;
        f.address = target;
        f.cut = true;
        // A target reached after the budget is spent is neither visited nor accepted.
        if (own.budgetSpent()) return;
        s.visited = true;
        uint64_t productId = 0;
        std::string payload;
        if (const ConnectionBuffer* answer = candidates[index].answer) {
            productId = answer->value64();
            payload = answer->payloadText();
        } else {
            // A named target that discovery did not hear: asked directly.
            ConnectionBuffer reply(*own.socket());
            ConnectionBuffer discover = ConnectionBuffer::request(*own.socket(), target, kDiscover);
            if (!own.exchange(discover, target, kDiscover + 1, reply) || reply.isEmpty()) return;
            productId = reply.value64();
            payload = reply.payloadText();
            // The name is sent again only when the earlier name round got no answer from this
            // address.
            if (!candidates[index].nameAnswered && !own.setSyncName(target)) return;
        }
        const uint64_t id = own.filterProduct(productId);
        if (id == kRejected) return;
        s.accepted = true;
        f.answer.productId = id;
        f.answer.payload = payload;
        bool spent = false;
        if (request.sinks) {
            // A failed or timed-out sink read keeps own's cut counts and skips the status read.
            const bool ran = own.sinksOf(target, f.answer, f.sinks, request.flags, spent);
            if (!ran || spent) {
                s.cut = own.findCut();
                return;
            }
        }
        if (request.status) {
            const bool ran = own.statusOf(target, f.answer, f.status);
            s.cut = own.findCut();
            // A status read cut by time or count leaves found.cut true.
            if (!ran || own.findCut().statusCut()) return;
        }
        f.cut = false;
    };
    // Done runs in the order targets end, so a later target overwrites the same sink or status
    // key. Only accepted targets reach the callback.
    const auto done = [&](size_t index) {
        Served& s = served[index];
        if (s.visited) ++cut_.visited;
        cut_.statusAnnounced += s.cut.statusAnnounced;
        cut_.statusRead += s.cut.statusRead;
        cut_.statusLate = cut_.statusLate || s.cut.statusLate;
        if (!s.accepted) return;
        ++cut_.targets;
        if (!s.found.cut) ++cut_.targetsListed;
        out.targets[s.found.address] = s.found.answer;
        for (const auto& entry : s.found.sinks)
            out.sinks[entry.first] = entry.second;
        for (const auto& entry : s.found.status)
            out.status[entry.first] = entry.second;
        if (each) each(s.found);
    };
    // The result of serveTargets is not used: findAll returns true after discovery even when
    // targets were cut, and the cut counts tell how much.
    serveTargets(addresses, work, done, request.stop, end);

    if (cut_.answersCut())
        LogLine(4) << "Find cut : " << cut_.visited << " of " << cut_.answers << " answers";
    if (cut_.targetsCut())
        LogLine(4) << "Find sinks cut : " << cut_.targetsListed << " of " << cut_.targets << " targets";
    if (cut_.statusCut())
        LogLine(4) << "Find status cut : " << cut_.statusRead << " of " << cut_.statusAnnounced << " entries";
    return true;
}

// SYNCNAME_SET follows even an empty DISCOVER answer. An empty answer gives kRejected and leaves
// payload untouched.
bool Find::queryOne(const VORPA::IPAddress& target, uint64_t& productId, std::string& payload) {
    ConnectionBuffer answer(*socket());
    ConnectionBuffer request = ConnectionBuffer::request(*socket(), target, kDiscover);
    if (!exchange(request, target, kDiscover + 1, answer)) return false;
    if (!setSyncName(target)) return false;
    if (answer.isEmpty()) {
        productId = kRejected;
        return true;
    }
    productId = filterProduct(answer.value64());
    payload = answer.payloadText();
    return true;
}

} // namespace QUORVEL
