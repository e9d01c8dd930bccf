/*
 * Sets up a simulated firmware device: its own namespace, joined to the host namespace by a veth
 * pair, with a Responder (a QUORVEL::Target) running on qt0 and a monitor thread watching it. The
 * Responder stores the checked image and the write-step check values in the device, under
 * logLock_. The monitor polls target_, under targetLock_, for an end by command 1. It then counts
 * a restart, drops the responder and, when comesBack is set, waits the away time, moves qt0 to its
 * second address and opens again with nextVersion.
 */
#include "FirmwareDevice.h"

#include "support/FindLan.h"

#include "quorvel/find/Find.h"
#include "quorvel/find/FindConfig.h"
#include "quorvel/message/ProtocolTimes.h"

namespace qvtest {

// The responder: the base keeps the transfer and checks its CRC; the image is
// taken when the check passes, and write steps count down to 0.
class FirmwareDevice::Responder : public QUORVEL::Target {
  public:
    // left_ starts at writeSteps, so a device that sees no checked transfer still counts write
    // steps down from that value.
    Responder(const QUORVEL::TargetSetup& setup, FirmwareDevice& device)
        : Target(setup), device_(device), left_(device.options_.writeSteps) {}
    // Closes the target while the Responder part of the object still exists.
    ~Responder() override { close(); }

    void receiveData(VORPA::BufferCS_const data, uint64_t slotIndex, uint16_t indexInBlock,
                     uint16_t blockIndex) override {
        // A non-zero packetTime delays every data packet before the base stores it.
        if (device_.options_.packetTime.count() != 0)
            std::this_thread::sleep_for(device_.options_.packetTime);
        Target::receiveData(data, slotIndex, indexInBlock, blockIndex);
    }
    bool finishTransfer(uint64_t slotIndex, uint16_t& checkValue, uint16_t& step) override {
        // image_ and writeCrcs_ are read from other threads through imageNow() and writeCrcsNow(),
        // so this lock covers both write paths.
        std::lock_guard<std::mutex> lock(device_.logLock_);
        // Step 0xFFFF is the transfer check: the base checks the CRC, and only when it passes is
        // the whole transfer buffer copied as the image and the countdown reset. Any other step is
        // a write-step request.
        if (step == 0xFFFF) {
            const bool ok = Target::finishTransfer(slotIndex, checkValue, step);
            if (ok) {
                device_.image_.assign(transferBuffer().data(),
                                      transferBuffer().data() + transferBuffer().size());
                left_ = device_.options_.writeSteps;
            }
            return ok;
        }
        device_.writeCrcs_.push_back(checkValue);
        // The countdown stops at 0 and is sent back as step; with writeSteps 3 the answers are 2,
        // 1, 0, 0 and so on.
        left_ = left_ > 0 ? left_ - 1 : 0;
        step = static_cast<uint16_t>(left_);
        return true;
    }

  private:
    FirmwareDevice& device_;
    int left_;
};

// Each failure sets error_ and returns early, so the monitor thread starts only after every step
// has worked.
FirmwareDevice::FirmwareDevice(TestHost& here, int k, Options options)
    : here_(here), k_(k), options_(std::move(options)) {
    host_ = TestHost::create(&error_);
    if (!host_) {
        if (error_.empty()) error_ = "no namespace";
        return;
    }
    // FindLan::addr flushes the link-local addresses first, so the host end holds only fe80::a and
    // the device only fe80::<k>:1.
    const std::string mine = "qc" + std::to_string(k);
    if (!TestHost::link(here, mine, *host_, "qt0") || !FindLan::addr(here, mine, "fe80::a", 1500) ||
        !FindLan::addr(*host_, "qt0", hostText(1), 1500)) {
        error_ = "link";
        return;
    }
    if (!open(options_.version)) {
        error_ = "the responder did not open";
        return;
    }
    monitor_ = std::thread([this] { watch(); });
}

FirmwareDevice::~FirmwareDevice() {
    // stop_ is set and the monitor joined before target_ is reset, so watch() cannot open a new
    // responder after teardown.
    stop_ = true;
    if (monitor_.joinable()) monitor_.join();
    std::lock_guard<std::mutex> lock(targetLock_);
    target_.reset();
}

VORPA::IPAddress FirmwareDevice::address(int n) const {
    // The scope is the host-side qc<k> index; for k = 1 and n = 2 this gives fe80::1:2 on qc1.
    VORPA::IPAddress a = VORPA::IPAddress::loopback(QUORVEL::Target::kRequestPort);
    a.parseV6(hostText(n));
    a.setScope(here_.interfaceIndex("qc" + std::to_string(k_)));
    return a;
}

bool FirmwareDevice::reachable(int n) const {
    QUORVEL::FindConfig config;
    config.ownProductId = 0;
    QUORVEL::Find find(config);
    if (!find.openAll()) return false;
    // Up to 100 pings spaced 20 ms apart, so about two seconds plus the ping time.
    for (int i = 0; i < 100; ++i) {
        if (find.ping(address(n))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<uint8_t> FirmwareDevice::imageNow() const {
    std::lock_guard<std::mutex> lock(logLock_);
    return image_;
}

std::vector<uint16_t> FirmwareDevice::writeCrcsNow() const {
    std::lock_guard<std::mutex> lock(logLock_);
    return writeCrcs_;
}

int FirmwareDevice::restartsNow() const {
    std::lock_guard<std::mutex> lock(logLock_);
    return restarts_;
}

bool FirmwareDevice::open(const std::string& version) {
    QUORVEL::TargetSetup setup;
    setup.times = options_.times;
    setup.targetName = options_.name;
    setup.infoText = options_.infoText;
    setup.versionText = version;
    setup.selector0Text = options_.type;
    setup.selector1List = {options_.serial};
    setup.selector4Text = options_.number;
    setup.commandsAllowed = 1;
    setup.loopbackAllowed = 1;
    setup.synchronisationOn = 1;
    setup.slotCount = 1;
    setup.slotGeometry = {options_.slot};
    std::lock_guard<std::mutex> lock(targetLock_);
    // The old responder is destroyed, and so closed, before the new one is made and opened on the
    // same qt0.
    target_.reset();
    target_ = std::make_unique<Responder>(setup, *this);
    // The open runs in host_'s namespace, because qt0 and its index exist only there.
    return host_->runInThread([&] { return target_->open(host_->interfaceIndex("qt0"), false); });
}

// The restart: command 1 ended the responder's loop.
void FirmwareDevice::watch() {
    while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool restarted = false;
        {
            std::lock_guard<std::mutex> lock(targetLock_);
            restarted =
                target_ && target_->result() == QUORVEL::Target::EndedByCommand && target_->command() == 1;
        }
        // Any other state, or no target, just polls again after 20 ms.
        if (!restarted) continue;
        {
            std::lock_guard<std::mutex> lock(logLock_);
            ++restarts_;
        }
        {
            std::lock_guard<std::mutex> lock(targetLock_);
            target_.reset();
        }
        // Without comesBack the monitor ends here and the device stays gone, with restarts_ at 1.
        if (!options_.comesBack) return;
        // Away for the set time, long enough to outlast the host's tries.
        const auto back = std::chrono::steady_clock::now() + options_.away;
        // Sleeping in 10 ms steps lets the destructor's stop_ end the pause quickly instead of
        // after the whole away time.
        while (!stop_ && std::chrono::steady_clock::now() < back)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stop_) return;
        // Flushing and re-adding swaps fe80::<k>:1 for fe80::<k>:2; the results of this call and
        // of open() are not checked.
        FindLan::addr(*host_, "qt0", hostText(2), 1500);
        open(options_.nextVersion);
    }
}

} // namespace qvtest
