// Waits until a responder answers DISCOVER from the given host: a link may
// take a moment to carry traffic after it came up.
#pragma once

#include "support/TestHost.h"

#include "quorvel/message/SendBuffer.h"
#include "quorvel/target/Target.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"
#include "vorpa/UDPV6.h"

namespace qvtest {

// Up to tries DISCOVERs 20 ms apart; true at the first answer.
inline bool waitResponder(const TestHost& from, const VORPA::IPAddress& responder, int tries = 500) {
    return from.runInThread([&] {
        VORPA::UDPV6 probe;
        probe.open();
        VORPA::IPAddress any;
        if (!probe.bind(any)) return false;
        QUORVEL::SendBuffer discover(QUORVEL::Target::DISCOVER, 0);
        discover.finish();
        VORPA::ByteBuffer buffer;
        for (int i = 0; i < tries; ++i) {
            probe.sendTo(discover.view(), responder);
            if (probe.waitReadable(PicoTime::fromMilliseconds(20)) == 2) {
                VORPA::IPAddress sender;
                if (probe.receiveFrom(buffer, sender) && !buffer.empty()) return true;
            }
        }
        return false;
    });
}

} // namespace qvtest
