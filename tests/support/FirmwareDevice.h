// A playback device for the firmware update: a namespace of its own joined to
// a host namespace by a veth pair (device fe80::<k>:1 on qt0, host fe80::a on
// qc<k>), with a responder that keeps the image a slotted transfer brings,
// answers the write steps and ends on command 1. The device then comes back
// after a pause at fe80::<k>:2 with its next version, or never.
//
//     qvtest::FirmwareDevice device(*here, 1, {});   // here: the host namespace
//     if (!device.ok()) ... device.error() ...
//     device.address();      // fe80::1:1, port 19642, scope of qc1 in the host
//     device.imageNow();     // what the last checked transfer brought
//
// Tests and the screenshot tool both use it; it reports, never asserts.
#pragma once

#include "support/TestHost.h"

#include "quorvel/target/Target.h"
#include "quorvel/target/TargetSetup.h"

#include "vorpa/IPAddress.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class FirmwareDevice {
  public:
    struct Options {
        std::string name = "Player";
        std::string infoText = "PlavenorAudio/PLAVENOR/fw/unit_Tarvel";
        std::string serial = "SN-1";
        std::string version = "1_0";
        std::string nextVersion = "2_0";
        std::string type = "T1";
        std::string number = "N7";
        // a - 1, b - 1, c - 1 of slot 0: 1024-byte packets, 16 a block, 65,536 blocks.
        std::array<uint16_t, 3> slot = {1023, 15, 0xFFFF};
        // Write-step requests answered until the image counts as written.
        int writeSteps = 3;
        bool comesBack = true;
        std::chrono::milliseconds away{700};
        // Time the device takes over each data packet (a slow device).
        std::chrono::microseconds packetTime{0};
        // The responder's times.
        QUORVEL::TargetTimes times;
    };

    FirmwareDevice(TestHost& here, int k, Options options);
    ~FirmwareDevice();
    FirmwareDevice(const FirmwareDevice&) = delete;
    FirmwareDevice& operator=(const FirmwareDevice&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const Options& options() const { return options_; }

    std::string hostText(int n) const { return "fe80::" + std::to_string(k_) + ":" + std::to_string(n); }
    // As the host namespace reaches it, at its first or second address.
    VORPA::IPAddress address(int n = 1) const;
    // A discovery ping from the calling thread's namespace is answered within a few seconds.
    bool reachable(int n = 1) const;

    std::vector<uint8_t> imageNow() const;
    std::vector<uint16_t> writeCrcsNow() const;
    int restartsNow() const;

  private:
    class Responder;
    bool open(const std::string& version);
    void watch();

    TestHost& here_;
    const int k_;
    const Options options_;
    std::string error_;
    std::unique_ptr<TestHost> host_;
    std::mutex targetLock_;
    std::unique_ptr<Responder> target_;
    mutable std::mutex logLock_;
    std::vector<uint8_t> image_;
    std::vector<uint16_t> writeCrcs_;
    int restarts_ = 0;
    std::atomic<bool> stop_{false};
    std::thread monitor_;
};

} // namespace qvtest
