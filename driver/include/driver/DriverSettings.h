// The driver's configuration as read from its settings file: every key with
// its built-in default, the range rule that decides whether a value is taken,
// and the switch to the section "LOW" on machines with few processors.
//
// Numbers are read the way the C library's atoi reads them (leading blanks and
// a sign, digits up to the first other character, 0 without digits, saturated
// at the 32-bit limits) and then checked by the key's rule; a value outside the
// rule keeps the default. Text keys compare the whole value, case-sensitively.
// A key counts as present when its value is not empty. Times are written in
// microseconds and held in picoseconds.
#pragma once

#include "vorpa/IPAddress.h"
#include "vorpa/PicoTime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SettingsFile;

struct DriverSettings {
    // ThredMode bits the driver front reads.
    static constexpr uint32_t kThredProcessControl = 0x10; // with CpuSend: process control and affinity
    static constexpr uint32_t kThredSkipMtuTest = 0x2000;
    static constexpr int32_t kUnset = -1;

    // ---- Keys, in reading order, with their defaults ----
    bool dsdMsb = false;                                     // DSDMSB "enable"
    uint32_t pcmRequest = 32;                                // PCMRequest bits
    bool pcmConvert32 = false;                               // PCMRequest "CovertS32"
    uint32_t startDelay = 0;                                 // StartDelay, microseconds (kept as written)
    VORPA::IPAddress targetAddress;                          // TargetAddress
    uint16_t targetPO = 0;                                   // TargetPO: sink number
    std::vector<VORPA::IPAddress> findIP;                    // FindIP
    uint32_t asioBufferSize = 0;                             // ASIOBufferSize (0: none fixed)
    uint32_t asioBufferSizeMin = 1;                          // ASIOBufferSizeMin
    uint32_t asioBufferSizeMax = 16384;                      // ASIOBufferSizeMax
    uint32_t asioBufferSizePre = 512;                        // ASIOBufferSizePre
    uint32_t syncBufferCount = 6;                            // SyncBufferCount
    int32_t cpuLow = 0;                                      // CPULOW (0: none)
    PicoTime cycleTime = PicoTime::fromMicroseconds(1000);   // CycleTime
    PicoTime cycleMinTime;                                   // CycleMinTime
    PicoTime targetProfileLimitTime;                         // TargetProfileLimitTime (0: off)
    uint16_t fragment = 0;                                   // Fragment: packets per cycle (0: profile's)
    bool fragmentOptimize = false;                           // Fragment "Optimize"
    uint32_t thredMode = 1;                                  // ThredMode
    PicoTime infoCycle = PicoTime::fromMicroseconds(100000); // InfoCycle
    bool flexEnable = false;                                 // FlexCycle "enable" (also "random", "max")
    bool flexFixAsio = false;                                // FlexCycle "fixAsio"
    bool flexRandom = false;                                 // FlexCycle "random"
    bool flexMax = false;                                    // FlexCycle "max"
    bool asioBufferMulti = false;                            // ASIOBufferMulti "enable"
    uint16_t interfaceIndex = 0;                             // Interface (0: every interface)
    bool interLoopback = false;                              // InterLoopback "enable"
    PicoTime latencyBuffer;                                  // LatencyBuffer
    bool phaseInvert = false;                                // Phase "Invert"
    bool nopBreak = false;                                   // NopBreak "enable"
    int32_t cpuSend = kUnset;                                // CpuSend core
    int32_t cpuOtherFirst = kUnset;                          // CpuOther first core
    int32_t cpuOtherCount = kUnset;                          // CpuOther core count
    bool ackProcessctl = false;                              // AckProcessctl "enable"

    // ---- What the last load saw (for logs and tests) ----
    bool lowProfile = false;  // the keys after CPULOW came from section "LOW"
    bool debugLoaded = false; // debug.inf beside the settings file was merged
    int32_t debugLevel = -1;  // the log level the Debug key asked for (6, 7), else -1

    bool cpuSendSet() const { return cpuSend != kUnset; }
    bool cpuOtherSet() const { return cpuOtherFirst != kUnset; }
    // Whether the process-control peer is told about this process: ThredMode
    // bit 0x10 with CpuSend set, or CpuOther set.
    bool wantsProcessControl() const {
        return ((thredMode & kThredProcessControl) != 0 && cpuSendSet()) || cpuOtherSet();
    }

    // Sets every default, then reads the file at path (with debug.inf from its
    // folder merged in) and applies the Debug key's log level. processors is
    // the machine's processor count for the CPULOW rule. False, with every
    // field at its default and no log level set, when the file does not load.
    bool load(const std::string& path, uint32_t processors);
    // The same with the machine's own processor count.
    bool load(const std::string& path);

    // Reads the keys from a loaded settings object (no logs, no log level).
    void read(SettingsFile& file, uint32_t processors);

    // atoi: see the top of this file.
    static int32_t parseNumber(std::string_view text);
};
