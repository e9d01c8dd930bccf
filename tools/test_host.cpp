// A small audio host: finds a driver in the list of installed drivers, creates
// it through its registered module and class factory, and drives it the way a
// host does: name and version, init, the questions before a stream, buffer
// creation, start, a few seconds of buffer switches, stop and release.
//
//     test_host [--register MODULE] [--control-panel] [--seconds N] [--rate HZ] [DRIVER]
//
// --register first registers the module (its DllRegisterServer), as an
// installer does. --control-panel opens the driver's control panel (its
// configuration program) once the driver is created, waits for it and shows
// the buffer sizes before and after, then releases the driver. DRIVER
// defaults to the first installed driver.
// --seconds takes whole seconds, --rate a whole rate in Hz, and one DRIVER
// name at most; anything else is refused with the usage. A rate the driver
// cannot stream (canSampleRate refuses it) is refused, nothing is played.
// Without an installed driver it names the registry file it read and how to
// register one. When init fails it names the settings file the driver read and
// the target address it used.
// Exit status: 0 played (or nothing to play after init; with --control-panel:
// the program ran and the driver took up what it saved), 1 registration
// failure, or the driver not found or not created, 2 usage, 3 init failed
// (with --control-panel: the program did not start, or the driver brought up
// again on the saved settings is not ready), 4 the rate was refused or a
// stream call failed, 5 the driver asked for a reset (its stream ended without
// a stop: the target went silent or closed it); the host stopped and disposed
// first.

#include "driver/DriverSettings.h"
#include "driver/SettingsResolution.h"

#include "platform/asio.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "vorpa/SettingsFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> gSwitches{0};
ASIOBufferInfo* gBuffers = nullptr;
int32_t gBufferCount = 0;
int32_t gBufferBytes = 0;

// The host side of a buffer switch: fills the half the driver hands over with
// silence, as a host with nothing to play does.
void bufferSwitch(int32_t index, ASIOBool /*directProcess*/) {
    for (int32_t i = 0; i < gBufferCount; ++i)
        std::memset(gBuffers[i].buffers[index & 1], 0, static_cast<size_t>(gBufferBytes));
    gSwitches.fetch_add(1, std::memory_order_relaxed);
}

ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess) {
    bufferSwitch(index, directProcess);
    return params;
}

void sampleRateDidChange(ASIOSampleRate rate) {
    std::printf("sampleRateDidChange %.0f\n", rate);
}

// Set when the driver asks for a reset: its stream ended without a stop (the
// target went silent, or took another stream in its place). The main thread
// stops and disposes then, as a host does outside the driver's call.
std::atomic<bool> gResetRequested{false};

int32_t asioMessage(int32_t selector, int32_t value, void* /*message*/, double* /*opt*/) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSupportsTimeInfo || value == kAsioEngineVersion || value == kAsioResetRequest
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioResetRequest:
        gResetRequested = true;
        return 1;
    default:
        return 0;
    }
}

int32_t bytesOf(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTFloat64LSB:
        return 8;
    case ASIOSTDSDInt8LSB1:
    case ASIOSTDSDInt8MSB1:
        return 1;
    default:
        return 4;
    }
}

constexpr char kUsage[] =
    "usage: test_host [--register MODULE] [--control-panel] [--seconds N] [--rate HZ] [DRIVER]\n";

// What --help prints: the usage, then what each option does and its default.
constexpr char kHelp[] =
    "Finds an installed driver, creates it and drives it as an audio host does: init, buffer\n"
    "creation, start, N seconds of silence, stop, dispose and release.\n"
    "\n"
    "  --register MODULE  register the driver module MODULE first (its DllRegisterServer), as an\n"
    "                     installer does\n"
    "  --control-panel    open the driver's control panel (its configuration program) instead of\n"
    "                     playing, wait for it, and show the buffer sizes before and after\n"
    "  --seconds N        play for N whole seconds, 0 to 86400 (default 2)\n"
    "  --rate HZ          play at HZ, a whole rate in Hz (default 48000)\n"
    "  DRIVER             the installed driver's name (default: the first one installed)\n"
    "  --help, -h         print this text\n"
    "\n"
    "exit status: 0 played (or the control panel ran and its save was taken up), 1 no driver\n"
    "registered or created, 2 usage, 3 init failed (or the control panel did not run or its save\n"
    "found no target), 4 the rate was refused or a stream call failed, 5 the driver asked for a\n"
    "reset (the target went silent or closed the stream)\n";

int usage(const std::string& why) {
    std::fprintf(stderr, "test_host: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// A whole decimal number in [low, high]; nothing else (no sign, no suffix).
bool parseWhole(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

void printBufferSize(IASIO* driver) {
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    const ASIOError e = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    std::printf("getBufferSize: min %d max %d preferred %d granularity %d (%d)\n", minSize, maxSize,
                preferred, granularity, e);
}

// The folder of a driver's registered module (with its separator at the end),
// from its class id's InprocServer32 entry; empty when it is not there.
std::string driverFolderOf(const std::string& name) {
    for (const platform::AsioDriverEntry& d : platform::asioDriverList()) {
        if (d.name != name) continue;
        platform::RegKey key;
        if (platform::regOpenKey(platform::RegRoot::ClassesRoot,
                                 "CLSID\\" + d.classIdText + "\\InprocServer32", key) != platform::reg::Ok)
            return {};
        std::string module;
        const int32_t found = platform::regQueryString(key, "", module);
        platform::regCloseKey(key);
        const size_t cut = module.find_last_of("/\\");
        return found == platform::reg::Ok && cut != std::string::npos ? module.substr(0, cut + 1)
                                                                      : std::string();
    }
    return {};
}

// After a failed init: the settings file the driver read (chosen as the
// driver chooses it; the driver wrote its factory copy, when it made one, when
// it was created) and the target it looked for from that file's keys.
void printSettingsUsed(const std::string& name) {
    const std::string folder = driverFolderOf(name);
    if (folder.empty()) {
        std::printf("init: the settings file is not known (no module registered for \"%s\")\n", name.c_str());
        return;
    }
    const SettingsResolution files = SettingsResolution::locate(folder, platform::appDataFolder());
    const char* which = files.settingsPath == files.userPath ? "the per-user settings file"
                        : files.userFileExists               ? "the file lodevane.inf names"
                                                             : "the factory file: no per-user settings file";
    SettingsFile file;
    DriverSettings settings;
    if (file.load(files.settingsPath)) {
        file.setSection("global");
        settings.read(file, std::max(1u, std::thread::hardware_concurrency()));
    }
    std::printf("init: settings from %s (%s)\n", files.settingsPath.c_str(), which);
    if (settings.targetAddress.isNull())
        std::printf(
            "init: target address: none in TargetAddress, so discovery on the link-local interfaces%s\n",
            settings.interLoopback ? " and loopback (InterLoopback=enable)"
                                   : " only (InterLoopback is not enable: not on loopback)");
    else
        std::printf("init: target address: %s, sink %u (TargetAddress, TargetPO)\n",
                    settings.targetAddress.toTextWithPort().c_str(),
                    static_cast<unsigned>(settings.targetPO));
}

// What a host can do after init found no target.
void printNoTargetHint() {
    std::printf("no target answered: the driver needs one on the network before init succeeds; "
                "docs/driver.md shows how to start the demo's target beside this host\n");
}

// The control panel: the driver starts its configuration program, waits for
// it and takes up the settings it saved. ASE_NotPresent: the program could
// not start, or the driver, brought up again on the saved settings, is not
// ready (its error text says why).
int controlPanel(IASIO* driver) {
    printBufferSize(driver);
    std::fflush(stdout);
    const ASIOError e = driver->controlPanel();
    // One line for the outcome: its code where it worked, the driver's reason
    // where it did not (the code, ASE_NotPresent, says no more than "failed").
    char text[124] = {};
    if (e == ASE_OK) {
        std::printf("controlPanel: %d\n", e);
    } else {
        driver->getErrorMessage(text);
        std::printf("controlPanel failed: %s\n", text[0] != '\0' ? text : "(no reason given)");
    }
    printBufferSize(driver);
    if (e == ASE_OK) return 0;
    if (std::strcmp(text, "Quorvel can not Find") == 0) printNoTargetHint();
    return 3;
}

// The stream part: questions, buffers, start, switches, stop.
int play(IASIO* driver, double rate, int seconds) {
    int32_t inputs = 0;
    int32_t outputs = 0;
    ASIOError e = driver->getChannels(&inputs, &outputs);
    std::printf("getChannels: %d in %d out (%d)\n", inputs, outputs, e);
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    e = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    std::printf("getBufferSize: min %d max %d preferred %d granularity %d (%d)\n", minSize, maxSize,
                preferred, granularity, e);
    int32_t inLatency = 0, outLatency = 0;
    driver->getLatencies(&inLatency, &outLatency);
    std::printf("getLatencies: %d %d\n", inLatency, outLatency);
    ASIOSampleRate current = 0;
    driver->getSampleRate(&current);
    e = driver->canSampleRate(rate);
    std::printf("getSampleRate: %.0f canSampleRate(%.0f): %d\n", current, rate, e);
    if (e != ASE_OK) {
        std::printf("test_host: the driver cannot stream %.0f Hz to its target: nothing played (give another "
                    "--rate)\n",
                    rate);
        return 4;
    }
    if (current != rate) driver->setSampleRate(rate);
    ASIOClockSource clocks[4] = {};
    int32_t clockCount = 4;
    if (driver->getClockSources(clocks, &clockCount) == ASE_OK && clockCount > 0)
        std::printf("clock: %s\n", clocks[0].name);
    if (outputs <= 0 || preferred <= 0) {
        std::printf("nothing to play\n");
        return 0;
    }

    std::vector<ASIOBufferInfo> infos(static_cast<size_t>(outputs));
    int32_t sampleBytes = 4;
    for (int32_t c = 0; c < outputs; ++c) {
        ASIOChannelInfo info = {};
        info.channel = c;
        info.isInput = ASIOFalse;
        if (driver->getChannelInfo(&info) == ASE_OK) {
            sampleBytes = bytesOf(info.type);
            std::printf("channel %d: %s type %d\n", c, info.name, info.type);
        }
        infos[static_cast<size_t>(c)] = {ASIOFalse, c, {nullptr, nullptr}};
    }
    static ASIOCallbacks callbacks = {bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    gBuffers = infos.data();
    gBufferCount = outputs;
    gBufferBytes = preferred * sampleBytes;
    e = driver->createBuffers(infos.data(), outputs, preferred, &callbacks);
    std::printf("createBuffers: %d\n", e);
    if (e != ASE_OK) return 4;
    for (ASIOBufferInfo& b : infos)
        for (void* half : b.buffers)
            std::memset(half, 0, static_cast<size_t>(gBufferBytes));

    e = driver->start();
    std::printf("start: %d\n", e);
    int status = 0;
    if (e == ASE_OK) {
        // The stream's seconds, or until the driver asks for a reset.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!gResetRequested && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (gResetRequested) {
            std::printf("reset request: the driver's stream ended without a stop (its target went silent or "
                        "closed the stream)\n");
            status = 5;
        }
        std::printf("stop: %d\n", driver->stop());
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        driver->getSamplePosition(&position, &stamp);
        std::printf("switches: %llu position: %llu\n", static_cast<unsigned long long>(gSwitches.load()),
                    (static_cast<unsigned long long>(position.hi) << 32) | position.lo);
    } else {
        char text[124] = {};
        driver->getErrorMessage(text);
        std::printf("start failed: %s\n", text);
        status = 4;
    }
    std::printf("disposeBuffers: %d\n", driver->disposeBuffers());
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::string modulePath;
    std::string name;
    int seconds = 2;
    double rate = 48000;
    bool panel = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takesValue = arg == "--register" || arg == "--seconds" || arg == "--rate";
        if (takesValue && i + 1 >= argc) return usage(arg + " needs a value");
        long value = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--register") {
            modulePath = argv[++i];
        } else if (arg == "--control-panel") {
            panel = true;
        } else if (arg == "--seconds") {
            const std::string text = argv[++i];
            if (!parseWhole(text, 0, 86400, value))
                return usage("--seconds takes whole seconds (0 to 86400), not " + text);
            seconds = static_cast<int>(value);
        } else if (arg == "--rate") {
            const std::string text = argv[++i];
            if (!parseWhole(text, 1, 100000000, value))
                return usage("--rate takes a rate in Hz, not " + text);
            rate = static_cast<double>(value);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option " + arg);
        } else if (!name.empty()) {
            return usage("one DRIVER at most: \"" + name + "\" and \"" + arg + "\" given");
        } else {
            name = arg;
        }
    }

    if (!modulePath.empty()) {
        platform::ModuleHandle module = platform::loadModule(modulePath);
        auto registerServer = module != nullptr ? reinterpret_cast<DllRegisterServerFunction>(
                                                      platform::moduleSymbol(module, "DllRegisterServer"))
                                                : nullptr;
        if (registerServer == nullptr) {
            std::printf("register: cannot load %s: %s\n", modulePath.c_str(),
                        platform::moduleError().c_str());
            return 1;
        }
        const HRESULT r = registerServer();
        std::printf("register: 0x%08x\n", static_cast<uint32_t>(r));
        if (FAILED(r)) return 1;
    }

    const std::vector<platform::AsioDriverEntry> drivers = platform::asioDriverList();
    for (const platform::AsioDriverEntry& d : drivers)
        std::printf("driver: %s %s %s\n", d.name.c_str(), d.classIdText.c_str(), d.description.c_str());
    if (name.empty() && !drivers.empty()) name = drivers.front().name;
    if (name.empty()) {
        const std::string registry = platform::registryFilePath();
        std::printf("no driver installed in the registry file %s\n"
                    "register one with: test_host --register <folder>/%s\n",
                    registry.empty() ? "(none: set QV_REGISTRY_FILE)" : registry.c_str(),
                    sizeof(void*) == 4 ? "asio_plavenor_w32.so" : "asio_plavenor_x64.so");
        return 1;
    }

    IASIO* driver = nullptr;
    const HRESULT created = platform::asioCreateDriver(name, &driver);
    std::printf("create %s: 0x%08x\n", name.c_str(), static_cast<uint32_t>(created));
    if (FAILED(created) || driver == nullptr) {
        bool listed = false;
        for (const platform::AsioDriverEntry& d : drivers)
            listed = listed || d.name == name;
        if (!listed && drivers.empty()) {
            const std::string registry = platform::registryFilePath();
            std::printf("no driver named \"%s\" is registered: the registry file %s holds no driver\n"
                        "register one with: test_host --register <folder>/%s\n",
                        name.c_str(), registry.empty() ? "(none: set QV_REGISTRY_FILE)" : registry.c_str(),
                        sizeof(void*) == 4 ? "asio_plavenor_w32.so" : "asio_plavenor_x64.so");
        } else if (!listed) {
            std::printf("no driver named \"%s\" is registered (the registered ones are the \"driver:\" lines "
                        "above)\n",
                        name.c_str());
        } else if (created == REGDB_E_CLASSNOTREG) {
            std::printf("the driver \"%s\" is listed, but its class is not registered: register its module "
                        "again\n",
                        name.c_str());
        }
        return 1;
    }

    // The driver's name comes with its target, from init: before it there is
    // only the version to show.
    char driverName[32] = {};
    std::printf("getDriverVersion: %d\n", driver->getDriverVersion());

    int status = 0;
    if (panel) {
        status = controlPanel(driver);
        std::printf("release: %u\n", driver->Release());
        return status;
    }
    const ASIOBool ready = driver->init(nullptr);
    std::printf("init: %d\n", ready);
    if (ready == ASIOFalse) {
        char text[124] = {};
        driver->getErrorMessage(text);
        std::printf("init failed: %s\n", text);
        printSettingsUsed(name);
        if (std::strcmp(text, "Quorvel can not Find") == 0) printNoTargetHint();
        status = 3;
    } else {
        driver->getDriverName(driverName);
        std::printf("getDriverName: %s\n", driverName);
        status = play(driver, rate, seconds);
    }
    std::printf("release: %u\n", driver->Release());
    return status;
}
