#include "quorvel/sync/DsdConversion.h"

#include "vorpa/LogTarget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace QUORVEL;

namespace {

// Format fields used below.
constexpr uint64_t kStereo = 0x02;
constexpr uint64_t kDsd1 = 0x10000;
constexpr uint64_t kDsd4 = 0x20000;
constexpr uint64_t kLsb = 0x100000;
constexpr uint64_t kMsb = 0x200000;
constexpr uint64_t kLittle = 0x400000;
constexpr uint64_t kBig = 0x800000;
constexpr uint64_t kC32 = 0x2000000;
constexpr uint64_t kRate64 = (uint64_t{2} << 32) | (uint64_t{1} << (35 + 6)); // 44,100 x 64
constexpr uint64_t kRate128 = (uint64_t{2} << 32) | (uint64_t{1} << (35 + 7));
constexpr uint64_t kPcm24 = 0x400;

uint64_t dsd(uint64_t bitOrder, uint64_t byteOrder, uint64_t kind = kDsd1) {
    return kStereo | kind | bitOrder | byteOrder | kC32 | kRate64;
}

// Collects the lines logged while it is the current target.
class LogCapture : public LogTarget {
  public:
    LogCapture() {
        setCurrentLogTarget(this);
        setLogLevel(7);
    }
    ~LogCapture() override {
        setCurrentLogTarget(nullptr);
        setLogLevel(-1);
    }
    uint32_t logFacility() const override { return 16; }
    void sendStamped(const char* text, size_t length) override { lines.emplace_back(text, length); }
    // Message part of the last line (after the stamped prefix).
    std::string lastMessage() const {
        if (lines.empty()) return {};
        const std::string& l = lines.back();
        const size_t at = l.find("localhost ");
        return at == std::string::npos ? l : l.substr(at + 10);
    }
    std::vector<std::string> lines;
};

// The DSD samples (one bit each, in time order) that a run of 32-bit containers holds, read
// plainly from the layout's definition: the word's value is assembled from its four bytes in
// the given byte order, and its first sample is bit 0 (LSB first) or bit 31 (MSB first).
std::vector<int> samplesOf(uint64_t format, const std::vector<uint8_t>& bytes) {
    const bool lsbFirst = format & kLsb;
    const bool little = format & kLittle;
    std::vector<int> samples;
    for (size_t w = 0; w + 4 <= bytes.size(); w += 4) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            const int shift = little ? 8 * i : 8 * (3 - i);
            word |= uint32_t(bytes[w + size_t(i)]) << shift;
        }
        for (int t = 0; t < 32; ++t)
            samples.push_back(int((word >> (lsbFirst ? t : 31 - t)) & 1u));
    }
    return samples;
}

// The inverse: containers of the layout that hold the given samples.
std::vector<uint8_t> bytesOf(uint64_t format, const std::vector<int>& samples) {
    const bool lsbFirst = format & kLsb;
    const bool little = format & kLittle;
    std::vector<uint8_t> bytes;
    for (size_t s = 0; s + 32 <= samples.size(); s += 32) {
        uint32_t word = 0;
        for (int t = 0; t < 32; ++t)
            if (samples[s + size_t(t)]) word |= 1u << (lsbFirst ? t : 31 - t);
        for (int i = 0; i < 4; ++i) {
            const int shift = little ? 8 * i : 8 * (3 - i);
            bytes.push_back(uint8_t(word >> shift));
        }
    }
    return bytes;
}

struct Row {
    uint64_t host;
    SinkFormatMasks masks;
    uint64_t wire;     // session format expected
    CopyKernel kernel; // kernel expected
    const char* text;  // log text expected
};

// One sink per row of the conversion table, each built so that the host layout is refused,
// the conditions of the rows before it fail and its own holds.
std::vector<Row> tableRows() {
    const uint64_t base = kStereo | kDsd1 | kC32 | kRate64;
    auto lsbMask = [&](uint64_t byteOrders) { return base | kLsb | byteOrders; };
    auto msbMask = [&](uint64_t byteOrders) { return base | kMsb | byteOrders; };
    return {
        {dsd(kLsb, kLittle),
         {0, lsbMask(kBig), 0},
         dsd(kLsb, kBig),
         copySwap,
         "DSD COVERT LSB little -> LSB Big"},
        {dsd(kLsb, kBig),
         {0, lsbMask(kLittle), 0},
         dsd(kLsb, kLittle),
         copySwap,
         "DSD COVERT LSB Big -> LSB little"},
        {dsd(kLsb, kLittle),
         {0, 0, msbMask(kBig | kLittle)},
         dsd(kMsb, kBig),
         copyReverse,
         "DSD COVERT LSB little -> MSB Big"},
        {dsd(kLsb, kLittle),
         {0, 0, msbMask(kLittle)},
         dsd(kMsb, kLittle),
         copySwapReverse,
         "DSD COVERT LSB little -> MSB little"},
        {dsd(kLsb, kBig),
         {0, 0, msbMask(kBig | kLittle)},
         dsd(kMsb, kLittle),
         copyReverse,
         "DSD COVERT LSB Big -> MSB little"},
        {dsd(kLsb, kBig),
         {0, 0, msbMask(kBig)},
         dsd(kMsb, kBig),
         copySwapReverse,
         "DSD COVERT LSB Big -> MSB Big"},
        {dsd(kMsb, kLittle),
         {0, 0, msbMask(kBig)},
         dsd(kMsb, kBig),
         copySwap,
         "DSD COVERT MSB littele -> MSB Big"},
        {dsd(kMsb, kBig),
         {0, 0, msbMask(kLittle)},
         dsd(kMsb, kLittle),
         copySwap,
         "DSD COVERT MSB Big -> MSB littele"},
        {dsd(kMsb, kLittle),
         {0, lsbMask(kBig | kLittle), 0},
         dsd(kLsb, kBig),
         copyReverse,
         "DSD COVERT MSB littele -> LSB Big"},
        {dsd(kMsb, kLittle),
         {0, lsbMask(kLittle), 0},
         dsd(kLsb, kLittle),
         copySwapReverse,
         "DSD COVERT MSB littele -> LSB littele"},
        {dsd(kMsb, kBig),
         {0, lsbMask(kBig | kLittle), 0},
         dsd(kLsb, kLittle),
         copyReverse,
         "DSD COVERT MSB Big -> LSB littele"},
        {dsd(kMsb, kBig),
         {0, lsbMask(kBig), 0},
         dsd(kLsb, kBig),
         copySwapReverse,
         "DSD COVERT MSB Big -> LSB Big"},
    };
}

} // namespace

// Every row: the choice, the log line, and the kernel's output against the samples the host
// delivered, re-laid plainly in the wire layout. A length that is not a multiple of four and
// a guard zone behind the payload check that the remainder is left alone.
TEST(DsdConversion, EveryTableRowConvertsSampleExact) {
    std::mt19937 rng(3);
    for (const Row& row : tableRows()) {
        SCOPED_TRACE(row.text);
        LogCapture log;
        DsdConversion c;
        ASSERT_TRUE(selectDsdConversion(row.host, row.masks, c));
        EXPECT_EQ(c.kernel, row.kernel);
        EXPECT_EQ(c.sessionFormat, row.wire);
        EXPECT_EQ(c.hostFormat, row.host);
        EXPECT_EQ(log.lastMessage(), row.text);
        EXPECT_FALSE(sinkSupportsFormat(row.host, row.masks));
        EXPECT_TRUE(sinkSupportsFormat(c.sessionFormat, row.masks));

        for (size_t n : {0u, 4u, 7u, 30u, 64u, 66u, 1001u, 4096u}) {
            std::vector<uint8_t> host(n);
            for (auto& b : host)
                b = uint8_t(rng());
            const std::vector<uint8_t> want = bytesOf(c.sessionFormat, samplesOf(c.hostFormat, host));
            ASSERT_EQ(want.size(), n / 4 * 4);

            for (bool inverted : {false, true}) {
                constexpr size_t guard = 40;
                std::vector<uint8_t> out(n + guard, 0x5A);
                kernelForPolarity(c.kernel, inverted)(out.data(), host.data(), n);
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(out[i], inverted ? uint8_t(~want[i]) : want[i]) << "n=" << n << " byte " << i;
                for (size_t i = want.size(); i < out.size(); ++i)
                    ASSERT_EQ(out[i], 0x5A) << "n=" << n << " byte " << i << " past the whole words";
            }
        }
    }
}

TEST(DsdConversion, SupportedFormatIsSentAsItIs) {
    LogCapture log;
    const uint64_t h = dsd(kLsb, kLittle);
    DsdConversion c{copySwap, 1, 2};
    ASSERT_TRUE(selectDsdConversion(h, {0, h | kBig, 0}, c));
    EXPECT_EQ(c.kernel, copyPlain);
    EXPECT_EQ(c.sessionFormat, h);
    EXPECT_EQ(c.hostFormat, h);
    EXPECT_TRUE(log.lines.empty());

    const uint64_t pcm = kStereo | kPcm24 | kRate64;
    ASSERT_TRUE(selectDsdConversion(pcm, {pcm, 0, 0}, c));
    EXPECT_EQ(c.kernel, copyPlain);
    EXPECT_EQ(c.sessionFormat, pcm);
}

TEST(DsdConversion, FourBitHostBecomesOneBitOnTheWire) {
    LogCapture log;
    const uint64_t h = dsd(kLsb, kLittle, kDsd4);
    DsdConversion c;
    ASSERT_TRUE(selectDsdConversion(h, {0, 0, kStereo | kDsd1 | kMsb | kBig | kC32 | kRate64}, c));
    EXPECT_EQ(c.kernel, copyReverse);
    EXPECT_EQ(c.sessionFormat, dsd(kMsb, kBig, kDsd1));
    EXPECT_EQ(c.hostFormat, h);
}

TEST(DsdConversion, RefusalsLeaveTheResultUnchanged) {
    LogCapture log;
    const uint64_t anyDsd = kStereo | kDsd1 | kC32 | kRate64 | kLittle | kBig;
    struct Case {
        const char* what;
        uint64_t host;
        SinkFormatMasks masks;
        bool logs; // the change is named before the final check
    };
    const Case cases[] = {
        {"PCM is never converted",
         kStereo | kPcm24 | kRate64,
         {kStereo | 0x800 | kRate64, anyDsd | kLsb, anyDsd | kMsb},
         false},
        {"16-bit containers are not converted",
         (dsd(kLsb, kLittle) & ~kC32) | 0x1000000,
         {0, 0, anyDsd | kMsb},
         false},
        {"no mask has 1-bit DSD", dsd(kLsb, kLittle), {0, (anyDsd & ~kDsd1) | kDsd4 | kLsb, 0}, false},
        {"no mask takes 32-bit containers",
         dsd(kMsb, kBig),
         {0, (anyDsd & ~kC32) | kLsb, (anyDsd & ~kC32) | kMsb},
         false},
        {"other bit order lacks containers", dsd(kLsb, kLittle), {0, 0, (anyDsd & ~kC32) | kMsb}, false},
        {"the new layout misses the rate",
         dsd(kLsb, kLittle),
         {0, (anyDsd & ~kRate64) | kRate128 | kLsb, anyDsd | kMsb},
         true},
        {"the new layout misses the channels",
         dsd(kMsb, kBig),
         {0, 0, (anyDsd & ~kStereo) | 0x01 | kMsb},
         true},
        {"no sink formats at all", dsd(kLsb, kLittle), {0, 0, 0}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        log.lines.clear();
        DsdConversion c{copySwapReverse, 11, 22};
        EXPECT_FALSE(selectDsdConversion(k.host, k.masks, c));
        EXPECT_EQ(c.kernel, copySwapReverse);
        EXPECT_EQ(c.sessionFormat, 11u);
        EXPECT_EQ(c.hostFormat, 22u);
        EXPECT_EQ(!log.lines.empty(), k.logs);
    }
}

TEST(DsdConversion, SinkSupportsFormat) {
    const SinkFormatMasks m{kStereo | 0x01 | kPcm24 | 0x200 | kRate64,
                            kStereo | kDsd1 | kLsb | kLittle | kC32 | kRate64,
                            kStereo | kDsd1 | kMsb | kBig | kC32 | kRate128};
    struct Case {
        uint64_t format;
        bool supported;
    };
    const Case cases[] = {
        {kStereo | kPcm24 | kRate64, true},
        {0x01 | 0x200 | kRate64, true},
        {kStereo | 0x800 | kRate64, false},                 // sample format outside the PCM mask
        {0x04 | kPcm24 | kRate64, false},                   // channels outside
        {dsd(kLsb, kLittle), true},                         // within the LSB mask
        {dsd(kLsb, kBig), false},                           // byte order outside the LSB mask
        {(dsd(kMsb, kBig) & ~kRate64) | kRate128, true},    // within the MSB mask
        {dsd(kMsb, kBig), false},                           // rate only in the LSB mask
        {kStereo | kDsd1 | kLittle | kC32 | kRate64, true}, // no bit order: the union decides
        {kStereo | kDsd1 | kBig | kC32 | kRate128, true},
        {kStereo | kRate64, false}, // neither PCM nor DSD
        {0, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(sinkSupportsFormat(k.format, m), k.supported) << std::hex << k.format;
}
