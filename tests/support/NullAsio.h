// A stand-in driver object for tests of the COM layer: aggregation-capable,
// answers IASIO for its class id, and refuses every driver call with
// ASE_NotPresent (init with ASIOFalse).
#pragma once

#include "platform/asio.h"
#include "platform/com.h"

#include <atomic>

namespace qvtest {

class NullAsio final : public IASIO, public CUnknown {
  public:
    // {5A1F0C3E-2B7D-4E91-8C64-D3A0B9F2E715}
    static constexpr CLSID classId = {
        0x5a1f0c3e, 0x2b7d, 0x4e91, {0x8c, 0x64, 0xd3, 0xa0, 0xb9, 0xf2, 0xe7, 0x15}};
    // The factory template's create function.
    static CUnknown* create(IUnknown* outer, HRESULT* result);
    // Objects destroyed since the process started.
    static std::atomic<int> destroyed;

    explicit NullAsio(IUnknown* outer);
    ~NullAsio() override;

    QV_DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    ASIOBool init(void*) override { return ASIOFalse; }
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override { return 0; }
    void getErrorMessage(char* text) override;
    ASIOError start() override { return ASE_NotPresent; }
    ASIOError stop() override { return ASE_NotPresent; }
    ASIOError getChannels(int32_t*, int32_t*) override { return ASE_NotPresent; }
    ASIOError getLatencies(int32_t*, int32_t*) override { return ASE_NotPresent; }
    ASIOError getBufferSize(int32_t*, int32_t*, int32_t*, int32_t*) override { return ASE_NotPresent; }
    ASIOError canSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getSampleRate(ASIOSampleRate*) override { return ASE_NotPresent; }
    ASIOError setSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getClockSources(ASIOClockSource*, int32_t*) override { return ASE_NotPresent; }
    ASIOError setClockSource(int32_t) override { return ASE_NotPresent; }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return ASE_NotPresent; }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return ASE_NotPresent; }
    ASIOError createBuffers(ASIOBufferInfo*, int32_t, int32_t, ASIOCallbacks*) override {
        return ASE_NotPresent;
    }
    ASIOError disposeBuffers() override { return ASE_NotPresent; }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(int32_t, void*) override { return ASE_NotPresent; }
    ASIOError outputReady() override { return ASE_NotPresent; }
};

// The factory templates of the stand-in: one entry for NullAsio.
extern const CFactoryTemplate nullAsioTemplates[];

} // namespace qvtest
