// The driver object's life: construction (folder, settings file, log sender,
// settings, process control, timer resolution) and destruction.

#include "driver/AsioQuorvel.h"

#include "driver/SettingsResolution.h"
#include "driver/asio_quorvel_find.h"

#include "platform/process.h"
#include "platform/shell.h"
#include "platform/timer.h"
#include "quorvel/message/UdpRequest.h"
#include "vorpa/LogLine.h"
#include "vorpa/LogSink.h"
#include "vorpa/PathUtil.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kTimerPeriodMs = 1;
constexpr size_t kSessionPacketSize = 4096;
constexpr uint16_t kNoCore = 0xFFFF;
// Flags word of the process-control messages.
constexpr uint16_t kAnnounceFlags = 2;
constexpr uint16_t kReleaseFlags = 0;

// The low 16 bits of a core setting; unset gives the "no core" word.
uint16_t coreWord(int32_t value) {
    return value == DriverSettings::kUnset ? kNoCore : static_cast<uint16_t>(value);
}

} // namespace

// In this build the list's first entry is 0: no product filter.
const uint64_t AsioQuorvel::kProductIds[] = {0, ~0ull};

// ---------------------------------------------------------------------------
// Sockets and session

AsioQuorvelSockets::AsioQuorvelSockets()
    : raw(AsioQuorvel::makeSocket(true)), control(AsioQuorvel::makeSocket(false)) {}

AsioQuorvelSockets::~AsioQuorvelSockets() = default;

AsioQuorvel::Sync::Sync(AsioQuorvel& driver)
    : AsioQuorvelSockets(), SyncBuffer(control.get(), raw.get()), owner(driver),
      notifier([this](const HostNotifier::Run& run) { owner.askHostReset(run); }) {}

AsioQuorvel::Sync::~Sync() {
    unwatch();
    notifier.shutdown();
    stopThreads();
}

void AsioQuorvel::Sync::wake() {
    SyncBuffer::wake();
    if (state() == QUORVEL::SessionState::Stopped) streamEnded();
}

void AsioQuorvel::Sync::watch() {
    if (!notifier.start()) LogLine(4) << "no thread for host messages: a lost stream is not told to the host";
    watching_.store(true, std::memory_order_release);
    // A worker that failed before the watch began has said so already.
    if (state() == QUORVEL::SessionState::Stopped) streamEnded();
}

void AsioQuorvel::Sync::streamEnded() {
    if (watching_.exchange(false, std::memory_order_acq_rel)) notifier.post();
}

bool AsioQuorvel::Sync::controlSocketReady() const {
    return control->isOpen();
}

std::unique_ptr<VORPA::UDPV6> AsioQuorvel::makeSocket(bool raw) {
    auto socket = std::make_unique<VORPA::UDPV6>();
    if (raw) {
        socket->makeRaw();
        return socket;
    }
    socket->setPacketSize(kSessionPacketSize);
    if (socket->Socket::open(VORPA::Socket::UdpV6)) {
        socket->setBlocking(false);
        VORPA::IPAddress any;
        socket->bind(any);
    }
    return socket;
}

// ---------------------------------------------------------------------------
// Construction and destruction

std::string AsioQuorvel::moduleFolder() {
    // The folder of the file that holds this code, whatever that file is
    // called: the shared files are installed beside it.
    return directoryOf(modulePathOfAddress(reinterpret_cast<const void*>(&AsioQuorvel::moduleFolder)));
}

AsioQuorvel::AsioQuorvel(const std::string& driverFolder, const DriverTimes& times)
    : session_(*this), times_(times) {
    session_.setTimes(times_.protocol);
    session_.setSyncTimes(times_.sync);
    driverFolder_ = driverFolder.empty() ? moduleFolder() : withTrailingBackslash(driverFolder);

    // A new process-wide sender; the one it replaces stays alive, as other
    // driver objects may still be logging through it.
    LogSink::openDefault();

    productTag_ = QUORVEL::BuildIdentity::productTagValue();
    productIds_ = kProductIds;

    const SettingsResolution files = SettingsResolution::resolve(driverFolder_, platform::appDataFolder());
    settingsPath_ = files.settingsPath;
    factoryPath_ = files.factoryPath;
    userFileExists_ = files.userFileExists;
    factoryCopied_ = files.factoryCopied;
    configProgramPath_ = driverFolder_ + "quorvel_asio_configura";

    loadSettings();

    LogLine(6) << "settingOrgPath : " << factoryPath_;
    LogLine(6) << "Quorvel ASIO DLL : " << kVersionText;

    if (settings_.wantsProcessControl()) processControl(false);

    platform::timeBeginPeriod(kTimerPeriodMs);
    // The raise asks the system for prompt wake-ups; without the right to ask,
    // the stream runs on and its late cycles are the machine's own.
    if (platform::wakeLatencyHeld())
        LogLine(6) << "timer: wake-latency request held";
    else if (!platform::wakeLatencyNote().empty())
        LogLine(4) << "timer: no wake-latency request (" << platform::wakeLatencyNote()
                   << "), wake-ups as the system's idle states allow";
}

AsioQuorvel::~AsioQuorvel() {
    // No reset request from now on (one being made goes on: this may run
    // inside it, when the host releases the driver from there).
    session_.unwatch();
    session_.notifier.shutdown();
    // A stream still running is stopped and its buffers released before the
    // session goes; nothing here may leave the destructor by an exception.
    try {
        stop();
    } catch (...) {
        LogLine(3) << "stop failed in release";
    }
    try {
        disposeBuffers();
    } catch (...) {
        LogLine(3) << "disposeBuffers failed in release";
    }
    platform::timeEndPeriod(kTimerPeriodMs);

    // A peer that was told about this process is always released, even when
    // the settings reloaded since then no longer name any cores.
    if (announced_ || settings_.wantsProcessControl()) processControl(true);

    if (playThread_.joinable()) playThread_.join();
}

void AsioQuorvel::release(std::unique_ptr<AsioQuorvel> driver) {
    if (driver == nullptr || !driver->session_.onBufferThread()) return; // destroyed here
    AsioQuorvel* self = driver.release();
    self->callbacks_.store(nullptr, std::memory_order_release);
    try {
        self->stop();
    } catch (...) {
        LogLine(3) << "stop failed in release";
    }
    LogLine(6) << "released inside the buffer switch: the buffer thread ends the driver";
    self->session_.endBufferThreadWith([self] { delete self; });
}

bool AsioQuorvel::loadSettings() {
    return settings_.load(settingsPath_);
}

void AsioQuorvel::processControl(bool releasing) {
    const uint64_t pid = platform::currentProcessId();
    const bool wait = settings_.ackProcessctl;
    if (releasing) {
        QUORVEL::udpRequest(pid, kNoCore, kNoCore, kNoCore, kNoCore, kReleaseFlags, wait, times_.protocol);
        announced_ = false;
        return;
    }
    QUORVEL::udpRequest(pid, coreWord(settings_.cpuSend), 1, coreWord(settings_.cpuOtherFirst),
                        coreWord(settings_.cpuOtherCount), kAnnounceFlags, wait, times_.protocol);
    announced_ = true;
}

// ---------------------------------------------------------------------------
// Identity and error text

void AsioQuorvel::setErrorText(const char* text) {
    std::strncpy(lastError_, text != nullptr ? text : "", kErrorTextSize - 1);
    lastError_[kErrorTextSize - 1] = '\0';
}

void AsioQuorvel::getErrorMessage(char* text) {
    if (text == nullptr) return;
    // The host's buffer holds 124 bytes.
    const size_t n = std::min<size_t>(std::strlen(lastError_), 123);
    std::memcpy(text, lastError_, n);
    text[n] = '\0';
}

void AsioQuorvel::getDriverName(char* name) {
    if (name == nullptr) return;
    LogLine(6) << "getDriverName" << session_.name;
    const size_t n = std::min<size_t>(session_.name.size(), 31);
    std::memcpy(name, session_.name.data(), n);
    name[n] = '\0';
}

int32_t AsioQuorvel::getDriverVersion() {
    return 1;
}
