// Log lines: started with a severity, filled with appends, sent when they go out of scope.
//
//     LogLine(6) << "open " << address << " port " << port;
//
// A line whose severity is above the global level holds no record: it allocates nothing
// and every append does nothing. Check enabled() before computing costly arguments.
// Nothing here throws.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace VORPA {
class IPAddress;
}

// One line under construction.
struct LogRecord {
    static constexpr size_t kCapacity = 2048;
    // "<000>MMM DD hh mm ss localhost ": the priority and time placeholders are
    // overwritten when the line is stamped.
    static constexpr const char kPrefix[] = "<000>MMM DD hh mm ss localhost ";
    static constexpr size_t kPrefixLength = 31;

    uint8_t priority = 0; // facility x 8 + severity
    char text[kCapacity]; // NUL-terminated, begins with the prefix
    uint64_t length = 0;  // characters in text
};

class LogLine {
  public:
    // Priority = facility of the current target (0 without one) x 8 + severity, in 8 bits.
    explicit LogLine(int32_t severity);
    LogLine(LogLine&& other) noexcept;
    LogLine& operator=(LogLine&& other) noexcept;
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    // An owning handle sends (emit) and frees its record.
    ~LogLine();

    static LogLine withText(int32_t severity, const char* text);
    static LogLine withString(int32_t severity, const std::string& text);
    // Facility 0, without consulting the current target.
    static LogLine withSeverity(int32_t severity);
    // An explicit facility, without consulting the current target.
    static LogLine withFacility(uint32_t facility, int32_t severity);
    // A handle that owns the given record (may be null).
    static LogLine wrap(LogRecord* record);

    // Stamps the record and hands it to the current target; nothing at all happens
    // without one.
    static void emit(LogRecord& record);
    // Emits and frees a bare record (null is ignored).
    static void destroyRecord(LogRecord* record);

    // Whether a line of this severity would pass the level with the current target.
    static bool enabled(int32_t severity);
    // Whether this line holds a record (passed the level).
    bool active() const { return record_ != nullptr; }
    LogRecord* record() const { return record_; }

    // Formatted appends: snprintf semantics into the remaining space (they truncate).
    LogLine& appendUShort(uint16_t value);
    LogLine& appendInt(int32_t value);
    LogLine& appendUInt(uint32_t value);
    LogLine& appendLong(int32_t value);
    LogLine& appendULong(uint32_t value);
    LogLine& appendInt64(int64_t value);
    LogLine& appendUInt64(uint64_t value);
    LogLine& appendDouble(double value);
    LogLine& appendCString(const char* text);
    // Byte copies: all or nothing (written only when length + 1 + n < 2,048).
    LogLine& appendString(const std::string& text);
    LogLine& appendView(const char* data, size_t n);
    // host%scope,port; all or nothing.
    LogLine& appendAddress(const VORPA::IPAddress& address);
    // Exactly 16 upper-case hex digits; written only when length + 17 < 2,048.
    LogLine& appendHex64(uint64_t value);

    // Stream-style forms of the appends.
    LogLine& operator<<(const char* text) { return appendCString(text); }
    LogLine& operator<<(const std::string& text) { return appendString(text); }
    LogLine& operator<<(std::string_view text) { return appendView(text.data(), text.size()); }
    LogLine& operator<<(char c) { return appendView(&c, 1); }
    LogLine& operator<<(double value) { return appendDouble(value); }
    LogLine& operator<<(const VORPA::IPAddress& address) { return appendAddress(address); }
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogLine& operator<<(T value) {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) <= 4)
                return appendInt(static_cast<int32_t>(value));
            else
                return appendInt64(static_cast<int64_t>(value));
        } else {
            if constexpr (sizeof(T) <= 4)
                return appendUInt(static_cast<uint32_t>(value));
            else
                return appendUInt64(static_cast<uint64_t>(value));
        }
    }
    LogLine& operator<<(bool value) { return appendInt(value ? 1 : 0); }

  private:
    LogLine(LogRecord* record, bool owner) : record_(record), owner_(owner) {}
    static LogLine start(uint32_t facility, int32_t severity);
    LogLine& copyBytes(const char* data, size_t n);

    LogRecord* record_ = nullptr;
    bool owner_ = false;
};
