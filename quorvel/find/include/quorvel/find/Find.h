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

#include "quorvel/find/DiscoveryAnswer.h"
#include "quorvel/find/FindConfig.h"
#include "quorvel/find/FindCut.h"
#include "quorvel/find/FoundTarget.h"
#include "quorvel/find/SettingInfo.h"
#include "quorvel/find/StatusInfo.h"
#include "quorvel/find/TargetInfo.h"
#include "quorvel/message/Connection.h"
#include "quorvel/message/IconImage.h"
#include "quorvel/message/StatusRecord.h"
#include "quorvel/message/TextPair.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Target commands, setting items, icons and the slotted transfer.
    static constexpr uint16_t kTransferSlot = 26;
    static constexpr uint16_t kTransferData = 28;
    static constexpr uint16_t kTransferCheck = 30;
    static constexpr uint16_t kVersionText = 32;
    static constexpr uint16_t kInfoText = 34;
    static constexpr uint16_t kCommand = 36;
    static constexpr uint16_t kInfoSelector = 44;
    static constexpr uint16_t kTargetSettings = 48;
    static constexpr uint16_t kSinkSettings = 52;
    static constexpr uint16_t kIcon = 64;
    static constexpr uint16_t kTextPairs = 78;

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
    // The receive buffer asked for on the client's sockets: room for well over
    // a thousand discovery answers at once.
    static constexpr int kDiscoveryReceiveBufferBytes = 4 << 20;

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
    //
    // A link sets no pace: at most kMaxAnswersPerAddress senders (source
    // ports) of one address and scope and kMaxAnswers in all are visited,
    // each address's first sender before any address's second. In the
    // configuration program's build the passes start a time budget
    // (startBudget) that the visits, and findSinks and getStatus after them,
    // spend: what is left when it ends is cut. findCut() says what was cut.
    bool find(DiscoveryMap& out);
    static constexpr uint32_t kMaxAnswersPerAddress = 4;
    static constexpr uint32_t kMaxAnswers = 64;
    // Starts a new time budget: in the configuration program's build the
    // discovery exchanges from now on end by now + times().findWhole;
    // the driver's build has no time budget. find starts one after its passes.
    void startBudget();
    // The running budget has ended (never in the driver's build, except in
    // findAll's pool), or the pool's stop was given.
    bool budgetSpent() const;
    // What the bounds left out in the last find, findSinks and getStatus.
    const FindCut& findCut() const { return cut_; }
    // Discovery that no peer can crowd: the three discovery passes, then
    // every answering sender is asked its name (SYNCNAME_SET) side by side
    // with all the others, from one port of the client's own, each with its
    // tries; then the senders are served side by side (a small fixed pool of
    // workers, each with a Find of its own on sockets of its own): the
    // product filter, and for an accepted target its sinks (request.sinks,
    // with request.flags) and its status entries (request.status).
    //
    // No peer chooses who comes first or who is cut: the targets the request
    // names come first, then the senders that answer as a target does (from
    // the discovery port, and their name request), then those that answer
    // from the discovery port, then the rest; each address's first sender
    // before any address's second; and within that in an order drawn afresh
    // for every call, never by address or arrival. Each target's reads are
    // bounded on their own: every exchange by its tries and answer time, at
    // most kMaxPortsPerTarget ports tried and kMaxStatusEntries entries read,
    // and all of one target's exchanges by times().findTarget. The
    // whole call after the passes ends by times().findAllWhole,
    // whatever the crowd: senders not yet served then are cut (findCut() and
    // a "Find cut" log line say so), as are those beyond kMaxServedSenders
    // (and beyond kMaxNamedSenders for the name requests) in that order.
    // each (may be null) gets every accepted target as its reads end, on this
    // thread; out gets them all. False only when the discovery queries failed
    // on the socket.
    bool findAll(FindAllResult& out, const FindAllRequest& request = FindAllRequest(),
                 const FoundTargetCallback& each = FoundTargetCallback());
    static constexpr uint32_t kMaxServedSenders = 512;
    static constexpr uint32_t kMaxNamedSenders = 4096;
    static constexpr uint32_t kMaxPortsPerTarget = 256;
    static constexpr uint32_t kServeWorkers = 32;
    // The pool findAll uses, for any per-target work: runs work once for
    // every address, side by side on at most kServeWorkers threads, each call
    // with a Find of its own (this one's configuration, its own socket bound
    // to [::]:0) whose running budget is times().findTarget and which
    // also ends at a stop (null: none) or at end (0: none), after which no
    // further work starts. Addresses are served in the order given. done (may
    // be null) is called on this thread with the index of each address whose
    // work has ended or was left out, in the order they end. work runs on the
    // pool's threads: it may touch only what belongs to its index.
    using TargetWork = std::function<void(Find& own, const VORPA::IPAddress& target, size_t index)>;
    void serveTargets(const std::vector<VORPA::IPAddress>& targets, const TargetWork& work,
                      const std::function<void(size_t index)>& done = std::function<void(size_t)>(),
                      const std::atomic<bool>* stop = nullptr, PicoTime end = PicoTime());
    // SYNCNAME_SET to every address side by side from one port of this Find's
    // own: each with its tries, a try's answer (or echo) taken from its
    // sender only. answered[i] says whether address i answered. A stop (null:
    // none) ends it between two requests or answers. False on a socket error.
    bool setSyncNames(const std::vector<VORPA::IPAddress>& targets, std::vector<uint8_t>& answered,
                      const std::atomic<bool>* stop = nullptr);
    // DISCOVER and SYNCNAME_SET to one address. Unanswered: id all ones, true.
    bool queryOne(const VORPA::IPAddress& target, uint64_t& productId, std::string& payload);
    // The id when accepted, kRejected when not.
    uint64_t filterProduct(uint64_t productId) const;
    // True unless the socket failed, also when the target never answered.
    bool setSyncName(const VORPA::IPAddress& target);
    static void clearTargets(DiscoveryMap& targets) { targets.clear(); }

    // Sinks and port registration.
    // For every discovered target: SYNCNAME_SET, the port query, the sink text
    // and a registration per existing port; one entry per usable sink. Runs
    // within the running budget (one is started when none runs): the targets
    // and ports left when it ends are not asked (true, findCut() says so).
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
                      uint16_t& targetVersion, std::string& registrationText,
                      std::array<uint16_t, 4>& channelWords, uint32_t flags = kDriverFlags);

    // Status. getStatus reads at most kMaxStatusEntries entries of one target,
    // within the running budget (one is started when none runs).
    static constexpr uint32_t kMaxStatusEntries = 256;
    bool getStatus(const DiscoveryMap& targets, StatusMap& out);
    bool getStatusCount(const VORPA::IPAddress& target, uint16_t& count);
    bool getStatusEntry(const VORPA::IPAddress& target, uint16_t statusNumber,
                        VORPA::IPAddress& statusAddress, uint16_t& targetVersion, std::string& statusText,
                        StatusRecord& record, uint16_t& kind);
    // Status entry n of one discovered target into the map, as getStatus reads
    // each (an entry without a status address adds nothing); false on a socket error.
    bool readStatusEntry(const VORPA::IPAddress& target, const DiscoveryAnswer& discovered,
                         uint16_t statusNumber, StatusMap& out);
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
    static StatusLinkList::const_iterator findLink(const StatusLinkList& list,
                                                   const VORPA::IPAddress& address);

    // MTU test. active = the largest probe the target confirmed (at most the
    // interface's MTU); interfaceMtu = the MTU of the local interface with the
    // target's scope (0 when there is none, which returns false).
    bool testMtu(const VORPA::IPAddress& target, uint32_t& active, uint32_t& interfaceMtu);
    bool testMtu(const VORPA::IPAddress& target, uint32_t& active);

    // Texts and commands. Outputs are cleared first.
    bool getVersion(const VORPA::IPAddress& target, std::string& text);
    bool getInfoText(const VORPA::IPAddress& target, std::string& text);
    // Part 0 of an information selector.
    bool getInfoBytes(const VORPA::IPAddress& target, uint16_t selector, VORPA::ByteBuffer& out);
    bool getInfoString(const VORPA::IPAddress& target, uint16_t selector, std::string& text);
    // Every part of an information selector, as many as the first answer
    // names; a rejected part ends the list, an unanswered one fails it.
    bool getInfoList(const VORPA::IPAddress& target, uint16_t selector, std::vector<std::string>& list);
    // Sends value (or 0 when enable is false); true when the target echoes it.
    bool command(const VORPA::IPAddress& target, bool enable, uint16_t value);
    bool readTextPairs(const VORPA::IPAddress& target, std::vector<TextPair>& list);

    // Setting items: code 48 (kTargetSettings) for the target's own items at the
    // target address, 52 (kSinkSettings) for a sink's items at the sink address.
    // One read takes at most kMaxSettingItems items, kMaxSettingOptions option
    // texts of one item and kMaxSettingOptionsPerRead option texts in all, far
    // above what a device offers: a target that announces more is read up to
    // the bounds (the read still succeeds) and a log line says where it was cut,
    // so a read never takes more exchanges than a large device's would.
    // With a deadline (non-zero) the read also stops once it has passed, at
    // the next item or option text: the items read so far are listed, the
    // last one with the options read so far (true, settingReadCut()).
    static constexpr uint32_t kMaxSettingItems = 256;
    static constexpr uint32_t kMaxSettingOptions = 256;
    static constexpr uint32_t kMaxSettingOptionsPerRead = 2048;
    bool readSettings(uint16_t code, const VORPA::IPAddress& address, std::vector<SettingInfo>& list,
                      bool withValues, PicoTime deadline = PicoTime());
    // The last read of setting items was cut at one of the bounds or its deadline.
    bool settingReadCut() const { return settingReadCut_; }
    // Checked between two exchanges of a read of setting items (null: none): a
    // stop ends the read there as its deadline would.
    void setSettingStop(const std::atomic<bool>* stop) { settingStop_ = stop; }
    bool writeSetting(uint16_t code, const VORPA::IPAddress& address, uint16_t item, const std::string& text,
                      uint16_t number);
    // Apply (true) or discard (false) the values written.
    bool finishWrite(uint16_t code, const VORPA::IPAddress& address, bool apply);
    bool getTargetSettings(const VORPA::IPAddress& target, std::vector<SettingInfo>& list, bool withValues,
                           PicoTime deadline = PicoTime()) {
        return readSettings(kTargetSettings, target, list, withValues, deadline);
    }
    bool getSinkSettings(const VORPA::IPAddress& sink, std::vector<SettingInfo>& list, bool withValues,
                         PicoTime deadline = PicoTime()) {
        return readSettings(kSinkSettings, sink, list, withValues, deadline);
    }
    bool setTargetSetting(const VORPA::IPAddress& target, uint16_t item, const std::string& text) {
        return writeSetting(kTargetSettings, target, item, text, 0);
    }
    bool setSinkSetting(const VORPA::IPAddress& sink, uint16_t item, const std::string& text) {
        return writeSetting(kSinkSettings, sink, item, text, 0);
    }
    bool setTargetSettingValue(const VORPA::IPAddress& target, uint16_t item, uint16_t number) {
        return writeSetting(kTargetSettings, target, item, std::string(), number);
    }
    bool setSinkSettingValue(const VORPA::IPAddress& sink, uint16_t item, uint16_t number) {
        return writeSetting(kSinkSettings, sink, item, std::string(), number);
    }
    bool setTargetSettingBoth(const VORPA::IPAddress& target, uint16_t item, const std::string& text,
                              uint16_t number) {
        return writeSetting(kTargetSettings, target, item, text, number);
    }
    bool setSinkSettingBoth(const VORPA::IPAddress& sink, uint16_t item, const std::string& text,
                            uint16_t number) {
        return writeSetting(kSinkSettings, sink, item, text, number);
    }
    bool applyTargetSettings(const VORPA::IPAddress& target, bool apply) {
        return finishWrite(kTargetSettings, target, apply);
    }
    bool applySinkSettings(const VORPA::IPAddress& sink, bool apply) {
        return finishWrite(kSinkSettings, sink, apply);
    }
    bool writeSettingText(uint16_t code, const VORPA::IPAddress& address, uint16_t item,
                          const std::string& text) {
        return writeSetting(code, address, item, text, 0);
    }
    bool writeSettingValue(uint16_t code, const VORPA::IPAddress& address, uint16_t item, uint16_t number) {
        return writeSetting(code, address, item, std::string(), number);
    }
    // One write step of a transferred image: step in = the step to run, out =
    // the next one (0 when the device has finished); unchanged on false.
    bool transferWrite(const VORPA::IPAddress& target, uint32_t slot, uint16_t crc, uint16_t& step);

    // Icons. selector = icon number (1-8) in the low 16 bits, family (0-2) in
    // the high 16 bits. A missing icon (the target rejects it) is an empty
    // image with true; a size query left unanswered is false.
    //
    // A target sets no pace: one fetchIcon or loadIcon call takes at most
    // times().iconFetch in all, and one image at most the round trips
    // it needs in pieces of kIconLeastPieceBytes (plus one per row). A target
    // that sends smaller pieces or answers more slowly gets no icon (false, an
    // empty image, iconDrop() says why) and a log line says so. A stop flag
    // set from another thread ends the fetch between two exchanges.
    bool fetchIcon(const VORPA::IPAddress& target, uint32_t selector, IconImage& image);
    // Tries the asked icon's alternatives; for an even icon whose width is not
    // the preferred one and below 1.5 times it, looks along the odd row instead.
    bool loadIcon(const VORPA::IPAddress& target, uint32_t selector, IconImage& image,
                  uint16_t preferredWidth);
    static constexpr uint32_t kIconLeastPieceBytes = 256;
    // Why the last fetchIcon or loadIcon gave no icon although the target had one.
    enum class IconDrop { None, SmallPieces, TooSlow, Stopped };
    IconDrop iconDrop() const { return iconDrop_; }
    // Checked between two exchanges of an icon fetch (null: none).
    void setIconStop(const std::atomic<bool>* stop) { iconStop_ = stop; }
    // The alternatives tried for icon 1-8, in order (row 0 for any other number).
    static const std::array<uint8_t, 4>& iconAlternatives(uint16_t icon);
    // Rows asked per chunk request for a row of rowBytes bytes (0: piece by piece).
    static uint32_t iconRowsPerRequest(uint32_t rowBytes);
    // The largest width x height taken from a target; a larger geometry is no image.
    static constexpr uint64_t kIconPixelLimit = uint64_t{4096} * 4096;

    // Slotted transfer: moves data into slot (0-based) in bursts of at most
    // limit bytes (0: the target's limit) and has the target verify it by its
    // CRC-16. progress (block index, blocks per slot) is called as each block starts.
    using TransferProgress = std::function<void(uint16_t blockIndex, uint16_t blocks)>;
    bool Transfer(const VORPA::IPAddress& target, int slot, VORPA::BufferCS_const data, size_t limit,
                  const TransferProgress& progress);
    bool Transfer(const VORPA::IPAddress& target, int slot, VORPA::BufferCS_const data, size_t limit);
    // Checked between the packets and within every wait of a transfer (null:
    // none): a stop set from another thread ends the transfer there with
    // false ("Transfer stopped"), at most a short slice of waiting later.
    void setTransferStop(const std::atomic<bool>* stop) { transferStop_ = stop; }
    // The bytes a slot (0-based) holds, from the target's slot count and
    // geometry answers (computed in 64 bits); false when it has no such slot.
    bool slotSize(const VORPA::IPAddress& target, int slot, uint64_t& bytes);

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
    // One part of an information answer (44 -> 45): false also when a positive
    // answer names another selector.
    bool infoPart(const VORPA::IPAddress& target, uint16_t selector, uint16_t part, ConnectionBuffer& answer);
    // NOP_BREAK when configured; false only on a socket error.
    bool nopBreak(const VORPA::IPAddress& target);
    bool versionTooNew(uint16_t targetVersion) const;
    // fetchIcon with the end of the whole fetch given.
    bool fetchIconUntil(const VORPA::IPAddress& target, uint32_t selector, IconImage& image,
                        PicoTime deadline);
    // The icon fetch must end here: stopped, or past the deadline.
    bool iconFetchEnds(PicoTime deadline, uint32_t selector, const IconImage& image, uint64_t done);
    void readStatusAnswer(const ConnectionBuffer& answer, const VORPA::IPAddress& target,
                          VORPA::IPAddress& statusAddress, uint16_t& targetVersion, std::string& statusText,
                          StatusRecord& record, uint16_t& kind);

    // Starts a budget when none runs.
    void ensureBudget();
    // One target's sinks after its SYNCNAME_SET (spent: the budget or the port
    // bound ended the listing), and its status entries: findSinks' and
    // getStatus' work for one target, also findAll's.
    bool sinksOf(const VORPA::IPAddress& target, const DiscoveryAnswer& discovered, TargetMap& out,
                 uint32_t flags, bool& spent);
    bool statusOf(const VORPA::IPAddress& target, const DiscoveryAnswer& discovered, StatusMap& out);

    FindConfig config_;
    FindCut cut_;
    // End of the running time budget; 0: none runs.
    PicoTime budgetEnd_;
    IconDrop iconDrop_ = IconDrop::None;
    bool settingReadCut_ = false;
    const std::atomic<bool>* iconStop_ = nullptr;
    const std::atomic<bool>* settingStop_ = nullptr;
    const std::atomic<bool>* transferStop_ = nullptr;
    // A Find of findAll's pool: the ports one target's listing tries, and the
    // stop that ends its budget as its time would.
    uint32_t portLimit_ = ~uint32_t{0};
    const std::atomic<bool>* serveStop_ = nullptr;
};

} // namespace QUORVEL
