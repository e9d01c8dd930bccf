/*
 * Gives the host its driver objects and runs every IASIO call on them. create builds an
 * AsioQuorvelCom that owns one AsioQuorvel and reports through the result pointer why it failed.
 * Each interface method forwards to the owned driver through guarded, which passes a general
 * failure value and an out-of-memory value to AsioCallBoundary::run. keepFailure writes the text
 * that getErrorMessage later returns. The destructor gives the driver to AsioQuorvel::release, so
 * the driver may be deleted on its buffer thread rather than here.
 */
#include "driver/AsioQuorvelCom.h"

#include "driver/AsioCallBoundary.h"
#include "driver/AsioQuorvelFactory.h"

#include "vorpa/LogLine.h"

#include <cstdio>
#include <exception>
#include <new>
#include <utility>

// If the constructor throws, this returns null and sets *result: E_OUTOFMEMORY for bad_alloc,
// E_FAIL for anything else. A null result pointer only means the reason is logged and nowhere
// else.
CUnknown* AsioQuorvelCom::create(IUnknown* outer, HRESULT* result) {
    AsioQuorvelCom* object = nullptr;
    try {
        object = new AsioQuorvelCom(outer);
    } catch (const std::bad_alloc&) {
        LogLine(3) << "driver object: out of memory";
        if (result != nullptr) *result = E_OUTOFMEMORY;
        return nullptr;
    } catch (const std::exception& e) {
        LogLine(3) << "driver object: " << e.what();
        if (result != nullptr) *result = E_FAIL;
        return nullptr;
    } catch (...) {
        LogLine(3) << "driver object: construction failed";
        if (result != nullptr) *result = E_FAIL;
        return nullptr;
    }
    // Without its session socket the object could never play: the factory
    // frees it and hands the failure to the host.
    if (!object->driver_->sessionSocketReady()) {
        LogLine(3) << "driver object: session socket not open";
        if (result != nullptr) *result = E_FAIL;
    } else if (result != nullptr) {
        *result = S_OK;
    }
    // When the session socket is not open, the object is still returned together with E_FAIL. A
    // caller must therefore test result, not only the pointer.
    return object;
}

// The AsioQuorvel is built in the initializer. Any exception from its constructor (settings,
// sockets, log sender) therefore reaches create's catch clauses.
AsioQuorvelCom::AsioQuorvelCom(IUnknown* outer, const std::string& driverFolder, const DriverTimes& times)
    : CUnknown("AsioQuorvel", outer), driver_(std::make_unique<AsioQuorvel>(driverFolder, times)) {}

AsioQuorvelCom::~AsioQuorvelCom() {
    // Moving driver_ out leaves the member empty. If the host releases the driver from inside its
    // buffer switch, release hands deletion to that thread. Otherwise the unique_ptr destroys the
    // driver before release returns.
    AsioQuorvel::release(std::move(driver_));
}

// A null out-pointer gives E_POINTER. The class id is accepted as the IASIO interface id, and
// every other id goes to the base class.
HRESULT AsioQuorvelCom::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == CLSID_AsioQuorvel) return GetInterface(static_cast<IASIO*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// snprintf cuts the text at kErrorTextSize. For example, name "start" and what "bad" give "start
// failed: bad!". A null what becomes "unknown error".
void AsioCallBoundary::keepFailure(AsioQuorvel& driver, const char* name, const char* what) noexcept {
    char text[AsioQuorvel::kErrorTextSize];
    std::snprintf(text, sizeof text, "%s failed: %s!", name, what != nullptr ? what : "unknown error");
    LogLine(3) << text;
    driver.setErrorText(text);
}

// All wrappers below go through here, so each host call shares one exception boundary bound to the
// owned driver.
template <typename R, typename F>
R AsioQuorvelCom::guarded(const char* name, R failure, R noMemory, F&& call) noexcept {
    return AsioCallBoundary::run(*driver_, name, failure, noMemory, std::forward<F>(call));
}

// init has no separate out-of-memory answer, so both failure values are ASIOFalse.
ASIOBool AsioQuorvelCom::init(void* sysHandle) {
    return guarded("init", ASIOFalse, ASIOFalse, [&] { return driver_->init(sysHandle); });
}

// guarded needs a value type, so the void call is wrapped in a lambda that returns 0, and the 0 is
// dropped.
void AsioQuorvelCom::getDriverName(char* name) {
    guarded("getDriverName", 0, 0, [&] {
        driver_->getDriverName(name);
        return 0;
    });
}

int32_t AsioQuorvelCom::getDriverVersion() {
    return guarded("getDriverVersion", 0, 0, [&] { return driver_->getDriverVersion(); });
}

void AsioQuorvelCom::getErrorMessage(char* text) {
    guarded("getErrorMessage", 0, 0, [&] {
        driver_->getErrorMessage(text);
        return 0;
    });
}

// Every ASIOError method maps a general failure to ASE_HWMalfunction and an allocation failure to
// ASE_NoMemory. The explicit lambda return type keeps R equal to ASIOError, even when the
// forwarded call's type differs.
#define QV_GUARDED_CALL(name, ...)                                                                           \
    guarded(name, ASE_HWMalfunction, ASE_NoMemory, [&]() -> ASIOError { return __VA_ARGS__; })

ASIOError AsioQuorvelCom::start() {
    return QV_GUARDED_CALL("start", driver_->start());
}
ASIOError AsioQuorvelCom::stop() {
    return QV_GUARDED_CALL("stop", driver_->stop());
}
ASIOError AsioQuorvelCom::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    return QV_GUARDED_CALL("getChannels", driver_->getChannels(numInputChannels, numOutputChannels));
}
ASIOError AsioQuorvelCom::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    return QV_GUARDED_CALL("getLatencies", driver_->getLatencies(inputLatency, outputLatency));
}
ASIOError AsioQuorvelCom::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                        int32_t* granularity) {
    return QV_GUARDED_CALL("getBufferSize",
                           driver_->getBufferSize(minSize, maxSize, preferredSize, granularity));
}
ASIOError AsioQuorvelCom::canSampleRate(ASIOSampleRate sampleRate) {
    return QV_GUARDED_CALL("canSampleRate", driver_->canSampleRate(sampleRate));
}
ASIOError AsioQuorvelCom::getSampleRate(ASIOSampleRate* sampleRate) {
    return QV_GUARDED_CALL("getSampleRate", driver_->getSampleRate(sampleRate));
}
ASIOError AsioQuorvelCom::setSampleRate(ASIOSampleRate sampleRate) {
    return QV_GUARDED_CALL("setSampleRate", driver_->setSampleRate(sampleRate));
}
ASIOError AsioQuorvelCom::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    return QV_GUARDED_CALL("getClockSources", driver_->getClockSources(clocks, numSources));
}
ASIOError AsioQuorvelCom::setClockSource(int32_t reference) {
    return QV_GUARDED_CALL("setClockSource", driver_->setClockSource(reference));
}
ASIOError AsioQuorvelCom::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    return QV_GUARDED_CALL("getSamplePosition", driver_->getSamplePosition(samplePosition, timeStamp));
}
ASIOError AsioQuorvelCom::getChannelInfo(ASIOChannelInfo* info) {
    return QV_GUARDED_CALL("getChannelInfo", driver_->getChannelInfo(info));
}
ASIOError AsioQuorvelCom::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                        ASIOCallbacks* callbacks) {
    return QV_GUARDED_CALL("createBuffers",
                           driver_->createBuffers(bufferInfos, numChannels, bufferSize, callbacks));
}
ASIOError AsioQuorvelCom::disposeBuffers() {
    return QV_GUARDED_CALL("disposeBuffers", driver_->disposeBuffers());
}
ASIOError AsioQuorvelCom::controlPanel() {
    return QV_GUARDED_CALL("controlPanel", driver_->controlPanel());
}
ASIOError AsioQuorvelCom::future(int32_t selector, void* opt) {
    return QV_GUARDED_CALL("future", driver_->future(selector, opt));
}
ASIOError AsioQuorvelCom::outputReady() {
    return QV_GUARDED_CALL("outputReady", driver_->outputReady());
}
