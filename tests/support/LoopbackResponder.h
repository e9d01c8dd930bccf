// The device's responder on loopback for a host in the same namespace: it
// allows loopback hosts and announces an emulated target's session port as its
// sink 1 (the port registration a device's own sink program sends), until a
// host's lookup through [::1]:19642 finds that sink.
//
//     qvtest::TargetEmulator target(config);
//     target.start();
//     auto responder = qvtest::startLoopbackResponder(target);   // null on failure
#pragma once

#include <memory>

namespace QUORVEL {
class Target;
}

namespace qvtest {

class TargetEmulator;

std::unique_ptr<QUORVEL::Target> startLoopbackResponder(const TargetEmulator& target);

} // namespace qvtest
