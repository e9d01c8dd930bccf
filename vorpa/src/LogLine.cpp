/*
 * Builds one log line in a heap LogRecord and sends it when the owning LogLine is destroyed or
 * assigned over. start works out the priority, drops the line when its severity is above
 * logLevel(), and otherwise copies in the fixed prefix, which stampLogText later overwrites in
 * place with the priority and time. Each append method writes after the current length and keeps
 * the text NUL-terminated; on a LogLine with no record every append does nothing. Ownership moves
 * with the LogLine, and destroyRecord emits through the current LogTarget before it deletes.
 */
#include "vorpa/LogLine.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "vorpa/IPAddress.h"
#include "vorpa/LogTarget.h"

namespace {

constexpr size_t kCapacity = LogRecord::kCapacity;

// snprintf into the remaining space; the text stays NUL-terminated and at most
// kCapacity - 1 characters long.
template <typename T> void appendFormatted(LogRecord& r, const char* format, T value) {
    const size_t used = static_cast<size_t>(r.length);
    const size_t room = kCapacity - used;
    const int written = std::snprintf(r.text + used, room, format, value);
    // On an encoding error the terminator is put back at the old end, so the text stays as it was
    // before this call.
    if (written < 0) {
        r.text[used] = '\0';
        return;
    }
    const size_t added = static_cast<size_t>(written);
    // When the output was cut, snprintf stored room - 1 characters, so the length lands on
    // kCapacity - 1; with room 4 and written 7, three characters are kept.
    r.length = added < room ? used + added : kCapacity - 1;
}

} // namespace

LogLine LogLine::start(uint32_t facility, int32_t severity) {
    // Severity sits in the low three bits with the facility above them, so facility 1 with
    // severity 3 gives 11; the cast keeps only eight bits.
    const uint8_t priority = static_cast<uint8_t>(facility * 8u + static_cast<uint32_t>(severity));
    // Only the severity bits are tested; with the initial level of -1 every severity from 0 up is
    // dropped, and the line carries no record.
    if (static_cast<int32_t>(priority & 7) > logLevel()) return LogLine(nullptr, false);
    LogRecord* r = new (std::nothrow) LogRecord;
    // Allocation failure is not reported; the line becomes a no-op just like a filtered one.
    if (r == nullptr) return LogLine(nullptr, false);
    r->priority = priority;
    // The prefix is copied with its terminator, and the stamp later writes over its bytes up to
    // index 20, so appended text always follows that reserved area.
    std::memcpy(r->text, LogRecord::kPrefix, LogRecord::kPrefixLength + 1);
    r->length = LogRecord::kPrefixLength;
    return LogLine(r, true);
}

static uint32_t currentFacility() {
    const LogTarget* target = currentLogTarget();
    // Facility 0 is used when no target is installed.
    return target != nullptr ? target->logFacility() : 0;
}

// Takes the facility from the current target, unlike withSeverity, which always passes 0.
LogLine::LogLine(int32_t severity) : LogLine(start(currentFacility(), severity)) {}

LogLine::LogLine(LogLine&& other) noexcept : record_(other.record_), owner_(other.owner_) {
    // The source keeps its pointer but stops owning it, so only this object emits and deletes the
    // record.
    if (other.record_ != nullptr) other.owner_ = false;
}

LogLine& LogLine::operator=(LogLine&& other) noexcept {
    if (this != &other) {
        // The record held before the assignment is emitted and freed first, so assigning over a
        // live line sends it.
        if (owner_) destroyRecord(record_);
        record_ = other.record_;
        owner_ = other.owner_;
        if (other.record_ != nullptr) other.owner_ = false;
    }
    return *this;
}

LogLine::~LogLine() {
    if (owner_) destroyRecord(record_);
}

LogLine LogLine::withText(int32_t severity, const char* text) {
    LogLine line(severity);
    line.appendCString(text);
    return line;
}

LogLine LogLine::withString(int32_t severity, const std::string& text) {
    LogLine line(severity);
    line.appendString(text);
    return line;
}

LogLine LogLine::withSeverity(int32_t severity) {
    return start(0, severity);
}

LogLine LogLine::withFacility(uint32_t facility, int32_t severity) {
    return start(facility, severity);
}

// The LogLine takes ownership of record, which must come from new because destroyRecord deletes
// it.
LogLine LogLine::wrap(LogRecord* record) {
    return LogLine(record, true);
}

bool LogLine::enabled(int32_t severity) {
    // Runs the same test as start without allocating, so callers can skip building text that would
    // be dropped.
    const uint8_t priority = static_cast<uint8_t>(currentFacility() * 8u + static_cast<uint32_t>(severity));
    return static_cast<int32_t>(priority & 7) <= logLevel();
}

void LogLine::emit(LogRecord& record) {
    LogTarget* target = currentLogTarget();
    // With no target the text is discarded; destroyRecord still deletes the record.
    if (target == nullptr) return;
    // Stamping writes into record.text itself, so the record is changed just before it is deleted.
    const StampedText stamped =
        stampLogText(record.priority, record.text, static_cast<size_t>(record.length));
    target->sendStamped(stamped.text, stamped.length);
}

void LogLine::destroyRecord(LogRecord* record) {
    if (record == nullptr) return;
    emit(*record);
    delete record;
}

LogLine& LogLine::appendUShort(uint16_t value) {
    if (record_) appendFormatted(*record_, "%u", static_cast<unsigned>(value));
    return *this;
}

LogLine& LogLine::appendInt(int32_t value) {
    if (record_) appendFormatted(*record_, "%d", static_cast<int>(value));
    return *this;
}

LogLine& LogLine::appendUInt(uint32_t value) {
    if (record_) appendFormatted(*record_, "%u", static_cast<unsigned>(value));
    return *this;
}

LogLine& LogLine::appendLong(int32_t value) {
    if (record_) appendFormatted(*record_, "%lld", static_cast<long long>(value));
    return *this;
}

LogLine& LogLine::appendULong(uint32_t value) {
    if (record_) appendFormatted(*record_, "%llu", static_cast<unsigned long long>(value));
    return *this;
}

LogLine& LogLine::appendInt64(int64_t value) {
    if (record_) appendFormatted(*record_, "%lld", static_cast<long long>(value));
    return *this;
}

LogLine& LogLine::appendUInt64(uint64_t value) {
    if (record_) appendFormatted(*record_, "%llu", static_cast<unsigned long long>(value));
    return *this;
}

LogLine& LogLine::appendDouble(double value) {
    if (record_) appendFormatted(*record_, "%lf", value);
    return *this;
}

LogLine& LogLine::appendCString(const char* text) {
    // A null pointer appends nothing rather than handing it to printf.
    if (record_ && text != nullptr) appendFormatted(*record_, "%s", text);
    return *this;
}

// Unlike appendFormatted, this never truncates: the bytes go in only when used + n + 1 is below
// kCapacity, otherwise the whole append is skipped.
LogLine& LogLine::copyBytes(const char* data, size_t n) {
    if (record_ == nullptr) return *this;
    const size_t used = static_cast<size_t>(record_->length);
    // Testing n first keeps used + 1 + n from wrapping around when n is huge.
    if (n >= kCapacity || used + 1 + n >= kCapacity) return *this;
    // memcpy is skipped for n of 0, where data may be null.
    if (n != 0) std::memcpy(record_->text + used, data, n);
    record_->length = used + n;
    record_->text[used + n] = '\0';
    return *this;
}

LogLine& LogLine::appendString(const std::string& text) {
    return copyBytes(text.data(), text.size());
}

LogLine& LogLine::appendView(const char* data, size_t n) {
    return copyBytes(data, n);
}

LogLine& LogLine::appendAddress(const VORPA::IPAddress& address) {
    if (record_ == nullptr) return *this;
    char buffer[VORPA::IPAddress::kMaxTextLength + 1];
    // The address goes in whole or not at all, since copyBytes refuses text that does not fit.
    const size_t n = address.writeTextWithScopeAndPort(buffer);
    return copyBytes(buffer, n);
}

LogLine& LogLine::appendHex64(uint64_t value) {
    if (record_ == nullptr) return *this;
    const size_t used = static_cast<size_t>(record_->length);
    // Needs room for 16 digits plus the terminator; otherwise nothing is written.
    if (used + 17 >= kCapacity) return *this;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i)
        record_->text[used + static_cast<size_t>(i)] = digits[(value >> (60 - 4 * i)) & 0xf];
    record_->length = used + 16;
    record_->text[used + 16] = '\0';
    return *this;
}
