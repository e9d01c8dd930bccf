// The driver's COM object: the interface a host calls, an aggregation-capable
// IUnknown, and one AsioQuorvel behind them. Every interface call runs through
// one boundary that catches whatever escapes the driver object, logs it, keeps
// its text for getErrorMessage and answers the interface's error code:
// ASE_NoMemory for a failed allocation, ASE_HWMalfunction for anything else,
// ASIOFalse from init; calls without a result just return.
#pragma once

#include "driver/AsioQuorvel.h"

#include "platform/asio.h"
#include "platform/com.h"

#include <memory>
#include <string>

class AsioQuorvelCom final : public IASIO, public CUnknown {
  public:
    // The factory template's create function. A driver object that cannot be
    // constructed (an exception, or a session socket that does not open) is
    // reported through result: E_OUTOFMEMORY or E_FAIL.
    static CUnknown* create(IUnknown* outer, HRESULT* result);

    // outer may be null. driverFolder and times as for AsioQuorvel (the
    // class factory gives neither).
    explicit AsioQuorvelCom(IUnknown* outer, const std::string& driverFolder = std::string(),
                            const DriverTimes& times = {});
    ~AsioQuorvelCom() override;

    // IUnknown slots 0-2: forwarded to the owner unknown.
    QV_DECLARE_IUNKNOWN
    // IASIO for the driver's class id, the non-delegating side for IUnknown.
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* text) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                            int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

    AsioQuorvel& driver() { return *driver_; }

  private:
    // Runs call on the driver object through AsioCallBoundary.
    template <typename R, typename F> R guarded(const char* name, R failure, R noMemory, F&& call) noexcept;

    std::unique_ptr<AsioQuorvel> driver_;
};
