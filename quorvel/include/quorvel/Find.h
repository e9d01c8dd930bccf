#pragma once
// The host side of discovery and of the target-command protocol: a plain
// synchronous client over the UDP/IPv6 socket of its Connection. Every
// exchange is one request and at most one answer (three tries of the answer
// time-out); each operation returns when its answer arrived or its tries ran out.
//
// The usual order: construct; open (any form); find (or ping / queryOne for
// one known address); findSinks, findTarget, testMtu and the other target
// operations on the addresses found; destroy.
//
// One thread at a time may use one Find: every exchange reads its answer from
// the one shared socket.

#include "quorvel/Connection.h"
#include "quorvel/DiscoveryAnswer.h"
#include "quorvel/FindConfig.h"
#include "quorvel/StatusInfo.h"
#include "quorvel/StatusRecord.h"
#include "quorvel/TargetInfo.h"

#include "vorpa/IPAddress.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VORPA {
class EthernetSocket;
}

namespace QUORVEL {

class Find : public Connection {
  public:
    // Request codes (the answer is the code + 1 unless noted).
    static constexpr uint16_t kDiscover = 0;
    static constexpr uint16_t kPortRequest = 2;
    static constexpr uint16_t kSinkText = 16;
    static constexpr uint16_t kSyncNameSet = 22;
    // Exchanged with expected answer 5, so a target's 43 is never taken.
    static constexpr uint16_t kNopBreak = 42;
    static constexpr uint16_t kNopBreakExpected = 5;
    static constexpr uint16_t kStatus = 56;
    static constexpr uint16_t kSynchroChannel = 74;
    static constexpr uint16_t kEchoTest = 80;

    // Flags of the sink listing and registration (configuration program's form).
    static constexpr uint32_t kFlagKind1 = 1;
    static constexpr uint32_t kFlagKind2 = 2;
    static constexpr uint32_t kFlagKind4 = 4;
    static constexpr uint32_t kFlagPortInP0 = 8;
    static constexpr uint32_t kFlagPortInP1 = 16;
    // Kind 1, port number in p0: exactly the driver's traffic.
    static constexpr uint32_t kDriverFlags = kFlagKind1 | kFlagPortInP0;

    // What filterProduct returns for a rejected id.
    static constexpr uint64_t kRejected = ~uint64_t{0};
    static constexpr uint32_t kReleaseDriver = 148;
    static constexpr uint32_t kReleaseConfiguration = 149;
    // A port count from here on ignores the bitmap.
    static constexpr uint32_t kBitmapPorts = 4096;
    static constexpr size_t kBitmapBytes = 512;

    // Its own UDP/IPv6 socket (closed until opened).
    explicit Find(const FindConfig& config);
    // The caller's socket: never opened, bound or closed here.
    Find(const FindConfig& config, VORPA::EthernetSocket* socket);
    ~Find();

    const FindConfig& config() const { return config_; }
    // 148 in the driver's build, 149 in the configuration program's.
    uint32_t releaseNumber() const;

    // Opening. Every form ends in openInterfaces, which logs the release number,
    // closes an owned socket, records the chosen interfaces and binds to [::]:0.
    // 0: all interfaces; otherwise the local addresses with that scope (and ::1
    // with the loopback flag).
    bool open(uint16_t interfaceIndex);
    bool openAll();
    // The all-zero address opens on all interfaces, any other exactly that one.
    bool openAddress(const VORPA::IPAddress& address);
    // The local addresses of the adapters with these friendly names.
    bool openAdapters(const std::vector<std::string>& names);
    bool openInterfaces(const std::vector<VORPA::IPAddress>& addresses);
    using Connection::close;

    // Discovery.
    // DISCOVER to one address: true when it was answered with data.
    bool ping(const VORPA::IPAddress& target);
    // Three discovery passes over every link-local interface (and ::1 with the
    // loopback flag) and the extra addresses; SYNCNAME_SET to every answering
    // target; the product filter decides who enters the map.
    bool find(DiscoveryMap& out);
    // DISCOVER and SYNCNAME_SET to one address. Unanswered: id all ones, true.
    bool queryOne(const VORPA::IPAddress& target, uint64_t& productId, std::string& payload);
    // The id when accepted, kRejected when not.
    uint64_t filterProduct(uint64_t productId) const;
    // True unless the socket failed, also when the target never answered.
    bool setSyncName(const VORPA::IPAddress& target);
    static void clearTargets(DiscoveryMap& targets) { targets.clear(); }

    // Sinks and port registration.
    // For every discovered target: SYNCNAME_SET, the port query, the sink text
    // and a registration per existing port; one entry per usable sink.
    bool findSinks(const DiscoveryMap& targets, TargetMap& out, uint32_t flags = kDriverFlags);
    // find, then findSinks in the driver's form.
    bool discoverSinks(TargetMap& out);
    // Registers sink n of one configured target on the first local interface
    // that gives a sink (loopback targets only on loopback entries). Nothing
    // found: true with the all-zero sink address.
    bool findTarget(const VORPA::IPAddress& target, uint16_t sinkNumber, VORPA::IPAddress& sinkAddress,
                    TargetInfo& info);
    // The number of ports (second count always 0) and, when bitmap is given,
    // the 512-byte port bitmap (all ones unless the target sent one).
    bool queryPorts(const VORPA::IPAddress& target, uint16_t& count, uint16_t& secondCount, uint8_t* bitmap,
                    uint32_t flags = kDriverFlags);
    // Registers port n. A usable sink gives a non-zero sink address (the
    // target's address with the sink's UDP port).
    bool registerPort(const VORPA::IPAddress& target, uint16_t portNumber, VORPA::IPAddress& sinkAddress,
                      uint16_t& targetVersion, std::string& registrationText, std::array<uint16_t, 4>& channelWords,
                      uint32_t flags = kDriverFlags);

    // Status.
    bool getStatus(const DiscoveryMap& targets, StatusMap& out);
    bool getStatusCount(const VORPA::IPAddress& target, uint16_t& count);
    bool getStatusEntry(const VORPA::IPAddress& target, uint16_t statusNumber, VORPA::IPAddress& statusAddress,
                        uint16_t& targetVersion, std::string& statusText, StatusRecord& record, uint16_t& kind);
    // The chain of endpoints behind the sink (or control port, sink false) whose
    // loopback peer port is port, read outward from the sink.
    static void listStatus(const VORPA::IPAddress& target, uint16_t port, bool sink, const StatusMap& status,
                           StatusLinkList& out);
    // An entry with the same address and scope but another port exists.
    template <typename T>
    static bool hasOtherPort(const std::map<VORPA::IPAddress, T>& map, const VORPA::IPAddress& address) {
        for (const auto& entry : map)
            if (sameHostAndScope(entry.first, address) && entry.first.port() != address.port()) return true;
        return false;
    }
    static StatusLinkList::const_iterator findLink(const StatusLinkList& list, const VORPA::IPAddress& address);

    // MTU test. active = the largest probe the target confirmed (at most the
    // interface's MTU); interfaceMtu = the MTU of the local interface with the
    // target's scope (0 when there is none, which returns false).
    bool testMtu(const VORPA::IPAddress& target, uint32_t& active, uint32_t& interfaceMtu);
    bool testMtu(const VORPA::IPAddress& target, uint32_t& active);

    // The sink text with its first "[myaddress]" replaced by "[" + the target's
    // IPv6 text (no scope) + "]".
    static std::string replaceMyAddress(const std::string& text, const VORPA::IPAddress& target);

  private:
    static bool sameHostAndScope(const VORPA::IPAddress& a, const VORPA::IPAddress& b);
    // One exchange: false on a socket error; answer non-empty when it has data.
    bool exchange(ConnectionBuffer& request, const VORPA::IPAddress& peer, uint16_t expected,
                  ConnectionBuffer& answer);
    bool exchange4(const VORPA::IPAddress& peer, uint16_t command, uint16_t p0, uint16_t p1, uint16_t p2,
                   uint16_t p3, ConnectionBuffer& answer);
    // NOP_BREAK when configured; false only on a socket error.
    bool nopBreak(const VORPA::IPAddress& target);
    bool versionTooNew(uint16_t targetVersion) const;
    void readStatusAnswer(const ConnectionBuffer& answer, const VORPA::IPAddress& target,
                          VORPA::IPAddress& statusAddress, uint16_t& targetVersion, std::string& statusText,
                          StatusRecord& record, uint16_t& kind);

    FindConfig config_;
};

} // namespace QUORVEL
