// The audio-stream driver interface IASIO as a host and a driver use it: its
// scalar types, records, host callbacks, result codes, selectors and the
// interface's 24 slots in order. The interface's `long` is 32 bits on both
// builds (int32_t here); the records are laid out with 4-byte packing, as the
// interface's other platform lays them out, and their sizes are checked below.
#pragma once

#include "platform/com.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Scalars and result codes

using ASIOBool = int32_t;
constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

using ASIOError = int32_t;
constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3F4847A0; // a future() call was understood
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

using ASIOSampleRate = double;

using ASIOSampleType = int32_t;
constexpr ASIOSampleType ASIOSTInt16MSB = 0;
constexpr ASIOSampleType ASIOSTInt24MSB = 1;
constexpr ASIOSampleType ASIOSTInt32MSB = 2;
constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
constexpr ASIOSampleType ASIOSTInt32MSB16 = 8;
constexpr ASIOSampleType ASIOSTInt32MSB18 = 9;
constexpr ASIOSampleType ASIOSTInt32MSB20 = 10;
constexpr ASIOSampleType ASIOSTInt32MSB24 = 11;
constexpr ASIOSampleType ASIOSTInt16LSB = 16;
constexpr ASIOSampleType ASIOSTInt24LSB = 17; // packed, 3 bytes
constexpr ASIOSampleType ASIOSTInt32LSB = 18;
constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;
constexpr ASIOSampleType ASIOSTDSDInt8LSB1 = 32; // DSD, 8 bits per byte, least significant bit first
constexpr ASIOSampleType ASIOSTDSDInt8MSB1 = 33; // DSD, 8 bits per byte, most significant bit first
constexpr ASIOSampleType ASIOSTDSDInt8NER8 = 40;

// ---------------------------------------------------------------------------
// Records

#pragma pack(push, 4)

// A 64-bit count as two 32-bit halves.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};

// Nanoseconds of the system clock as two 32-bit halves.
struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;
    ASIOBool isInput;
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;
    int32_t channelNum;
    void* buffers[2]; // the two halves, filled by the driver
};

// Time-info flags.
constexpr uint32_t kSystemTimeValid = 1;
constexpr uint32_t kSamplePositionValid = 1 << 1;
constexpr uint32_t kSampleRateValid = 1 << 2;
constexpr uint32_t kSpeedValid = 1 << 3;
constexpr uint32_t kSampleRateChanged = 1 << 4;
constexpr uint32_t kClockSourceChanged = 1 << 5;

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};

// Time-code flags.
constexpr uint32_t kTcValid = 1;
constexpr uint32_t kTcRunning = 1 << 1;
constexpr uint32_t kTcReverse = 1 << 2;
constexpr uint32_t kTcOnspeed = 1 << 3;
constexpr uint32_t kTcStill = 1 << 4;
constexpr uint32_t kTcSpeedValid = 1 << 8;

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};

struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// The record of the I/O-format selectors of future().
using ASIOIoFormatType = int32_t;
constexpr ASIOIoFormatType kASIOFormatInvalid = -1;
constexpr ASIOIoFormatType kASIOPCMFormat = 0;
constexpr ASIOIoFormatType kASIODSDFormat = 1;

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    char future[512 - sizeof(ASIOIoFormatType)];
};

// The host's callbacks, handed to createBuffers.
struct ASIOCallbacks {
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sampleRate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

#pragma pack(pop)

static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "64-bit pairs");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource is 48 bytes");
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo is 52 bytes");
static_assert(sizeof(ASIOBufferInfo) == (sizeof(void*) == 4 ? 16 : 24), "ASIOBufferInfo is 16 / 24 bytes");
static_assert(sizeof(AsioTimeInfo) == 48, "AsioTimeInfo is 48 bytes");
static_assert(sizeof(ASIOTimeCode) == 84, "ASIOTimeCode is 84 bytes");
static_assert(sizeof(ASIOTime) == 148, "ASIOTime is 148 bytes");
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64, "ASIOTime layout");
static_assert(sizeof(ASIOIoFormat) == 512, "ASIOIoFormat is 512 bytes");
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*), "ASIOCallbacks holds four pointers");

// ---------------------------------------------------------------------------
// Selectors

// asioMessage selectors (driver to host).
constexpr int32_t kAsioSelectorSupported = 1;
constexpr int32_t kAsioEngineVersion = 2;
constexpr int32_t kAsioResetRequest = 3;
constexpr int32_t kAsioBufferSizeChange = 4;
constexpr int32_t kAsioResyncRequest = 5;
constexpr int32_t kAsioLatenciesChanged = 6;
constexpr int32_t kAsioSupportsTimeInfo = 7;
constexpr int32_t kAsioSupportsTimeCode = 8;
constexpr int32_t kAsioMMCCommand = 9;
constexpr int32_t kAsioSupportsInputMonitor = 10;
constexpr int32_t kAsioSupportsInputGain = 11;
constexpr int32_t kAsioSupportsInputMeter = 12;
constexpr int32_t kAsioSupportsOutputGain = 13;
constexpr int32_t kAsioSupportsOutputMeter = 14;
constexpr int32_t kAsioOverload = 15;

// future() selectors (host to driver).
constexpr int32_t kAsioEnableTimeCodeRead = 1;
constexpr int32_t kAsioDisableTimeCodeRead = 2;
constexpr int32_t kAsioSetInputMonitor = 3;
constexpr int32_t kAsioTransport = 4;
constexpr int32_t kAsioSetInputGain = 5;
constexpr int32_t kAsioGetInputMeter = 6;
constexpr int32_t kAsioSetOutputGain = 7;
constexpr int32_t kAsioGetOutputMeter = 8;
constexpr int32_t kAsioCanInputMonitor = 9;
constexpr int32_t kAsioCanTimeInfo = 10;
constexpr int32_t kAsioCanTimeCode = 11;
constexpr int32_t kAsioCanTransport = 12;
constexpr int32_t kAsioCanInputGain = 13;
constexpr int32_t kAsioCanInputMeter = 14;
constexpr int32_t kAsioCanOutputGain = 15;
constexpr int32_t kAsioCanOutputMeter = 16;
constexpr int32_t kAsioOptionalOne = 17;
constexpr int32_t kAsioSetIoFormat = 0x23111961;
constexpr int32_t kAsioGetIoFormat = 0x23111983;
constexpr int32_t kAsioCanDoIoFormat = 0x23112004;

// ---------------------------------------------------------------------------
// The interface: slots 0-2 from IUnknown, then 3 (init) to 23 (outputReady).
// The interface id a driver answers is its own class id.

struct IASIO : IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;   // 3
    virtual void getDriverName(char* name) = 0;   // 4: at most 32 bytes
    virtual int32_t getDriverVersion() = 0;       // 5
    virtual void getErrorMessage(char* text) = 0; // 6: at most 124 bytes
    virtual ASIOError start() = 0;                // 7
    virtual ASIOError stop() = 0;                 // 8
    virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0; // 9
    virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;        // 10
    virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;                                      // 11
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;                                 // 12
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;                                // 13
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;                                 // 14
    virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;            // 15
    virtual ASIOError setClockSource(int32_t reference) = 0;                                        // 16
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) = 0; // 17
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;                                    // 18
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    ASIOCallbacks* callbacks) = 0; // 19
    virtual ASIOError disposeBuffers() = 0;                        // 20
    virtual ASIOError controlPanel() = 0;                          // 21
    virtual ASIOError future(int32_t selector, void* opt) = 0;     // 22
    virtual ASIOError outputReady() = 0;                           // 23

  protected:
    ~IASIO() = default;
};

// ---------------------------------------------------------------------------
// The host's side: the list of installed drivers and creating one of them.

namespace platform {

// One installed driver, from its key below SOFTWARE\ASIO in the local-machine root.
struct AsioDriverEntry {
    std::string name;        // the key's name
    std::string classIdText; // its "CLSID" value
    std::string description; // its "Description" value
};

// Every installed driver of this process's view, in the registry's key order.
// Keys without a readable "CLSID" value are left out.
std::vector<AsioDriverEntry> asioDriverList();

// Creates the named driver as a host does: its class id from the driver entry,
// then platform::comCreateInstance with the class id as the interface id and no
// outer unknown. REGDB_E_CLASSNOTREG when the driver entry or its class id is
// missing or unreadable. The caller owns one reference.
HRESULT asioCreateDriver(const std::string& driverName, IASIO** driver);

} // namespace platform
