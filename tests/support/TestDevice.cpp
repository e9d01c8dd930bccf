/*
 * Runs an emulated device in its own network namespace, joined to the test host by a veth link,
 * with a responder (StoreTarget) and a set of device programs. create builds the namespace, link
 * and addresses, standard fills a sample configuration, and start opens the responder and programs
 * inside the namespace, starts a watcher thread and waits until the host reaches the responder.
 * The watcher polls the responder's result and, when it is nonzero, takes the device down for the
 * restart plan's time, may change its address, and reopens it or leaves it gone. address_ and
 * plan_ are shared under mutex_; stopping_ and restarting_ are atomics read by the watcher and by
 * the programs' silence check.
 */
#include "TestDevice.h"

#include "ResponderReach.h"
#include "SettingItems.h"
#include "TestIcons.h"

#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/target/Target.h"

#include <chrono>

namespace qvtest {

namespace {

// The watcher's poll interval, and the step of its down-time wait, so stop() is noticed within
// about one slice.
constexpr auto kWatchSlice = std::chrono::milliseconds(10);

QUORVEL::SettingItem item(uint64_t type, const std::string& name, uint16_t min, uint16_t max, uint16_t value,
                          const std::string& text = {}, std::vector<std::string> options = {}) {
    return settingItem(type, name, min, max, value, text, std::move(options));
}

// The port comes from the loopback address made first; parseV6 then sets the address part and
// setScope the interface index, which address() passes as the host's link.
VORPA::IPAddress parsed(const std::string& text, uint16_t port, uint32_t scope) {
    VORPA::IPAddress a = VORPA::IPAddress::loopback(port);
    a.parseV6(text);
    a.setScope(scope);
    return a;
}

} // namespace

std::unique_ptr<TestDevice> TestDevice::create(TestHost& host, const std::string& hostDevice,
                                               const std::string& hostAddress,
                                               const std::string& deviceAddress, std::string* why) {
    std::unique_ptr<TestDevice> device(new TestDevice());
    device->ns_ = TestHost::create(why);
    if (!device->ns_) return nullptr;
    device->host_ = &host;
    // The link comes first, then a /64 address on each end; any of the three failing returns null
    // with one message for all.
    if (!TestHost::link(host, hostDevice, *device->ns_, kDeviceLink) ||
        !host.addAddress(hostDevice, hostAddress + "/64") ||
        !device->ns_->addAddress(kDeviceLink, deviceAddress + "/64")) {
        if (why) *why = "veth link or addresses";
        return nullptr;
    }
    device->hostIndex_ = host.interfaceIndex(hostDevice);
    device->address_ = deviceAddress;
    return device;
}

TestDevice::~TestDevice() {
    stop();
}

TestDeviceConfig TestDevice::standard(const std::string& deviceAddress) {
    TestDeviceConfig c;
    QUORVEL::TargetSetup& s = c.setup;
    s.targetName = kName;
    s.sinkText = "[myaddress] test sink";
    s.versionText = "QV-R1 2.4.1 (build 311)";
    s.selector1List = {kSerial};
    s.commandsAllowed = 1;
    // The loop at the time-critical level (that of a device keeping clock
    // samples): sharing this machine's cores, a responder at the idle level
    // answers a loaded machine's requests long after the host stopped waiting.
    s.synchronisationOn = 1;
    // Signed values are 16-bit two's complement: min 0xFFF6 is -10 and the value 0xFFFD is -3.
    s.settingItems = {
        item(QUORVEL::SettingItem::Text, "Name", 0, 0, 0, "Living room"),
        item(QUORVEL::SettingItem::Unsigned, "Delay", 0, 500, 120),
        item(QUORVEL::SettingItem::Signed, "Trim", 0xFFF6, 10, 0xFFFD),
        item(QUORVEL::SettingItem::Switch, "Standby", 0, 1, 1),
        item(QUORVEL::SettingItem::List, "Filter", 0, 0, 1, {}, {"sharp", "slow", "short"}),
        item(QUORVEL::SettingItem::ReadOnlyText, "Clock", 0, 0, 0, {}, {"internal", "word clock"}),
        item(QUORVEL::SettingItem::NumberNoStep, "Buffer", 16, 4096, 256),
    };
    // Icons 1-4 (family 0): logo 2 is the preferred 90-pixel picture; 6 the device.
    s.icons[0] = testIcon(64, 64, IconShape::Disc, 40, 120, 220);
    s.icons[1] = testIcon(90, 90, IconShape::Disc, 40, 120, 220);
    s.icons[4] = testIcon(64, 64, IconShape::Box, 90, 90, 90);
    s.icons[5] = testIcon(90, 90, IconShape::Box, 90, 90, 90);

    // The sink: status 1 (peer ::1, sink number 1), a status and a volume entry.
    DeviceProgramConfig sink;
    sink.name = "sink 1";
    sink.sink.sinkNumber = 1;
    sink.sink.name = "Analog Out";
    sink.sink.statusPort = 1;
    sink.sink.sinkFlag = 1;
    sink.sink.peer = VORPA::IPAddress::loopback(1);
    sink.sink.statusText = "analog";
    QUORVEL::StreamFormat f;
    f.setChannels(2);
    f.setSampleFormat(static_cast<uint32_t>(QUORVEL::StreamFormat::kPcm8));
    f.setRate(44100);
    // Entry 1 carries the status value of the 2-channel 44.1 kHz PCM format word built just above.
    sink.controls = {{1, DeviceProgram::statusValueOf(f.value()), 1 | 2}, {2, 0, 1}};
    sink.items = {
        item(QUORVEL::SettingItem::Unsigned, "Gain", 0, 12, 6),
        item(QUORVEL::SettingItem::Switch, "Mute", 0, 1, 0),
        // A kind no client knows (the responder would refuse reading it with values).
        item(9, "Reserved", 0, 0, 0),
    };
    sink.icons[0x20004] = testIcon(50, 50, IconShape::Triangle, 30, 170, 60);
    sink.icons[0x10004] = testIcon(50, 50, IconShape::Bars, 220, 140, 30);

    // The amplifier behind the sink (status 2, kind 0): the chain's end volume.
    DeviceProgramConfig amp;
    amp.name = "amp";
    amp.sink.sinkNumber = 1;
    amp.sink.kind = 4; // not a sink the hosts register
    amp.sink.name = "amp";
    amp.sink.statusPort = 2;
    amp.sink.sinkFlag = 0;
    // The device's own address with port 0 and no scope.
    amp.sink.peer = parsed(deviceAddress, 0, 0);
    amp.sink.peer.setHostPort(1); // connected to status entry 1
    amp.sink.statusText = "amp";
    // Stored as the 16-bit two's complement of -350.
    amp.controls = {{2, static_cast<uint16_t>(-350), 1}};
    c.programs = {sink, amp};
    return c;
}

VORPA::IPAddress TestDevice::address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock because the watcher may replace address_ during a restart.
    return parsed(address_, QUORVEL::Target::kRequestPort, hostIndex_);
}

void TestDevice::setRestartPlan(const RestartPlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = plan;
}

bool TestDevice::openTarget() {
    target_ = std::make_unique<StoreTarget>(config_.setup, &events_);
    // Constructed on the calling thread but opened inside the namespace, so its sockets bind
    // there.
    return ns_->runInThread([&] { return target_->open(false); });
}

bool TestDevice::startPrograms() {
    bool ok = true;
    ns_->runInThread([&] {
        for (auto& program : programs_)
            ok = program->start() && ok;
    });
    return ok;
}

void TestDevice::stopPrograms() {
    for (auto& program : programs_)
        program->stop();
}

bool TestDevice::start(TestDeviceConfig config) {
    // Stopping first lets a second start() replace a running device; the flags are reset only
    // afterwards, since stop() sets stopping_.
    stop();
    config_ = std::move(config);
    stopping_.store(false);
    restarting_.store(false);
    programs_.clear();
    for (const DeviceProgramConfig& p : config_.programs) {
        programs_.push_back(std::make_unique<DeviceProgram>(p, &events_));
        // Silent from the moment the responder took the finishing request. The
        // responder is replaced only while the programs are stopped.
        programs_.back()->setSilence([this] {
            StoreTarget* t = target_.get();
            return restarting_.load() || (t != nullptr && t->restartPending());
        });
    }
    if (!openTarget() || !startPrograms()) return false;
    // The watcher restarts sockets, so it lives in the device's namespace.
    ns_->runInThread([&] { watcher_ = std::thread([this] { watch(); }); });
    // Succeeds only once the host reaches the responder, with 150 passed to waitResponder as its
    // limit.
    return waitReachable();
}

void TestDevice::stop() {
    // The watcher is joined before target_ is touched, because it alone swaps target_ while
    // running.
    stopping_.store(true);
    if (watcher_.joinable()) watcher_.join();
    stopPrograms();
    if (target_) target_->close();
    target_.reset();
}

bool TestDevice::waitReachable() {
    return waitResponder(*host_, address(), 150);
}

void TestDevice::watch() {
    while (!stopping_.load()) {
        std::this_thread::sleep_for(kWatchSlice);
        // target_ changes only on this thread (and in stop(), after joining it).
        if (!target_ || target_->result() == 0) continue;
        // A copy, so setRestartPlan during the down time does not change this restart.
        RestartPlan plan;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plan = plan_;
        }
        // Set before the programs stop so their silence check holds until the responder is back.
        restarting_.store(true);
        events_.add("restart");
        restarts_.fetch_add(1);
        stopPrograms();
        // Read before closing; copied into the setup so the reopened responder starts with the
        // values the host set. The loop stops at the shorter of the two lists.
        const auto values = target_->values();
        target_->close();
        target_.reset();
        for (size_t i = 0; i < values.size() && i < config_.setup.settingItems.size(); ++i) {
            config_.setup.settingItems[i].text = values[i].first;
            config_.setup.settingItems[i].value = values[i].second;
        }
        // Away for the plan's time, long enough to outlast a host's tries.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::nanoseconds(plan.down.value() / 1000);
        while (!stopping_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kWatchSlice);
        // Leaves target_ null and restarting_ set; stop() then only stops the programs.
        if (stopping_.load()) break;
        if (!plan.newAddress.empty()) {
            std::string old;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                old = address_;
                address_ = plan.newAddress;
            }
            ns_->ip({"-6", "addr", "del", old + "/64", "dev", kDeviceLink}, nullptr, true);
            // From here address() reports the new address.
            ns_->addAddress(kDeviceLink, plan.newAddress + "/64");
        }
        // Without a return the loop ends and the programs stay stopped and silent until stop().
        if (!plan.comesBack) {
            events_.add("gone");
            break;
        }
        // Reopened with the setup updated from the saved values; the results of open and of the
        // program starts are not checked.
        target_ = std::make_unique<StoreTarget>(config_.setup, &events_);
        target_->open(false);
        for (auto& program : programs_)
            program->start();
        // Cleared only after the programs run again, ending their silence.
        restarting_.store(false);
        events_.add("back");
    }
}

} // namespace qvtest
