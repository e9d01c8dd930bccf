#pragma once
// The device side of the message protocol: the responder of a network playback
// device. It answers discovery and the hosts' requests from its setup and from
// the registrations that the device's own programs keep up to date, keeps the
// hosts' clock offsets, and runs all of it on one loop thread of its own.
//
// Sockets: requests on [::]:19642 (member of ff02::1 on the chosen interfaces;
// every answer leaves through it), local registrations on [::]:19638 (from ::1
// only), and optionally local log datagrams on [::1]:19641.
//
// A device program derives from Target and overrides the five virtual
// operations, which run on the loop thread. Its destructor must call close()
// first: the loop thread may be inside one of those operations, and the
// derived part is gone by the time ~Target runs. ~Target closes as well, for
// programs that override nothing.

#include "quorvel/target/TargetSetup.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QUORVEL {

class Target {
  public:
    static constexpr uint32_t kReleaseNumber = 148;
    static constexpr uint16_t kRequestPort = 19642;
    static constexpr uint16_t kRegistrationPort = 19638;
    static constexpr uint16_t kLogPort = 19641;
    static constexpr uint16_t kSyslogPort = 514;
    static constexpr size_t kRequestPacketSize = 16080;
    // Peer-filled tables keep at most this many entries; the oldest makes room.
    static constexpr size_t kNameTableLimit = 256;
    static constexpr size_t kSyncTableLimit = 256;
    // Sending ports remembered per clock-sample host.
    static constexpr size_t kSyncPortLimit = 256;

    // Request and local message codes.
    enum Code : uint16_t {
        DISCOVER = 0,
        PORT_REQ = 2,
        PORT_ANS = 3,
        SINK_TEXT = 16,
        SYNCNAME_SET = 22,
        SLOT_QUERY = 26,
        TRANSFERDATA_SET = 28,
        TRANSFER_CHECK = 30,
        VERSION_TEXT = 32,
        INFO_TEXT = 34,
        COMMAND = 36,
        HOST_DEBUG_REQ = 40,
        NOP_BREAK = 42,
        INFO_SELECTOR = 44,
        SETTING_ITEM = 48,
        SETTING_VALUE = 50,
        STATUS_REQ = 56,
        STATUS_ANS = 57,
        ICON = 64,
        SYNCHRO = 70,
        TEXT_PAIR = 78,
        ECHO_TEST = 80,
        PORT_REGIST = 0x8002,
        STATUS_REGIST = 0x8003,
        IDENTITY_REQ = 0x8004,
        IDENTITY_ANS = 0x8005,
        ACCESS_ENTRY = 0x8006,
        SYNC_RECORDS = 0x800C,
    };

    // Loop result values.
    enum Result : uint32_t {
        Running = 0,
        Constructed = 1,
        EndedByFailure = 2,
        EndedByCommand = 3,
    };

    // Which socket a datagram came in on (and, for the send tap, left through).
    enum class Channel { Request, Registration, Log };

    // SYNCNAME_SET entries, keyed by the sender's address (port and scope 0).
    struct NameEntry {
        std::string name;
        uint64_t value = 0;
        uint64_t age = 0; // write order, for making room
    };
    struct SyncPort {
        uint16_t sequence = 0;
        PicoTime lastSeen;
    };
    // One host's clock offset estimate (keyed by its address and scope, port 0).
    struct SyncPeer {
        int64_t value = 0;
        int64_t best = 0;
        uint8_t restart = 0;
        uint32_t count = 0;
        std::map<uint16_t, SyncPort> ports;
        uint64_t age = 0; // last sample order, for making room
    };

    explicit Target(const TargetSetup& setup);
    virtual ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Opens the sockets, joins ff02::1 on the listed interfaces (none listed:
    // joins by itself on every link-local interface as they appear), starts the
    // loop thread. Called once per responder.
    bool open(const std::vector<VORPA::IPAddress>& interfaces, bool withLog);
    bool open(bool withLog);
    // The null address opens with every interface and always with the log socket.
    bool open(const VORPA::IPAddress& interfaceAddress, bool withLog);
    // 0: every interface; all ones: ::1 alone (with the loopback flag); other:
    // the local addresses of that interface index.
    bool open(uint32_t interfaceIndex, bool withLog);
    // Ends the loop and joins its thread (within one wait); the registration
    // socket stays open until destruction.
    void close();

    // 1 constructed, 0 running, 2 ended by failure or close, 3 ended by command.
    uint32_t result() const { return result_.load(std::memory_order_acquire); }
    // The value of the command that ended the loop; 0 otherwise.
    uint16_t command() const { return command_.load(std::memory_order_acquire); }
    // Some live registration carries the active flag.
    bool isActive() const { return active_.load(std::memory_order_acquire); }

    const TargetSetup& setup() const { return setup_; }

    // Device operations, called on the loop thread.
    // Stores data of a transfer; the base appends it to the transfer buffer.
    virtual void receiveData(VORPA::BufferCS_const data, uint64_t slotIndex, uint16_t indexInBlock,
                             uint16_t blockIndex);
    // Ends a transfer; the base compares the transfer CRC with the host's value.
    virtual bool finishTransfer(uint64_t slotIndex, uint16_t& checkValue, uint16_t& step);
    virtual bool getSetting(uint32_t itemIndex, std::string& text, uint16_t& value);
    virtual bool setSetting(uint32_t itemIndex, std::string& text, uint16_t& value, bool refresh);
    virtual bool applySettings(bool apply);

    // For tests and fuzzing, and only while no loop thread runs: datagrams go
    // through the intake on the calling thread, against loop state made on
    // first use and kept until open() or destruction.
    using SendTap =
        std::function<void(VORPA::BufferCS_const bytes, const VORPA::IPAddress& to, Channel from)>;
    // Answers and notifications go to the tap instead of the sockets.
    void setSendTap(SendTap tap) { sendTap_ = std::move(tap); }
    // One datagram received at time now; false when it ended the loop (by command).
    bool feed(Channel channel, VORPA::BufferCS_const datagram, const VORPA::IPAddress& sender, PicoTime now);
    // The expiry pass of a wake at time now.
    void expire(PicoTime now);
    // Table views (same restriction).
    const std::map<VORPA::IPAddress, NameEntry>& nameTable() const { return names_; }
    const std::map<VORPA::IPAddress, SyncPeer>& syncTable() const { return syncPeers_; }
    const std::vector<VORPA::IPAddress>& joinedInterfaces() const { return joined_; }

  protected:
    VORPA::ByteBuffer& transferBuffer() { return transfer_; }
    uint16_t transferCrc() const { return transferCrc_; }
    void setTransferCrc(uint16_t crc) { transferCrc_ = crc; }

  private:
    struct Loop;
    struct PortRegistration;
    struct StatusRegistration;

    void threadMain();
    uint32_t run();
    void startLoop();
    void endLoop();
    Loop& loopForFeed();
    void wakeExpiry(PicoTime now);
    void joinPass(bool readable, PicoTime now);
    bool joinOn(const VORPA::IPAddress& address);
    void closeServing();

    // Intake. Each returns false when the loop is to end by command.
    bool intakeRequest(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender, PicoTime now);
    void intakeRegistration(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                            PicoTime now);
    void intakeLog(const uint8_t* bytes, size_t length);

    // Requests of the responder itself.
    void onDiscover(const VORPA::IPAddress& sender);
    void onSinkText(const VORPA::IPAddress& sender);
    void onSyncName(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    bool onCommand(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onHostDebug(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onEcho(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onIdentity(const VORPA::IPAddress& sender);
    void onUnlisted(uint16_t code, const VORPA::IPAddress& sender);

    // Registrations and clock synchronisation.
    void enterStaticPorts();
    void onPortRegistration(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                            PicoTime now);
    void onStatusRegistration(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                              PicoTime now);
    void onAccessEntry(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender, PicoTime now);
    void onPortQuery(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onNopBreak(const VORPA::IPAddress& sender);
    void onStatusQuery(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onSynchro(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender, PicoTime now);
    void sendSyncTable(uint16_t notifyPort);

    // Content requests (slots, texts, setting items, icons, text pairs): true
    // when the code is one of them and was answered.
    bool onContent(uint16_t code, const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onSlotQuery(const uint8_t* bytes, const VORPA::IPAddress& sender);
    void onTransferData(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onTransferCheck(const uint8_t* bytes, const VORPA::IPAddress& sender);
    void onText(uint16_t code, const std::string& text, const VORPA::IPAddress& sender);
    void onInfoSelector(const uint8_t* bytes, const VORPA::IPAddress& sender);
    void onSettingItem(const uint8_t* bytes, const VORPA::IPAddress& sender);
    void onSettingValue(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender);
    void onIcon(const uint8_t* bytes, const VORPA::IPAddress& sender);
    void onTextPair(const uint8_t* bytes, const VORPA::IPAddress& sender);

    // Sending. place names the answering place in the "UDP send error " line.
    bool sendBytes(VORPA::BufferCS_const bytes, const VORPA::IPAddress& to, Channel from);
    void sendAnswer(int place, VORPA::BufferCS_const bytes, const VORPA::IPAddress& to);
    void sendBare(int place, uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                  uint16_t p3, const VORPA::IPAddress& to);
    void sendPayload(int place, uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                     uint16_t p3, const void* payload, size_t n, const VORPA::IPAddress& to);

    const TargetSetup setup_;
    VORPA::ByteBuffer transfer_;
    std::vector<VORPA::IPAddress> addresses_;
    std::thread thread_;
    VORPA::UDPV6 registrationSocket_;
    VORPA::UDPV6 requestSocket_;
    VORPA::UDPV6 logSocket_;
    std::atomic<uint32_t> result_{Constructed};
    std::atomic<uint16_t> command_{0};
    std::atomic<bool> active_{false};
    std::atomic<bool> stopping_{false};
    std::map<VORPA::IPAddress, NameEntry> names_;
    uint64_t nameAge_ = 0;
    uint16_t transferCrc_ = 0xFFFF;
    bool autoJoin_ = false;
    std::vector<VORPA::IPAddress> joined_;
    std::vector<VORPA::IPAddress> failed_;
    std::map<VORPA::IPAddress, SyncPeer> syncPeers_;
    uint64_t syncAge_ = 0;
    std::unique_ptr<Loop> loop_;
    SendTap sendTap_;
};

} // namespace QUORVEL
