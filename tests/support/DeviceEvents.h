// What a test device did, in the order it did it, as short texts: the writes
// and finishing requests it took, the ones it lost while restarting, its
// restarts. The responder and the device's programs write into one list, so
// a test sees the order across them.
//
//     "target write 2 7", "sink 1 discard", "target apply", "restart"
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

class DeviceEvents {
  public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    int count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& e : events_)
            if (e == event) ++n;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

} // namespace qvtest
