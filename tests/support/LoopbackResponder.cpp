#include "support/LoopbackResponder.h"

#include "support/TargetEmulator.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/MessageHeader.h"
#include "quorvel/target/Target.h"
#include "quorvel/target/TargetSetup.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

std::unique_ptr<QUORVEL::Target> startLoopbackResponder(const TargetEmulator& target) {
    QUORVEL::TargetSetup setup;
    setup.targetName = "emulated target";
    setup.sinkText = "emulated sink";
    setup.loopbackAllowed = 1;
    // Time-critical loop (a device that keeps clock samples): an idle one
    // answers a loaded machine's hosts too late.
    setup.synchronisationOn = 1;
    auto responder = std::make_unique<QUORVEL::Target>(setup);
    if (!responder->open(0xFFFFFFFFu, false)) return nullptr;
    // The sink program's local port registration, as the device's own
    // programs send it.
    const std::string name = "emulated sink";
    std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(name.size())), 0);
    QUORVEL::MessageHeader h;
    h.set(0x8002, 0, 1, 0, target.port(), 1);
    h.length = QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(name.size()));
    std::memcpy(m.data(), &h, 16);
    std::memcpy(m.data() + 16, name.data(), name.size());
    VORPA::UDPV6 sender;
    if (!sender.open()) return nullptr;
    // Until a host's lookup finds the sink.
    QUORVEL::FindConfig lookup;
    lookup.ownProductId = 0;
    lookup.loopback = 1;
    QUORVEL::Find find(lookup);
    if (!find.open(0)) return nullptr;
    for (int i = 0; i < 100; ++i) {
        sender.Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()), VORPA::IPAddress::loopback(19638),
                              true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        VORPA::IPAddress sink;
        QUORVEL::TargetInfo info;
        if (find.findTarget(VORPA::IPAddress::loopback(19642), 1, sink, info) && !sink.isNull() &&
            sink.hostPort() == target.port())
            return responder;
    }
    responder->close();
    return nullptr;
}

} // namespace qvtest
