// A stand-in driver module for the configuration program's tests: it exports
// DllQuorvelfind like the driver, with answers the test chooses through
// environment variables read at each call, and keeps a log of the operations
// called, which the test reads through FakeQuorvelFindCalls.
//
//   QV_FAKE_SETTINGS_PATH  slot 1        QV_FAKE_FIND_VALUE   slot 4 (decimal)
//   QV_FAKE_PRODUCT_IDS    slot 3 (comma-separated decimals)
//   QV_FAKE_PRODUCT_TAG    slot 5 (decimal)
//   QV_FAKE_UPDATE_PATH    slot 6        QV_FAKE_VERSION      slot 7

#include "driver/asio_quorvel_find_call.h"
#include "platform/module.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex gLock;
std::string gCalls;

void called(const char* what) {
    std::lock_guard<std::mutex> lock(gLock);
    if (!gCalls.empty()) gCalls += ' ';
    gCalls += what;
}

std::string text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : std::string();
}

uint64_t number(const char* name) {
    return std::strtoull(text(name).c_str(), nullptr, 10);
}

class FakeFind : public QUORVEL::asio_quorvel_find_call {
  public:
    ~FakeFind() override { called("0"); }
    std::string settingsPath() override {
        called("1");
        return text("QV_FAKE_SETTINGS_PATH");
    }
    std::string factorySettingsPath() override {
        called("2");
        return std::string();
    }
    std::vector<uint64_t> productIds() override {
        called("3");
        std::vector<uint64_t> ids;
        const std::string list = text("QV_FAKE_PRODUCT_IDS");
        for (size_t start = 0; start < list.size();) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            ids.push_back(std::strtoull(list.substr(start, comma - start).c_str(), nullptr, 10));
            start = comma + 1;
        }
        return ids;
    }
    uint64_t findValue() override {
        called("4");
        return number("QV_FAKE_FIND_VALUE");
    }
    uint64_t productTag() override {
        called("5");
        return number("QV_FAKE_PRODUCT_TAG");
    }
    std::string updatePath() override {
        called("6");
        return text("QV_FAKE_UPDATE_PATH");
    }
    std::string versionName() override {
        called("7");
        return text("QV_FAKE_VERSION");
    }
};

} // namespace

extern "C" QV_EXPORT QUORVEL::asio_quorvel_find_call* DllQuorvelfind() {
    called("new");
    return new FakeFind;
}

// The operations called so far, in order: "new" for the export, then the slot
// numbers ("0" is the deleting destructor).
extern "C" QV_EXPORT const char* FakeQuorvelFindCalls() {
    static std::string copy;
    std::lock_guard<std::mutex> lock(gLock);
    copy = gCalls;
    return copy.c_str();
}
