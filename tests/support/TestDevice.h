// A playback device for the configuration program's tests: a namespace of its
// own joined to a host namespace by a veth pair, with the device's responder
// (a StoreTarget) and its programs (DeviceProgram: a sink with its control
// table and setting items, control endpoints behind it).
//
//     auto host = qvtest::TestHost::current();
//     auto device = qvtest::TestDevice::create(*host, "qh0", "fe80::1", "fe80::2", &why);
//     device->start(qvtest::TestDevice::standard());
//     ... the host reaches the responder at device->address() ...
//
// When the responder's loop ends (settings applied or discarded, a command),
// the device restarts as its plan says: its programs fall silent at once, it
// stays away for a while, may come back on another link-local address, or
// never comes back. The responder's setting values survive a restart.
#pragma once

#include "support/DeviceEvents.h"
#include "support/DeviceProgram.h"
#include "support/StoreTarget.h"
#include "support/TestHost.h"

#include "quorvel/target/TargetSetup.h"

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct TestDeviceConfig {
    QUORVEL::TargetSetup setup;
    std::vector<DeviceProgramConfig> programs;
};

struct RestartPlan {
    // How long the device stays away after its responder's loop ended. A host
    // notices a gap only when it outlasts all tries of one exchange.
    PicoTime down = PicoTime::fromMilliseconds(1500);
    // Non-empty: it comes back on this link-local address (the old one goes).
    std::string newAddress;
    bool comesBack = true;
};

class TestDevice {
  public:
    static constexpr const char* kDeviceLink = "qd0";
    static constexpr const char* kSerial = "QV-0042-7781";
    static constexpr const char* kName = "Quorvel Test";

    // hostDevice (with hostAddress) in host, "qd0" (with deviceAddress) in a
    // new namespace; null with the reason in *why when that cannot be made.
    static std::unique_ptr<TestDevice> create(TestHost& host, const std::string& hostDevice,
                                              const std::string& hostAddress,
                                              const std::string& deviceAddress, std::string* why = nullptr);
    ~TestDevice();
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    // Opens the responder, starts the programs and waits until the host reaches
    // the responder.
    bool start(TestDeviceConfig config);
    void stop();
    void setRestartPlan(const RestartPlan& plan);

    // The responder as the host reaches it: port 19642, the host link's scope.
    VORPA::IPAddress address() const;
    uint32_t hostIndex() const { return hostIndex_; }
    int restarts() const { return restarts_.load(); }
    // True while the device is away (from its responder's end to its return).
    bool away() const { return restarting_.load(); }
    DeviceEvents& events() { return events_; }
    StoreTarget* target() { return target_.get(); }
    DeviceProgram& program(size_t i) { return *programs_.at(i); }
    size_t programCount() const { return programs_.size(); }
    TestHost& ns() { return *ns_; }

    // The standard device: a responder with a version text, a serial (info
    // selector 1), icons and a setting item of every wire kind; a sink program
    // (sink 1) with a status and a volume entry, three setting items (one of a
    // kind no client knows) and icons of families 1 and 2; and a control
    // endpoint behind the sink with the chain's volume entry.
    // deviceAddress is the address the control endpoint names as its peer.
    static TestDeviceConfig standard(const std::string& deviceAddress = "fe80::2");

  private:
    TestDevice() = default;
    bool openTarget();
    bool startPrograms();
    void stopPrograms();
    bool waitReachable();
    void watch();

    std::unique_ptr<TestHost> ns_;
    TestHost* host_ = nullptr;
    uint32_t hostIndex_ = 0;
    mutable std::mutex mutex_; // guards address_ and plan_
    std::string address_;
    RestartPlan plan_;
    TestDeviceConfig config_;
    DeviceEvents events_;
    std::unique_ptr<StoreTarget> target_;
    std::vector<std::unique_ptr<DeviceProgram>> programs_;
    std::atomic<bool> restarting_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> restarts_{0};
    std::thread watcher_;
};

} // namespace qvtest
