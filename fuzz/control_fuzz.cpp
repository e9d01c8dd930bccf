// The control-table client's handling of what a link answers, on the real
// client over the in-process socket (ScriptSocket.h): the first bytes choose
// the chain of links (how many, which are the sink's own and which end a
// chain) and the calls after the table's read; the rest is the script of
// datagrams the links answer with. Whatever they answer, every call ends, the
// table keeps its bounds and no request carries an id with the set bit unless
// it is a set.
#include "ScriptSocket.h"

#include "quorvel/find/Control.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogTarget.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace QUORVEL;

namespace {

constexpr size_t kPrefix = 4;

void check(bool condition) {
    if (!condition) std::abort();
}

// The client owns its connection; the harness hands it the scripted socket
// instead. An explicit instantiation may name a private member, so this reads
// the member without changing the class.
Connection& connectionOf(Control& control);
template <Connection Control::*Member> struct ConnectionAccess {
    friend Connection& connectionOf(Control& control) { return control.*Member; }
};
template struct ConnectionAccess<&Control::connection_>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        setLogLevel(7); // every log line is formatted too (no log target: nothing is sent)
        return true;
    }();
    (void)once;
    if (size < kPrefix || size > 100000) return 0;
    const uint8_t shape = data[0], own = data[1], ends = data[2], calls = data[3];

    // One to eight links, each at its own port of the target.
    StatusLinkList links(1 + (shape & 7));
    for (size_t i = 0; i < links.size(); ++i) {
        StatusLink& link = links[i];
        link.statusAddress = fuzzing::ScriptSocket::target(static_cast<uint16_t>(30000 + i));
        link.peer = link.statusAddress;
        link.statusNumber = static_cast<uint16_t>(i);
        link.kind = (own >> i) & 1;
        link.lastInChain = (ends >> i) & 1;
    }

    fuzzing::ScriptSocket socket;
    socket.load(data + kPrefix, size - kPrefix);
    // The socket answers at once; short windows keep the passes' clock checks short.
    Control control("fuzz control", 42, {.answer = PicoTime::fromMilliseconds(1)});
    connectionOf(control).attach(&socket);
    check(control.open());

    (void)control.readTable(links);
    const auto& table = control.table();
    // Past the bounds only the first status and volume entry of a link that needs them.
    check(table.size() <= Control::kMaxTableEntries + 2 * links.size());
    check(control.tableCut() == (control.announcedEntries() > table.size()));
    for (const ControlEntry& entry : table) {
        check(entry.id >= 1 && entry.id <= Control::kMaxEntries);
        check(entry.value <= Control::kValueMask);
    }
    if ((calls & 1) != 0) (void)control.refresh();
    if ((calls & 2) != 0 && !table.empty()) (void)control.setValue(calls % table.size(), -1 - calls);
    if ((calls & 4) != 0) {
        (void)control.setVolume(static_cast<int16_t>(-(calls << 4)));
        check(control.volumeEntriesSet() <= control.volumeEntries());
    }
    if ((calls & 8) != 0) (void)control.refresh();
    bool playing = false;
    (void)control.isPlaying(playing);
    int16_t volume = 0;
    (void)control.volume(volume);
    (void)Control::formatWord(control.statusValue());
    return 0;
}
