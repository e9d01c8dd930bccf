// init: finding the target, the MTU test, the session and its handshake, and
// the sample width and channel count reported to the host.

#include "driver/AsioQuorvel.h"

#include "quorvel/find/Find.h"
#include "quorvel/find/FindConfig.h"
#include "quorvel/sync/StreamFormat.h"
#include "vorpa/Err.h"
#include "vorpa/LogLine.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t kListEnd = ~0ull;
constexpr uint32_t kDefaultMtu = 1500;

struct FormatChoice {
    uint32_t format;
    uint32_t hostBytes;
};

// The widths tried for a requested width, in order; ended by {0, 0}.
const FormatChoice* formatOrder(uint32_t width, bool convert) {
    static const FormatChoice w64[] = {{0x4000, 8}, {0x800, 4}, {0x2000, 4}, {0x400, 3}, {0x200, 2}, {0, 0}};
    static const FormatChoice w32Convert[] = {{0x800, 4}, {0x1000, 4}, {0x400, 4}, {0x200, 4}, {0, 0}};
    static const FormatChoice w32[] = {{0x800, 4}, {0x2000, 4}, {0x4000, 8}, {0x400, 3}, {0x200, 2}, {0, 0}};
    static const FormatChoice w24[] = {{0x400, 3}, {0x800, 4}, {0x2000, 4}, {0x4000, 8}, {0x200, 2}, {0, 0}};
    static const FormatChoice w16[] = {{0x200, 2}, {0x400, 3}, {0x800, 4}, {0x2000, 4}, {0x4000, 8}, {0, 0}};
    static const FormatChoice below16[] = {{0x400, 3}, {0x800, 4}, {0x2000, 4}, {0x4000, 8}, {0, 0}};
    if (width >= 64) return w64;
    if (width >= 32) return convert ? w32Convert : w32;
    if (width >= 24) return w24;
    if (width >= 16) return w16;
    return below16;
}

} // namespace

ASIOBool AsioQuorvel::initFailed(const char* logText, const char* errorText) {
    LogLine(3) << logText;
    setErrorText(errorText);
    return ASIOFalse;
}

bool AsioQuorvel::chooseSampleFormat(uint64_t pcmMask) {
    const DriverSettings& s = settings_;
    for (const FormatChoice* f = formatOrder(s.pcmRequest, s.pcmConvert32); f->format != 0; ++f) {
        if ((pcmMask & f->format) == 0) continue;
        sinkSampleFormat_ = f->format;
        hostBytesPerSample_ = f->hostBytes;
        return true;
    }
    return false;
}

ASIOBool AsioQuorvel::init(void* sysHandle) {
    sysHandle_ = sysHandle;
    if (initialised_) return ASIOTrue;
    const DriverSettings& s = settings_;

    LogLine(6) << "init ProductID=" << productTag_;
    // A zero tag is a build error.
    if (productTag_ == 0) throw VORPA::Err("asio_quorvel", 242, 0);
    QUORVEL::FindConfig config;
    config.times = times_.protocol;
    const uint64_t first = productIds_ != nullptr ? productIds_[0] : 0;
    config.ownProductId = first == 0 ? 0 : productTag_;
    config.protocolVersion = 1;
    config.clientName = kDisplayName;
    config.nopBreak = s.nopBreak ? 1 : 0;
    config.loopback = s.interLoopback ? 1 : 0;
    if (first != 0 && first != kListEnd) {
        for (const uint64_t* id = productIds_; *id != kListEnd; ++id) {
            LogLine(6) << "init FindID=" << *id;
            config.allowedProductIds.push_back(*id);
        }
    }
    config.nameId = productTag_;

    // The discovery client lives for this call only.
    QUORVEL::Find find(config);
    find.extraAddresses() = s.findIP;
    if (!find.open(s.interfaceIndex)) return initFailed("Quorvel Find open err", "Quorvel Find open err!");

    VORPA::IPAddress sink;
    QUORVEL::TargetInfo info;
    if (!s.targetAddress.isNull()) {
        if (!find.findTarget(s.targetAddress, s.targetPO, sink, info))
            return initFailed("Quorvel get Target err", "Quorvel get Target err!");
        if (sink.isNull()) return initFailed("Quorvel can not find", "Quorvel can not ReFind");
        LogLine(6) << "Quorvel get Target OK";
    } else {
        // Every answering target is served side by side, each on its own
        // bound, so silent or slow peers cannot crowd out one that answers.
        QUORVEL::FindAllResult all;
        if (!find.findAll(all)) return initFailed("Quorvel Find err", "Quorvel Find err!");
        // The first sink in address order that is not on this host's loopback;
        // no later one is looked at. Loopback sinks are listed only when the
        // settings asked discovery to look there: then the first of them is
        // taken when no other target offers a sink.
        const QUORVEL::TargetMap& sinks = all.sinks;
        auto chosen = std::find_if(sinks.begin(), sinks.end(),
                                   [](const auto& entry) { return !entry.first.isLoopback(); });
        if (chosen == sinks.end() && s.interLoopback) chosen = sinks.begin();
        if (chosen == sinks.end()) return initFailed("Quorvel can not Find", "Quorvel can not Find");
        sink = chosen->first;
        info = chosen->second;
        LogLine(6) << "Quorvel Find OK";
    }

    uint32_t mtu = kDefaultMtu;
    if ((s.thredMode & DriverSettings::kThredSkipMtuTest) != 0) {
        LogLine(6) << "Skip MTU TEST=" << kDefaultMtu;
    } else {
        uint32_t active = 0;
        if (find.testMtu(sink, active) && active != 0)
            mtu = active;
        else
            LogLine(3) << "Fault measurement MTU";
    }
    find.close();

    const auto core = [](int32_t v) { return v == DriverSettings::kUnset ? ~0u : static_cast<uint32_t>(v); };
    if (session_.open(
            s.thredMode, s.infoCycle, static_cast<uint16_t>(sink.scope()), kDisplayName, productTag_,
            core(s.cpuSend), core(s.cpuOtherFirst),
            s.cpuOtherCount == DriverSettings::kUnset ? 0u : static_cast<uint32_t>(s.cpuOtherCount)) == 0)
        return initFailed("Quorvel Sync open err", "Quorvel Sync open err!");

    PicoTime latency = s.latencyBuffer;
    if (session_.connect(sink, latency, s.nopBreak, mtu) == 0)
        return initFailed("Quorvel get info err", "Quorvel get info err!");

    const uint64_t pcm = session_.pcmMask();
    LogLine(6) << "Quorvel connect Sink " << pcm << " " << session_.dsdLsbMask() << " "
               << session_.dsdMsbMask();

    if (!chooseSampleFormat(pcm)) {
        LogLine(3) << (s.pcmConvert32 ? "format miss err pcm32Fix" : "format miss err ") << s.pcmRequest;
        setErrorText("format miss err!");
        return ASIOFalse;
    }

    // The last channel bit present wins.
    static const uint32_t kChannelsByBit[5] = {1, 2, 4, 6, 8};
    channelCount_ = 0;
    for (unsigned bit = 0; bit < 5; ++bit)
        if ((pcm & (1ull << bit)) != 0) channelCount_ = kChannelsByBit[bit];

    targetInfo_ = info;
    sinkAddress_ = sink;
    session_.name = info.targetName;
    if (!info.registrationText.empty()) session_.name += "(" + info.registrationText + ")";
    initialised_ = true;
    dsdMode_ = false;
    LogLine(6) << "init compleat mode:" << sinkSampleFormat_ << " wid:" << hostBytesPerSample_
               << " ch:" << channelCount_;
    return ASIOTrue;
}
