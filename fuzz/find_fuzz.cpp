// The discovery and target client's handling of answers, on the real client
// over an in-process socket (ScriptSocket.h): the first bytes choose the
// operation and its parameters, the rest is the script of datagrams the
// client receives, one per receive, from the target or from other senders.
// Whatever the answers, every operation must end (the script bounds the
// receives) without touching memory it does not own.
#include "ScriptSocket.h"

#include "quorvel/find/Find.h"
#include "quorvel/find/TransferTimes.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogTarget.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace QUORVEL;

namespace {

// Four control bytes (op, a, b, c) come before the script.
constexpr size_t kPrefix = 4;

void check(bool condition) {
    if (!condition) std::abort();
}

// An empty image passes; any other must be usable and within the pixel limit.
void checkIcon(const IconImage& image) {
    if (image.isEmpty()) return;
    check(image.isUsable());
    check(image.pixels.size() <= Find::kIconPixelLimit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set once per process, not per input.
    static const bool once = [] {
        setLogLevel(7); // every log line is formatted too (no log target: nothing is sent)
        return true;
    }();
    (void)once;
    // Inputs too short for the prefix, or over 200000 bytes, are skipped.
    if (size < kPrefix || size > 200000) return 0;
    const uint8_t op = data[0], a = data[1], b = data[2], c = data[3];

    FindConfig config;
    config.clientName = "fuzz host";
    // Nothing here waits: the socket answers at once. Short windows keep the
    // few loops that do look at the clock short.
    config.times.answer = PicoTime::fromMilliseconds(1);
    config.times.mtuProbe = PicoTime::fromMilliseconds(1);
    config.times.discoveryWindow = PicoTime::fromMilliseconds(1);
    config.transfer.acknowledgement = PicoTime::fromMilliseconds(1);
    config.transfer.drain = PicoTime::fromMilliseconds(1);
    // The low five bits of c set the client's options, so one input covers both builds and both
    // protocol versions.
    config.nopBreak = (c & 1) != 0;
    config.loopback = (c & 2) != 0;
    // With bit 2 clear the own id is 42, the product id given to the target in cases 3 and 7.
    config.ownProductId = (c & 4) != 0 ? 0 : 42;
    config.allowedProductIds = {7};
    config.protocolVersion = (c & 8) != 0 ? 0 : 1;
    config.build = (c & 16) != 0 ? FindBuild::Configuration : FindBuild::Driver;

    fuzzing::ScriptSocket socket;
    socket.load(data + kPrefix, size - kPrefix);
    Find find(config, &socket);
    // ScriptSocket's openRaw and joinMulticast always return true, so opening must succeed.
    check(find.openAll());

    const VORPA::IPAddress target = fuzzing::ScriptSocket::target(Connection::kDiscoveryPort);
    const uint32_t flagsTable[4] = {Find::kDriverFlags, Find::kFlagKind2 | Find::kFlagPortInP1,
                                    Find::kFlagKind4 | Find::kFlagPortInP0,
                                    Find::kFlagKind1 | Find::kFlagPortInP1};
    // The two low bits of a pick one of the four flag sets.
    const uint32_t flags = flagsTable[a & 3];
    // a = 0x34 and b = 0x12 give number 0x1234.
    const uint16_t number = static_cast<uint16_t>(a | b << 8);

    // op % 20 maps op 20 back to case 0, so every byte value chooses an operation.
    switch (op % 20) {
    case 0:
        (void)find.ping(target);
        break;
    case 1: {
        DiscoveryMap found;
        // Sinks and status are only asked for after a discovery that succeeds.
        if (!find.find(found)) break;
        TargetMap sinks;
        (void)find.findSinks(found, sinks, flags);
        StatusMap status;
        (void)find.getStatus(found, status);
        for (const auto& [address, info] : status) {
            StatusLinkList chain;
            // The chain is built and dropped; only the call ending matters.
            Find::listStatus(address, address.hostPort(), info.kind == 1, status, chain);
        }
        break;
    }
    case 2: {
        uint64_t id = 0;
        std::string payload;
        (void)find.queryOne(target, id, payload);
        break;
    }
    case 3: {
        DiscoveryMap one;
        // A one-entry map stands in for a discovery, so findSinks runs even when the script has no
        // discovery answer.
        one[target].productId = 42;
        TargetMap sinks;
        (void)find.findSinks(one, sinks, flags);
        for (const auto& [sink, info] : sinks)
            check(info.sinkNumber != 0);
        break;
    }
    case 4: {
        VORPA::IPAddress sink;
        TargetInfo info;
        (void)find.findTarget(target, static_cast<uint16_t>(a), sink, info);
        break;
    }
    case 5: {
        uint16_t count = 0, second = 0;
        // The bitmap is passed only when b's bit 0 is set, so the null case is reached too.
        std::vector<uint8_t> bitmap(Find::kBitmapBytes);
        (void)find.queryPorts(target, count, second, (b & 1) != 0 ? bitmap.data() : nullptr, flags);
        break;
    }
    case 6: {
        VORPA::IPAddress sink;
        uint16_t version = 0;
        std::string text;
        std::array<uint16_t, 4> words{};
        (void)find.registerPort(target, number, sink, version, text, words, flags);
        break;
    }
    case 7: {
        DiscoveryMap one;
        one[target].productId = 42;
        StatusMap status;
        (void)find.getStatus(one, status);
        for (const auto& [address, info] : status) {
            StatusLinkList chain;
            // Each entry's peer port is used, and b's bit 0 chooses the boolean argument.
            Find::listStatus(target, info.peer.hostPort(), (b & 1) != 0, status, chain);
        }
        break;
    }
    case 8: {
        uint16_t count = 0;
        (void)find.getStatusCount(target, count);
        VORPA::IPAddress address;
        uint16_t version = 0, kind = 0;
        std::string text;
        StatusRecord record;
        (void)find.getStatusEntry(target, number, address, version, text, record, kind);
        break;
    }
    case 9: {
        uint32_t active = 0, mtu = 0;
        // A test that succeeds must report an active size no larger than the MTU.
        if (find.testMtu(target, active, mtu)) check(active <= mtu);
        break;
    }
    case 10: {
        std::string text;
        (void)find.getVersion(target, text);
        (void)find.getInfoText(target, text);
        VORPA::ByteBuffer bytes;
        (void)find.getInfoBytes(target, number, bytes);
        (void)find.getInfoString(target, number, text);
        break;
    }
    case 11: {
        std::vector<std::string> list;
        (void)find.getInfoList(target, number, list);
        break;
    }
    case 12:
        (void)find.command(target, (b & 1) != 0, number);
        break;
    case 13: {
        std::vector<TextPair> pairs;
        (void)find.readTextPairs(target, pairs);
        break;
    }
    case 14: {
        std::vector<SettingInfo> list;
        const uint16_t code = (b & 1) != 0 ? Find::kSinkSettings : Find::kTargetSettings;
        (void)find.readSettings(code, target, list, (b & 2) != 0);
        break;
    }
    case 15: {
        const uint16_t code = (b & 1) != 0 ? Find::kSinkSettings : Find::kTargetSettings;
        (void)find.writeSetting(code, target, static_cast<uint16_t>(a), (b & 2) != 0 ? "value" : "", b);
        (void)find.finishWrite(code, target, (b & 4) != 0);
        break;
    }
    case 16: {
        uint16_t step = b;
        // Repeats while the call succeeds and step stays nonzero.
        while (find.transferWrite(target, a, 0x1234, step) && step != 0) {
        }
        break;
    }
    case 17: {
        IconImage image;
        (void)find.fetchIcon(target, uint32_t{a} | uint32_t{b % 4u} << 16, image);
        checkIcon(image);
        break;
    }
    case 18: {
        IconImage image;
        (void)find.loadIcon(target, uint32_t{a % 10u} | uint32_t{b % 3u} << 16, image, 32);
        checkIcon(image);
        break;
    }
    case 19: {
        // A small image: its size and the burst limit from the parameters.
        std::vector<uint8_t> image(size_t{a} * 16 + 1);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 7);
        uint64_t bytes = 0;
        // Bit 0 of b chooses between slotSize and Transfer. b >> 4 gives a value of 0 to 15, and
        // (b >> 1) & 7 gives the burst limit of 0 to 7.
        if ((b & 1) != 0)
            (void)find.slotSize(target, b >> 4, bytes);
        else
            (void)find.Transfer(target, b >> 4, VORPA::BufferCS_const(image.data(), image.size()),
                                (b >> 1) & 7);
        break;
    }
    }
    return 0;
}
