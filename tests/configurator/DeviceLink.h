// A device's own network namespace for the target dialogs' tests, joined to
// the test's namespace by a veth pair: "qh0" with fe80::1 on this side, "qd0"
// with fe80::2 on the device's. Whatever the device runs (a scripted target,
// a console listener) is made on a thread inside it (device->runInThread).
#pragma once

#include "support/TestHost.h"

#include <memory>
#include <string>

namespace qvtest {

struct DeviceLink {
    std::unique_ptr<TestHost> host, device;

    // False with the reason when the namespaces or the link cannot be made;
    // host stays null when the test runs without a namespace of its own.
    bool make(std::string* why) {
        host = TestHost::current(why);
        if (!host) return false;
        device = TestHost::create(why);
        if (!device) return false;
        if (!TestHost::link(*host, "qh0", *device, "qd0")) {
            *why = "no veth pair";
            return false;
        }
        if (!host->addAddress("qh0", "fe80::1/64") || !device->addAddress("qd0", "fe80::2/64")) {
            *why = "no link-local addresses";
            return false;
        }
        return true;
    }
};

} // namespace qvtest
