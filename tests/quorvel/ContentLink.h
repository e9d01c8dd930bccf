// A host namespace and a device namespace joined by a veth pair, a responder
// in the device namespace whose device operations keep a small store, a relay
// in the host namespace that can lose, repeat or change datagrams on their
// way, and a capture of the log lines.
#pragma once

#include "support/TestHost.h"

#include "quorvel/MessageHeader.h"
#include "quorvel/ProtocolTimes.h"
#include "quorvel/SendBuffer.h"
#include "quorvel/Target.h"
#include "quorvel/TargetTimes.h"
#include "quorvel/TransferTimes.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/LogSink.h"
#include "vorpa/LogTarget.h"
#include "vorpa/Socket.h"
#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// Every log line of the process, from the end of the line prefix on.
class LogCapture {
  public:
    static void start(int32_t level) {
        clear();
        LogSink::openWithCallback(16, &take);
        setLogLevel(level);
    }
    static void stop() { setLogLevel(-1); }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    static bool contains(const std::string& text) { return count(text) != 0; }
    // Lines that start with text.
    static int count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        for (const std::string& line : lines())
            if (line.compare(0, text.size(), text) == 0) ++n;
        return n;
    }

    // Every line, for a failure's message.
    static std::string all() {
        std::lock_guard<std::mutex> lock(mutex());
        std::string text;
        for (const std::string& line : lines())
            text += line + "\n";
        return text;
    }

  private:
    static void take(const char* stamped) {
        const size_t length = std::strlen(stamped);
        std::lock_guard<std::mutex> lock(mutex());
        if (length > 31) lines().emplace_back(stamped + 31);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
};

// A responder whose device operations keep settings and transferred bytes
// (guarded: the test reads them from its own thread).
class StoreTarget : public QUORVEL::Target {
  public:
    explicit StoreTarget(const QUORVEL::TargetSetup& setup) : Target(setup) {
        for (const QUORVEL::SettingItem& item : setup.settingItems)
            values_.push_back({item.text, item.value});
    }
    ~StoreTarget() override { close(); }

    void receiveData(VORPA::BufferCS_const data, uint64_t slotIndex, uint16_t indexInBlock,
                     uint16_t blockIndex) override {
        Target::receiveData(data, slotIndex, indexInBlock, blockIndex);
        std::lock_guard<std::mutex> lock(mutex_);
        if (indexInBlock == 0 && blockIndex == 0) received_.clear();
        received_.insert(received_.end(), data.data, data.data + data.length);
    }
    // Write steps 0 -> 1 -> 0 (finished); the check itself as the base does it.
    bool finishTransfer(uint64_t slotIndex, uint16_t& checkValue, uint16_t& step) override {
        if (step == 0xFFFF) return Target::finishTransfer(slotIndex, checkValue, step);
        step = step == 0 ? 1 : 0;
        return true;
    }
    bool getSetting(uint32_t itemIndex, std::string& text, uint16_t& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (itemIndex >= values_.size()) return false;
        text = values_[itemIndex].first;
        value = values_[itemIndex].second;
        return true;
    }
    bool setSetting(uint32_t itemIndex, std::string& text, uint16_t& value, bool refresh) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (itemIndex >= values_.size()) return false;
        if (refresh) {
            value = values_[itemIndex].second;
            return true;
        }
        values_[itemIndex] = {text, value};
        return true;
    }
    bool applySettings(bool apply) override {
        std::lock_guard<std::mutex> lock(mutex_);
        applied_.push_back(apply);
        return true;
    }

    std::vector<uint8_t> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<bool> applied() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return applied_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, uint16_t>> values_;
    std::vector<uint8_t> received_;
    std::vector<bool> applied_;
};

enum class Way { ToTarget, ToHost };

// Forwards datagrams between a host program that talks to [::1]:port() and the
// target. The fault decides for each datagram how many copies go on (0 loses
// it) and may change its bytes; it runs on the relay's thread.
class Relay {
  public:
    using Fault = std::function<int(Way, std::vector<uint8_t>&)>;

    explicit Relay(const VORPA::IPAddress& target) : target_(target) {
        front_.open();
        front_.setPacketSize(65536);
        VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
        ok_ = front_.bind(local);
        port_ = local.hostPort();
        back_.open();
        back_.setPacketSize(65536);
        VORPA::IPAddress any;
        ok_ = ok_ && back_.bind(any);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    VORPA::IPAddress address() const { return VORPA::IPAddress::loopback(port_); }
    void setFault(Fault fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = std::move(fault);
    }

  private:
    void run() {
        VORPA::SocketSet set;
        set.add(front_);
        set.add(back_);
        VORPA::ByteBuffer buffer;
        while (!stop_) {
            if (set.wait(PicoTime::fromMilliseconds(20)) != 2) continue;
            if (set.isReady(front_)) pass(front_, back_, Way::ToTarget, buffer, true);
            if (set.isReady(back_)) pass(back_, front_, Way::ToHost, buffer, false);
        }
    }
    void pass(VORPA::UDPV6& from, VORPA::UDPV6& to, Way way, VORPA::ByteBuffer& buffer, bool learn) {
        VORPA::IPAddress sender;
        if (!from.receiveFrom(buffer, sender) || buffer.empty()) return;
        if (learn) host_ = sender;
        std::vector<uint8_t> bytes(buffer.data(), buffer.data() + buffer.size());
        int copies = 1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fault_) copies = fault_(way, bytes);
        }
        const VORPA::IPAddress& destination = way == Way::ToTarget ? target_ : host_;
        for (int i = 0; i < copies; ++i)
            to.sendTo(VORPA::BufferCS_const(bytes.data(), bytes.size()), destination);
    }

    VORPA::IPAddress target_, host_;
    VORPA::UDPV6 front_, back_;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Fault fault_;
    std::thread thread_;
};

inline uint16_t word(const std::vector<uint8_t>& m, unsigned i) {
    return m.size() >= 2 * i + 2 ? static_cast<uint16_t>(m[2 * i] | m[2 * i + 1] << 8) : 0;
}

// Host fe80::1 on qh0 <-> device fe80::2 on qd0.
class ContentLink : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        hostNs = TestHost::create(&why);
        deviceNs = TestHost::create(&why);
        if (!hostNs || !deviceNs) GTEST_SKIP() << "no test namespaces: " << why;
        ASSERT_TRUE(TestHost::link(*hostNs, "qh0", *deviceNs, "qd0"));
        ASSERT_TRUE(hostNs->addAddress("qh0", "fe80::1/64"));
        ASSERT_TRUE(deviceNs->addAddress("qd0", "fe80::2/64"));
        hostIndex = hostNs->interfaceIndex("qh0");
        QUORVEL::TargetTimes::setWait(PicoTime::fromMilliseconds(50));
        // Longer answer tries than the protocol's 30 ms: a loaded machine must
        // not turn a slow answer into a failed exchange.
        QUORVEL::ProtocolTimes::setAnswer(PicoTime::fromMilliseconds(250));
        // The acknowledgement keeps its 1 s: a loaded machine may stall a burst for a while.
        QUORVEL::TransferTimes::setDrain(PicoTime::fromMilliseconds(20));
    }
    void TearDown() override {
        relay.reset();
        if (target) target->close();
        target.reset();
        LogCapture::stop();
        QUORVEL::TargetTimes::restoreDefaults();
        QUORVEL::TransferTimes::restoreDefaults();
        QUORVEL::ProtocolTimes::restoreDefaults();
    }

    void openTarget() {
        if (target) target->close();
        target = std::make_unique<StoreTarget>(setup);
        ASSERT_TRUE(deviceNs->runInThread([&] { return target->open(false); }));
        ASSERT_TRUE(waitReachable()) << "the responder never answered";
    }
    // The link may take a moment to carry traffic after it came up.
    bool waitReachable() {
        return hostNs->runInThread([&] {
            VORPA::UDPV6 probe;
            probe.open();
            VORPA::IPAddress any;
            if (!probe.bind(any)) return false;
            QUORVEL::SendBuffer discover(QUORVEL::Target::DISCOVER, 0);
            discover.finish();
            VORPA::ByteBuffer buffer;
            for (int i = 0; i < 100; ++i) {
                probe.sendTo(discover.view(), device());
                if (probe.waitReadable(PicoTime::fromMilliseconds(20)) == 2) {
                    VORPA::IPAddress from;
                    if (probe.receiveFrom(buffer, from)) return true;
                }
            }
            return false;
        });
    }
    void openRelay() {
        relay = hostNs->runInThread([&] { return std::make_unique<Relay>(device()); });
        ASSERT_TRUE(relay && relay->ok());
    }
    VORPA::IPAddress device() const {
        const uint16_t g[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 2};
        VORPA::IPAddress a = VORPA::IPAddress::fromGroups(g, QUORVEL::Target::kRequestPort);
        a.setScope(hostIndex);
        return a;
    }

    std::unique_ptr<TestHost> hostNs, deviceNs;
    uint32_t hostIndex = 0;
    QUORVEL::TargetSetup setup;
    std::unique_ptr<StoreTarget> target;
    std::unique_ptr<Relay> relay;
};

} // namespace qvtest
