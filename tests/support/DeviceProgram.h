// A device program for the configuration program's tests: a sink (or a
// control endpoint behind one) that registers with the device's responder
// like TestSinkProgram and answers, on its own UDP port:
//
//   52-55  the sink's setting items (listing, values, options, writes, finish)
//   58-63  the control table (client, entry count and kinds, value read and set)
//   66-69  icons of families 1 and 2
//   74     the bare SYNCHRO_CHANNEL_REQ of a registration
//
// Every request is recorded (code, flags, parameters); writes and finishing
// requests also go to the device's event list as "<name> write <item> <text
// or value>", "<name> apply", "<name> discard" (with " lost" when the program
// was silent). Knobs make it report another entry count, answer a value read
// with the wrong id, answer value sets late, or refuse writes.
#pragma once

#include "support/DeviceEvents.h"
#include "support/TestSinkProgram.h"

#include "quorvel/message/IconImage.h"
#include "quorvel/message/SettingItem.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// One entry of the control table.
struct ControlValue {
    // 1 status (value = the 48-bit form of a format word), 2 volume (hundredths of a dB).
    uint16_t kind = 0;
    uint64_t value = 0;
    // The flags word of the value answer; bit 0 must be set, bit 1 = playing.
    uint16_t flags = 1;
};

struct DeviceProgramConfig {
    TestSinkConfig sink;
    // The name in the event list.
    std::string name = "sink 1";
    std::vector<ControlValue> controls;
    // The entry count the program reports; controls.size() when negative.
    int32_t reportedCount = -1;
    // A value answer for this id names the next id instead (0: none).
    uint16_t wrongIdFor = 0;
    // Each answer to a value set (62 with the set bit) this late.
    uint32_t setLateMs = 0;
    // Each answer to an entry request (60) or a value read (62) this late.
    uint32_t controlLateMs = 0;
    std::vector<QUORVEL::SettingItem> items;
    bool refuseWrites = false;
    // Icons by selector (family << 16 | icon number), families 1 and 2, sent
    // at most iconPiece pixels a piece (0: as asked, up to 300 of a row).
    std::map<uint32_t, QUORVEL::IconImage> icons;
    uint32_t iconPiece = 0;
};

// One request the program received.
struct ProgramRequest {
    uint16_t code = 0;
    uint16_t flags = 0;
    std::array<uint16_t, 4> p{};
    uint64_t value64() const {
        return uint64_t{p[0]} | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 32 | uint64_t{p[3]} << 48;
    }
};

class DeviceProgram : public TestSinkProgram {
  public:
    // The "sink played" status word of a stream format (bits 0-15 and 32-63 of the
    // format word packed into 48 bits), as a device reports it.
    static uint64_t statusValueOf(uint64_t formatWord) {
        return (formatWord & 0xFFFF) | ((formatWord >> 32) & 0xFFFFFFFFull) << 16;
    }

    explicit DeviceProgram(DeviceProgramConfig config, DeviceEvents* events = nullptr);
    ~DeviceProgram() override;

    // While this says true the program answers nothing (the device restarts).
    void setSilence(std::function<bool()> silent);

    std::vector<ProgramRequest> requests() const;
    // Requests of one code.
    std::vector<ProgramRequest> requests(uint16_t code) const;
    void clearRequests();
    std::vector<ControlValue> controls() const;
    void setControl(size_t index, ControlValue value);
    std::vector<QUORVEL::SettingItem> items() const;
    // Every later write is refused (flags 0).
    void setRefuseWrites(bool on);
    // The next n control requests (58, 60, 62) get no answer; the program
    // answers everything else meanwhile.
    void ignoreControlRequests(int n);
    // The client id of the last request 58.
    uint64_t clientId() const;

  protected:
    void onDatagram(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) override;

  private:
    void reply(const VORPA::IPAddress& to, uint16_t code, uint16_t flags, uint16_t p0, uint16_t p1,
               uint16_t p2, uint16_t p3, const void* payload = nullptr, size_t size = 0);
    void onItem(const ProgramRequest& r, const VORPA::IPAddress& sender);
    void onValue(const ProgramRequest& r, const std::string& text, const VORPA::IPAddress& sender,
                 bool silent);
    void onControl(const ProgramRequest& r, const VORPA::IPAddress& sender);
    void onIcon(const ProgramRequest& r, const VORPA::IPAddress& sender);
    std::string itemText(const QUORVEL::SettingItem& item) const;

    DeviceEvents* events_;
    mutable std::mutex mutex_; // guards everything below
    DeviceProgramConfig config_;
    std::function<bool()> silent_;
    std::vector<ProgramRequest> requests_;
    uint64_t clientId_ = 0;
    int ignoreControl_ = 0;
};

} // namespace qvtest
