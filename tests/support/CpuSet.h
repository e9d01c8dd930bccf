#pragma once
// The processors a benchmark may use and the priorities its threads run at.
// A benchmark keeps to the CPU set it was started in (taskset, a cgroup):
// it reads that set once and places its threads on processors inside it,
// never on a fixed number that may belong to someone else. What each thread
// runs at is read back from the system and printed, so a figure is never
// read without knowing which real-time priorities were taken for it.
#include "platform/threads.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cpuset {

// The processors of the calling thread's affinity, in ascending order.
inline std::vector<uint32_t> processors() {
    uint64_t mask = 0;
    std::vector<uint32_t> out;
    if (!platform::threadAffinityMask(platform::currentThreadId(), mask)) return out;
    for (uint32_t c = 0; c < 64; ++c)
        if (mask & (uint64_t{1} << c)) out.push_back(c);
    return out;
}

// "6,7" or "2-5".
inline std::string text(const std::vector<uint32_t>& set) {
    std::string out;
    for (size_t i = 0; i < set.size();) {
        size_t j = i;
        while (j + 1 < set.size() && set[j + 1] == set[j] + 1)
            ++j;
        if (!out.empty()) out += ",";
        out += std::to_string(set[i]);
        if (j > i) out += (j == i + 1 ? "," : "-") + std::to_string(set[j]);
        i = j + 1;
    }
    return out.empty() ? "unknown" : out;
}

// How a thread of this process is scheduled, read back from the system:
// "FIFO 30", "RR 10" or "normal (nice -10)"; "gone" when it has ended.
inline std::string scheduling(platform::ThreadId tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all;
    if (!std::getline(f, all)) return "gone";
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return "unknown";
    std::istringstream fields(all.substr(close + 2));
    std::vector<std::string> v;
    for (std::string s; fields >> s;)
        v.push_back(s);
    // Fields from the state (field 3): nice is field 19, rt_priority 40, policy 41.
    if (v.size() < 39) return "unknown";
    const long nice = std::atol(v[16].c_str());
    const long rt = std::atol(v[37].c_str());
    const long policy = std::atol(v[38].c_str());
    if (policy == 1) return "FIFO " + std::to_string(rt);
    if (policy == 2) return "RR " + std::to_string(rt);
    if (policy == 5) return "idle";
    return "normal (nice " + std::to_string(nice) + ")";
}

// Every thread of this process that runs at a real-time priority, as
// "tid FIFO 30" separated by ", "; "none" when there is none.
inline std::string realTimeThreads() {
    std::string out;
    for (platform::ThreadId t : platform::processThreadIds()) {
        const std::string s = scheduling(t);
        if (s.rfind("FIFO", 0) != 0 && s.rfind("RR", 0) != 0) continue;
        if (!out.empty()) out += ", ";
        out += "thread " + std::to_string(t) + " " + s;
    }
    return out.empty() ? "none" : out;
}

} // namespace cpuset
