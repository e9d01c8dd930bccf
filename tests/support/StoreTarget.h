// A responder whose device operations keep a small store: setting values,
// transferred bytes and the finishing requests. Used as the playback device
// by the content and transfer tests and by the configuration program's tests.
#pragma once

#include "support/DeviceEvents.h"

#include "quorvel/target/Target.h"
#include "quorvel/target/TargetSetup.h"

#include "vorpa/ByteBuffer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// A responder whose device operations keep settings and transferred bytes
// (guarded: the test reads them from its own thread). With an event list it
// writes "target write <item> <text or value>", "target apply" and "target
// discard" there. Applying or discarding ends the responder's loop (the
// device restarts to apply them); restartPending() turns true before the
// answer leaves, so the device's other programs can fall silent at once.
class StoreTarget : public QUORVEL::Target {
  public:
    explicit StoreTarget(const QUORVEL::TargetSetup& setup, DeviceEvents* events = nullptr)
        : Target(setup), events_(events) {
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
        if (refuseSets_.load()) return false;
        values_[itemIndex] = {text, value};
        if (events_ != nullptr)
            events_->add("target write " + std::to_string(itemIndex + 1) + " " +
                         (text.empty() ? std::to_string(value) : text));
        return true;
    }
    bool applySettings(bool apply) override {
        std::lock_guard<std::mutex> lock(mutex_);
        applied_.push_back(apply);
        restartPending_.store(true);
        if (events_ != nullptr) events_->add(apply ? "target apply" : "target discard");
        return true;
    }

    // Every later set is refused.
    void setRefuseSets(bool on) { refuseSets_.store(on); }
    bool restartPending() const { return restartPending_.load(); }
    // The stored (text, value) of every item, in item order.
    std::vector<std::pair<std::string, uint16_t>> values() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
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
    DeviceEvents* events_;
    std::atomic<bool> refuseSets_{false};
    std::atomic<bool> restartPending_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, uint16_t>> values_;
    std::vector<uint8_t> received_;
    std::vector<bool> applied_;
};

} // namespace qvtest
