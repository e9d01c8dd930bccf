#pragma once
// The driver's log lines as the demo host keeps them: the first lines whole
// (what the driver found and negotiated, and where a start stopped), and for
// the whole stream only the tallies the summary prints: how many lines hold a
// text, the largest number after a text, and how many of those numbers are
// above a bound, and the last lines other than the late-cycle ones (what the
// driver said as a stream ended). A stream that runs for days keeps the same
// few kilobytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

class DriverLogTally {
  public:
    static constexpr size_t kKeptLines = 500;
    static constexpr size_t kLastLines = 40;

    // The texts whose lines are counted, whose numbers are compared and
    // counted above the bounds, over the whole stream.
    // The numbers after the summed texts are added up ("late cycles 12": 12).
    DriverLogTally(std::vector<std::string> counted, std::vector<std::string> numbered,
                   std::vector<long long> bounds, std::vector<std::string> summed = {})
        : bounds_(std::move(bounds)) {
        for (std::string& t : counted)
            counts_.emplace(std::move(t), 0);
        for (std::string& t : numbered)
            numbers_.emplace(std::move(t), Numbers{-1, std::vector<size_t>(bounds_.size(), 0)});
        for (std::string& t : summed)
            sums_.emplace(std::move(t), 0);
    }

    void add(const std::string& line) {
        ++lines_;
        if (kept_.size() < kKeptLines) kept_.push_back(line);
        if (line.find("over time ") == std::string::npos) {
            if (last_.size() == kLastLines) last_.pop_front();
            last_.push_back(line);
        }
        for (auto& [text, n] : counts_)
            n += line.find(text) != std::string::npos;
        for (auto& [text, sum] : sums_) {
            const size_t at = line.find(text);
            if (at != std::string::npos) sum += std::atoll(line.c_str() + at + text.size());
        }
        for (auto& [text, n] : numbers_) {
            const size_t at = line.find(text);
            if (at == std::string::npos) continue;
            const long long v = std::atoll(line.c_str() + at + text.size());
            n.largest = std::max(n.largest, v);
            for (size_t i = 0; i < bounds_.size(); ++i)
                n.above[i] += v > bounds_[i];
        }
    }

    // Lines that hold text, over the whole stream ("" counts every line); a
    // text not given to the constructor is counted in the kept lines only.
    size_t count(const std::string& text) const {
        if (text.empty()) return lines_;
        const auto it = counts_.find(text);
        if (it != counts_.end()) return it->second;
        size_t n = 0;
        for (const std::string& l : kept_)
            n += l.find(text) != std::string::npos;
        return n;
    }
    // The largest number that follows text in any line ("over time 1234 10": 1234), -1 when none.
    long long largest(const std::string& text) const {
        const auto it = numbers_.find(text);
        return it != numbers_.end() ? it->second.largest : -1;
    }
    // Lines whose number after text is above the bound's (one of the constructor's bounds).
    size_t countAbove(const std::string& text, long long bound) const {
        const auto it = numbers_.find(text);
        const auto b = std::find(bounds_.begin(), bounds_.end(), bound);
        if (it == numbers_.end() || b == bounds_.end()) return 0;
        return it->second.above[static_cast<size_t>(b - bounds_.begin())];
    }
    // The sum of the numbers after a summed text, over the whole stream.
    long long sum(const std::string& text) const {
        const auto it = sums_.find(text);
        return it != sums_.end() ? it->second : 0;
    }
    const std::vector<std::string>& keptLines() const { return kept_; }
    // The kept lines that hold any of the texts, grouped in the texts' order
    // and each line once, however many of the texts it holds ("Buffer Thread
    // Priority HIGH not allowed" holds two of "Priority", "not allowed").
    std::vector<std::string> linesWith(const std::vector<std::string>& texts) const {
        std::vector<std::string> out;
        std::vector<bool> taken(kept_.size(), false);
        for (const std::string& text : texts)
            for (size_t i = 0; i < kept_.size(); ++i)
                if (!taken[i] && kept_[i].find(text) != std::string::npos) {
                    taken[i] = true;
                    out.push_back(kept_[i]);
                }
        return out;
    }
    // The last kLastLines lines, oldest first, leaving out the late-cycle
    // lines ("over time ...", one a second on a loaded machine).
    const std::deque<std::string>& lastLines() const { return last_; }
    size_t lines() const { return lines_; }

  private:
    struct Numbers {
        long long largest;
        std::vector<size_t> above;
    };
    std::vector<long long> bounds_;
    std::map<std::string, size_t> counts_;
    std::map<std::string, Numbers> numbers_;
    std::map<std::string, long long> sums_;
    std::vector<std::string> kept_;
    std::deque<std::string> last_;
    size_t lines_ = 0;
};
