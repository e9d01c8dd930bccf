#pragma once
// The control-table client: reads the small table of controls that each link
// of a target's output chain exposes (status entries with the stream format
// and whether it plays, volume entries), keeps their values and sets the
// volume. Every request is one acknowledged exchange (three tries of the
// answer time-out) with the link's own address.
//
//     QUORVEL::Control control("ASIO Control", ~uint64_t{0});
//     control.open();
//     control.readTable(links);      // the chain behind one sink (Find::listStatus)
//     control.refresh();             // on every tick
//     control.setVolume(-350);       // -3.5 dB at the chain's end, 0 dB elsewhere
//
// What a link answers is outside input: an entry count from 0x8000 on is
// refused (such ids carry the set bit, so reading them would write the table),
// and every value answer must name the id that was asked for.
//
// A link sets no pace either: a table holds at most kMaxLinkEntries entries of
// one link and kMaxTableEntries in all, far above what a device's chain offers
// (a link that announces more is read up to the bound, and a log line and
// tableCut() say so). One pass of a read, a refresh or a volume set stops after
// the controlPass of its times (or when the stop flag is set); the next call
// (readMore, refresh, setVolumeMore) goes on where it stopped, so a slow chain
// is read and set whole over several passes. The links that the status text
// and the volume come from (the sink's own links, the ends of the chains) are
// read first, and each keeps its first status or volume entry even past the
// bounds.
//
// Used on one thread only; each exchange blocks for at most three answer time-outs.

#include "quorvel/find/ControlEntry.h"
#include "quorvel/find/StatusInfo.h"
#include "quorvel/message/Connection.h"

#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

class Control {
  public:
    static constexpr uint32_t kReleaseNumber = 149;
    // Request codes; the answer is the code + 1.
    static constexpr uint16_t kClientRequest = 58;
    static constexpr uint16_t kEntryRequest = 60;
    static constexpr uint16_t kValueRequest = 62;
    // Bit of the id word that turns a value request into a set.
    static constexpr uint16_t kSetBit = 0x8000;
    // The most entries a link may have: ids above this carry the set bit.
    static constexpr uint32_t kMaxEntries = 0x7FFF;
    // The most entries read from one link, and in all.
    static constexpr uint32_t kMaxLinkEntries = 1024;
    static constexpr uint32_t kMaxTableEntries = 4096;
    // The value field: 48 bits.
    static constexpr uint64_t kValueMask = (uint64_t{1} << 48) - 1;

    // The connection is created, not opened, and answers within the times
    // given; the table is empty.
    Control(std::string clientName, uint64_t clientId, const ProtocolTimes& times);
    ~Control();
    // Other times for the exchanges from now on (between calls, on the one thread).
    void setTimes(const ProtocolTimes& times) { connection_.setTimes(times); }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Logs the release line and opens the connection's socket.
    bool open();
    // Rebuilds the table from the links of one sink (kept in list order): runs
    // the read's first pass, then refreshes what it read. True once every link
    // was read and refreshed. Entries read before a failure stay in the table.
    bool readTable(const StatusLinkList& links);
    // The next pass of a read that a pass's time, the stop flag or an
    // unanswered request cut; then a refresh. True once whole and refreshed.
    bool readMore();
    // Every link of the last readTable was read (up to the bounds).
    bool tableRead() const { return readState_ == ReadState::Whole; }
    // A link's answer ended the last readTable for good (an entry count from 0x8000 on).
    bool tableRefused() const { return readState_ == ReadState::Refused; }
    // Reads value and flags of every entry in table order; stops with false at
    // the first failed or mismatched answer (later entries keep their values).
    // A refresh that runs out of time returns false too; the next one begins
    // at the entry it did not reach.
    bool refresh();
    // Sets one entry (index = position in the table) to a signed 48-bit value.
    bool setValue(size_t index, int64_t value);

    // The format word of the first own status entry; 0 when there is none.
    uint64_t statusValue() const;
    // playing: no own status entry lacks the playing flag. Result: one exists.
    bool isPlaying(bool& playing) const;
    // The first chain-end volume entry's value; false when there is none.
    bool volume(int16_t& out) const;
    // The value of that entry (and of every own status entry) has been read:
    // until then what volume() (isPlaying(), statusValue()) gives is not the
    // device's.
    bool volumeKnown() const;
    bool statusKnown() const;
    // The entries whose value has been read.
    size_t knownEntries() const;
    // From the last entry to the first: v at the chain's end, 0 dB at every other
    // volume entry. One pass; true once every volume entry is set. A pass cut
    // by its time, the stop flag or a failed set leaves the set pending.
    bool setVolume(int16_t v);
    // The next pass of a pending volume set, from the entry it did not set.
    bool setVolumeMore();
    bool volumePending() const { return volumePending_; }
    // The volume entries the running (or last) volume set has set, of those
    // the table holds.
    uint64_t volumeEntriesSet() const { return volumeSet_; }
    uint64_t volumeEntries() const { return volumeEntries_; }
    // The last request was answered with data (false: unanswered, or answered
    // without data).
    bool answered() const { return answered_; }
    // Checked between two exchanges (null: none): a stop ends a pass there as its time would.
    void setStop(const std::atomic<bool>* stop) { stop_ = stop; }

    const std::vector<ControlEntry>& table() const { return table_; }
    // The last readTable left out entries its links announced; how many they announced.
    bool tableCut() const { return announced_ > table_.size(); }
    uint64_t announcedEntries() const { return announced_; }
    const std::string& clientName() const { return clientName_; }
    uint64_t clientId() const { return clientId_; }

    // A status entry's 48-bit value as a stream format word: bits 0-15 stay,
    // bits 16-47 move to 32-63.
    static uint64_t formatWord(uint64_t value48);

  private:
    enum class ReadState { Idle, Reading, Whole, Refused };
    // false on a socket error; answer non-empty only for a positive answer.
    bool exchange(ConnectionBuffer& request, const VORPA::IPAddress& peer, uint16_t expected,
                  ConnectionBuffer& answer);
    bool request4(const VORPA::IPAddress& peer, uint16_t code, uint16_t p0, ConnectionBuffer& answer);
    // Past the deadline of one pass, or stopped: logs where it stopped.
    bool outOfTime(PicoTime deadline, const char* what, size_t entries) const;
    // Stores value and flags of an answer 63 that names the entry's id.
    static bool takeValue(const ConnectionBuffer& answer, ControlEntry& entry);
    // One pass of the running read; false when it ended before the last link.
    bool readPass();
    // Puts an entry read from link (its index in the list) into the table in list order.
    void addEntry(size_t link, const ControlEntry& entry);

    Connection connection_;
    std::string clientName_;
    uint64_t clientId_;
    std::vector<ControlEntry> table_;
    // The link (index in links_) of each table entry.
    std::vector<size_t> entryLink_;
    // Entries the links of the last readTable announced (up to where it came).
    uint64_t announced_ = 0;
    // Where the next refresh begins (not 0 after one that ran out of time).
    size_t next_ = 0;

    // The running read: the links, their reading order, the link it is at
    // (its place in order_) and, within it, the next entry (0: the client
    // request and the count are still to come) and what it still looks for.
    ReadState readState_ = ReadState::Idle;
    StatusLinkList links_;
    std::vector<size_t> order_;
    size_t at_ = 0;
    uint32_t entry_ = 0;
    uint32_t count_ = 0;
    uint32_t taken_ = 0;
    uint32_t kept_ = 0;
    bool wantStatus_ = false;
    bool wantVolume_ = false;

    // The running volume set: its value and the entry below which it goes on.
    bool volumePending_ = false;
    int16_t volumeValue_ = 0;
    size_t volumeNext_ = 0;
    uint64_t volumeSet_ = 0;
    uint64_t volumeEntries_ = 0;
    bool answered_ = true;
    const std::atomic<bool>* stop_ = nullptr;
};

} // namespace QUORVEL
