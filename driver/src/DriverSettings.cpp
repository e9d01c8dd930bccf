/*
 * Reads the driver's settings from a sectioned settings file into the fields of DriverSettings.
 * load resets every field to its default, loads the file and then debug.inf from the same
 * directory, and sets the log level from the "Debug" key. It then calls read, which takes each key
 * from section "global" and, when the processor count is at or below CPULOW, takes the later keys
 * from "LOW". A missing key or a rejected value keeps the default, except for keys read as a
 * single word, which are always assigned. KeyReader reads through a reference to the file, so each
 * setSection call changes which section the following keys come from.
 */
#include "driver/DriverSettings.h"

#include "vorpa/LogLine.h"
#include "vorpa/LogSink.h"
#include "vorpa/PathUtil.h"
#include "vorpa/SettingsFile.h"
#include "vorpa/ThreadUtil.h"

#include <climits>

namespace {

constexpr char kGlobal[] = "global";
constexpr char kLow[] = "LOW";
constexpr char kDebugFile[] = "debug.inf";

// A time written in microseconds, held in picoseconds.
PicoTime microseconds(int32_t value) {
    // The value is widened to a signed 64-bit number before the unsigned multiply, so the product
    // cannot overflow 32 bits; every caller passes only n >= 0.
    return PicoTime::fromRaw(static_cast<uint64_t>(static_cast<int64_t>(value)) * PicoTime::kPerMicrosecond);
}

// The reader of one section: each key's rule applied to its text.
class KeyReader {
  public:
    explicit KeyReader(SettingsFile& file) : file_(file) {}

    // The value, empty when the key is missing.
    std::string text(const char* key) const { return file_.get(key); }
    // An empty value counts as missing, the same as an absent key.
    bool present(const char* key, std::string& value) const {
        value = file_.get(key);
        return !value.empty();
    }
    bool isWord(const char* key, const char* word) const { return file_.get(key) == word; }
    // The number when the key is present, else nothing.
    bool number(const char* key, int32_t& value) const {
        std::string t;
        if (!present(key, t)) return false;
        // parseNumber never fails: "abc" gives 0, so number still returns true, with 0.
        value = DriverSettings::parseNumber(t);
        return true;
    }

  private:
    SettingsFile& file_;
};

// "0" gives 0, a number of at least 1 gives that number; anything else is no core.
bool coreNumber(std::string_view text, int32_t& core) {
    // "0" is matched exactly because parseNumber also returns 0 for text that is not a number;
    // without this check, "x" would be read as core 0.
    if (text == "0") {
        core = 0;
        return true;
    }
    const int32_t n = DriverSettings::parseNumber(text);
    if (n < 1) return false;
    core = n;
    return true;
}

// Takes "first-last" or a single core. "2-5" gives first 2 and count 4; "5-2" gives count -2, so
// both fields are cleared; "2-" leaves count unset. The count is worked out in 64 bits before it
// is narrowed.
void readCpuOther(const std::string& value, DriverSettings& s) {
    int32_t first = DriverSettings::kUnset;
    int32_t count = DriverSettings::kUnset;
    const size_t dash = value.find('-');
    if (dash != std::string::npos) {
        int32_t core = 0;
        if (coreNumber(std::string_view(value).substr(0, dash), core)) first = core;
        int32_t last = 0;
        if (coreNumber(std::string_view(value).substr(dash + 1), last))
            count = static_cast<int32_t>(static_cast<int64_t>(last) - first + 1);
    } else {
        int32_t core = 0;
        if (coreNumber(value, core)) {
            first = core;
            count = 1;
        }
    }
    // A range without a usable first core or with no cores in it names no
    // cores at all: pinning threads to it would be meaningless.
    if (first < 0 || count < 1) {
        first = DriverSettings::kUnset;
        count = DriverSettings::kUnset;
    }
    s.cpuOtherFirst = first;
    s.cpuOtherCount = count;
}

// Splits on ';' and appends each piece that parses as IPv6; empty pieces and pieces that fail to
// parse are dropped. "a;;b" gives the pieces "a", "", "b". The loop ends when end reaches the
// string's size, because start then passes it.
void readFindIP(const std::string& value, std::vector<VORPA::IPAddress>& list) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos) end = value.size();
        const std::string_view piece = std::string_view(value).substr(start, end - start);
        if (!piece.empty()) {
            VORPA::IPAddress address;
            if (address.parseV6(piece)) list.push_back(address);
        }
        start = end + 1;
    }
}

} // namespace

// Skips leading spaces and \t through \r, takes one optional sign, then reads digits up to the
// first character that is not a digit; any trailing text is ignored.
int32_t DriverSettings::parseNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT32_MAX + 1 keeps int64 from overflowing on long digit runs and lets
        // "-2147483648" come out as INT32_MIN; "99999999999" gives INT32_MAX.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void DriverSettings::read(SettingsFile& file, uint32_t processors) {
    file.setSection(kGlobal);
    KeyReader keys(file);
    std::string t;
    int32_t n = 0;

    // Word keys are assigned even when absent, so a missing key sets false.
    dsdMsb = keys.isWord("DSDMSB", "enable");
    if (keys.present("PCMRequest", t)) {
        // Assigns pcmRequest only when the value is "CovertS32" or a number that is not negative.
        if (t == "CovertS32") {
            pcmRequest = 32;
            pcmConvert32 = true;
        } else if ((n = parseNumber(t)) >= 0) {
            pcmRequest = static_cast<uint32_t>(n);
        }
    }
    if (keys.number("StartDelay", n) && n >= 0) startDelay = static_cast<uint32_t>(n);
    if (keys.present("TargetAddress", t)) {
        VORPA::IPAddress address;
        // A TargetAddress that fails to parse sets an empty address rather than keeping the
        // default.
        targetAddress = address.parse(t) ? address : VORPA::IPAddress();
    }
    if (keys.number("TargetPO", n) && n >= 0) targetPO = static_cast<uint16_t>(n);
    if (keys.present("FindIP", t)) readFindIP(t, findIP);
    if (keys.number("ASIOBufferSize", n) && n > 0) asioBufferSize = static_cast<uint32_t>(n);
    if (keys.number("ASIOBufferSizeMin", n) && n > 0) asioBufferSizeMin = static_cast<uint32_t>(n);
    if (keys.number("ASIOBufferSizeMax", n) && n > 0) asioBufferSizeMax = static_cast<uint32_t>(n);
    if (keys.number("ASIOBufferSizePre", n) && n > 0) asioBufferSizePre = static_cast<uint32_t>(n);
    if (keys.number("SyncBufferCount", n) && n >= 2) syncBufferCount = static_cast<uint32_t>(n);
    // A negative CPULOW is stored but can never switch profiles, because the processor count
    // cannot be below zero.
    if (keys.number("CPULOW", n) && n != 0) cpuLow = n;

    // Few processors: every key from here on comes from "LOW" alone.
    if (cpuLow != 0 && static_cast<int64_t>(processors) <= cpuLow) {
        lowProfile = true;
        // KeyReader holds a reference to the file, so the next reads now come from "LOW".
        file.setSection(kLow);
        LogLine(6) << "Change Low Profile : " << processors;
    }

    // Times: a negative number of microseconds is no time at all; it keeps the
    // default instead of wrapping to an enormous unsigned time.
    if (keys.number("CycleTime", n) && n > 0) cycleTime = microseconds(n);
    if (keys.number("CycleMinTime", n) && n >= 0) cycleMinTime = microseconds(n);
    // Only values above 100 microseconds are taken.
    if (keys.number("TargetProfileLimitTime", n) && n > 100) targetProfileLimitTime = microseconds(n);
    if (keys.present("Fragment", t)) {
        // "Optimize" sets only the flag and leaves fragment unchanged.
        if (t == "disable")
            fragment = 1;
        else if (t == "enable")
            fragment = 0;
        else if (t == "Optimize")
            fragmentOptimize = true;
        else if ((n = parseNumber(t)) >= 0)
            fragment = static_cast<uint16_t>(n);
    }
    if (keys.number("ThredMode", n) && n >= 0) thredMode = static_cast<uint32_t>(n);
    if (keys.number("InfoCycle", n) && n >= 0) infoCycle = microseconds(n);
    // Read after Fragment on purpose: "random" and "max" clear the fragmentOptimize flag that
    // Fragment may have set.
    t = keys.text("FlexCycle");
    if (t == "enable") {
        flexEnable = true;
    } else if (t == "fixAsio") {
        flexFixAsio = true;
    } else if (t == "random" || t == "max") {
        (t == "random" ? flexRandom : flexMax) = true;
        flexEnable = true;
        fragmentOptimize = false;
    }
    asioBufferMulti = keys.isWord("ASIOBufferMulti", "enable");
    if (keys.number("Interface", n) && n >= 0) interfaceIndex = static_cast<uint16_t>(n);
    interLoopback = keys.isWord("InterLoopback", "enable");
    if (keys.number("LatencyBuffer", n) && n >= 0) latencyBuffer = microseconds(n);
    phaseInvert = keys.isWord("Phase", "Invert");
    nopBreak = keys.isWord("NopBreak", "enable");
    if (keys.present("CpuSend", t)) {
        int32_t core = 0;
        if (coreNumber(t, core)) cpuSend = core;
    }
    if (keys.present("CpuOther", t)) readCpuOther(t, *this);
    ackProcessctl = keys.isWord("AckProcessctl", "enable");

    // Puts the file back on "global" whether or not "LOW" was chosen.
    file.setSection(kGlobal);
}

bool DriverSettings::load(const std::string& path) {
    return load(path, VORPA::processorCount());
}

// Fields are reset first, so a file that fails to load returns false with every field at its
// default.
bool DriverSettings::load(const std::string& path, uint32_t processors) {
    *this = DriverSettings();
    SettingsFile file;
    file.setSection(kGlobal);
    if (!file.load(path)) return false;
    LogLine(7) << "load : " << path;

    const std::string debugPath = directoryOf(path) + kDebugFile;
    // A missing debug.inf is not an error; debugLoaded only records whether it loaded.
    debugLoaded = file.load(debugPath);
    file.setSection(kGlobal);

    const std::string debug = file.get("Debug");
    // Any other value keeps the default debugLevel, and logging is set up only when that level is
    // above 0.
    if (debug == "enable")
        debugLevel = 6;
    else if (debug == "debug")
        debugLevel = 7;
    if (debugLevel > 0) setLogLevelAndPort(debugLevel, LogSink::kPort);

    LogLine(6) << (sizeof(void*) == 8 ? "use 64bit ASIO" : "use 32bit ASIO");
    LogLine(6) << "LoadInf : " << path;
    if (debugLoaded) LogLine(6) << "load debug: " << debugPath;

    // Called after logging is set up, so the low-profile message honours the chosen log level.
    read(file, processors);
    return true;
}
