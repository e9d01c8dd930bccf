// Every log line of the process, captured through a callback sender, for
// tests that check what a component logged.
#pragma once

#include "vorpa/LogSink.h"
#include "vorpa/LogTarget.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// Lines are kept from the end of the line prefix on.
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

} // namespace qvtest
