#include "quorvel/sync/CopyKernel.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace QUORVEL;

namespace {

// Bit order of one byte reversed, one bit at a time.
uint8_t reversedBits(uint8_t x) {
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (x & (1u << bit)) r = static_cast<uint8_t>(r | (0x80u >> bit));
    return r;
}

struct KernelCase {
    const char* name;
    CopyKernel kernel;
    bool swap;    // bytes of each 32-bit word in reverse order
    bool reverse; // bit order of every byte reversed
    bool invert;  // every bit complemented
    bool words;   // whole 32-bit words only
};

// What a kernel must write, byte by byte, for a source of n bytes: the expected bytes of the
// part it writes (n, or n rounded down to whole words).
std::vector<uint8_t> expected(const KernelCase& k, const std::vector<uint8_t>& src) {
    const size_t n = k.words ? src.size() / 4 * 4 : src.size();
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t from = k.swap ? (i / 4 * 4 + 3 - i % 4) : i;
        uint8_t b = src[from];
        if (k.reverse) b = reversedBits(b);
        if (k.invert) b = static_cast<uint8_t>(~b);
        out[i] = b;
    }
    return out;
}

const std::vector<KernelCase>& kernelCases() {
    static const std::vector<KernelCase> cases = {
        {"copyPlain", copyPlain, false, false, false, false},
        {"copyInverted", copyInverted, false, false, true, false},
        {"copySwap", copySwap, true, false, false, true},
        {"copySwapInverted", copySwapInverted, true, false, true, true},
        {"copySwapReverse", copySwapReverse, true, true, false, true},
        {"copySwapReverseInverted", copySwapReverseInverted, true, true, true, true},
        {"copyReverse", copyReverse, false, true, false, true},
        {"copyReverseInverted", copyReverseInverted, false, true, true, true},
        {"PortableKernel::copyInverted", PortableKernel::copyInverted, false, false, true, false},
        {"PortableKernel::copySwap", PortableKernel::copySwap, true, false, false, true},
        {"PortableKernel::copySwapInverted", PortableKernel::copySwapInverted, true, false, true, true},
        {"PortableKernel::copySwapReverse", PortableKernel::copySwapReverse, true, true, false, true},
        {"PortableKernel::copySwapReverseInverted", PortableKernel::copySwapReverseInverted, true, true, true,
         true},
        {"PortableKernel::copyReverse", PortableKernel::copyReverse, false, true, false, true},
        {"PortableKernel::copyReverseInverted", PortableKernel::copyReverseInverted, false, true, true, true},
    };
    return cases;
}

constexpr size_t kGuard = 72;
constexpr uint8_t kSentinel = 0xA5;

// Runs one kernel over n random bytes with the given misalignments and checks every byte of
// the destination, including the untouched remainder and guard zones on both sides. The
// source ends exactly at its last byte, so a read past the count shows under ASan.
void checkKernel(const KernelCase& k, size_t n, size_t srcOffset, size_t dstOffset, std::mt19937& rng) {
    std::vector<uint8_t> srcStore(srcOffset + n);
    for (auto& b : srcStore)
        b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> src(srcStore.begin() + static_cast<std::ptrdiff_t>(srcOffset), srcStore.end());

    std::vector<uint8_t> dst(kGuard + dstOffset + n + kGuard, kSentinel);
    uint8_t* out = dst.data() + kGuard + dstOffset;
    k.kernel(out, srcStore.data() + srcOffset, n);

    const std::vector<uint8_t> want = expected(k, src);
    SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n) + " srcOffset=" + std::to_string(srcOffset) +
                 " dstOffset=" + std::to_string(dstOffset));
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(out[i], want[i]) << "byte " << i;
    for (size_t i = want.size(); i < n; ++i)
        ASSERT_EQ(out[i], kSentinel) << "remainder byte " << i;
    for (size_t i = 0; i < kGuard + dstOffset; ++i)
        ASSERT_EQ(dst[i], kSentinel) << "guard before, " << i;
    for (size_t i = kGuard + dstOffset + n; i < dst.size(); ++i)
        ASSERT_EQ(dst[i], kSentinel) << "guard after";
}

} // namespace

TEST(CopyKernel, EveryKernelMatchesByteReferenceForAllShortLengthsAndAlignments) {
    std::mt19937 rng(7);
    for (const auto& k : kernelCases())
        for (size_t n = 0; n <= 140; ++n)
            for (size_t srcOffset = 0; srcOffset < 4; ++srcOffset)
                for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset)
                    checkKernel(k, n, srcOffset, dstOffset, rng);
}

TEST(CopyKernel, EveryKernelMatchesByteReferenceForLongPayloads) {
    std::mt19937 rng(11);
    for (const auto& k : kernelCases())
        for (size_t n : {1023u, 1024u, 1501u, 4093u, 8192u, 65535u, 65536u, 65539u})
            checkKernel(k, n, n % 3, (n + 1) % 4, rng);
}

TEST(CopyKernel, EveryByteValueThroughEachKernel) {
    // All 256 values at every position of a word, so each table entry and each lane is seen.
    std::vector<uint8_t> src(256 * 4);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>((i / 4) + 61 * (i % 4));
    for (const auto& k : kernelCases()) {
        std::vector<uint8_t> dst(src.size());
        k.kernel(dst.data(), src.data(), src.size());
        EXPECT_EQ(dst, expected(k, src)) << k.name;
    }
}

TEST(CopyKernel, WorkedExamples) {
    const uint8_t src[4] = {0x01, 0x02, 0x03, 0x04};
    struct Example {
        CopyKernel kernel;
        uint8_t want[4];
    };
    const Example examples[] = {
        {copyReverse, {0x80, 0x40, 0xC0, 0x20}},         {copySwapReverse, {0x20, 0xC0, 0x40, 0x80}},
        {copyReverseInverted, {0x7F, 0xBF, 0x3F, 0xDF}}, {copySwap, {0x04, 0x03, 0x02, 0x01}},
        {copySwapInverted, {0xFB, 0xFC, 0xFD, 0xFE}},    {copySwapReverseInverted, {0xDF, 0x3F, 0xBF, 0x7F}},
        {copyInverted, {0xFE, 0xFD, 0xFC, 0xFB}},
    };
    for (const auto& e : examples) {
        uint8_t dst[4] = {};
        e.kernel(dst, src, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dst[i], e.want[i]) << i;
    }
}

TEST(CopyKernel, WordKernelLeavesTheLastTwoOfTenBytes) {
    uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (CopyKernel k : {copySwap, copySwapInverted, copySwapReverse, copySwapReverseInverted, copyReverse,
                         copyReverseInverted}) {
        uint8_t dst[10];
        for (auto& b : dst)
            b = 0xEE;
        k(dst, src, 10);
        EXPECT_NE(dst[0], 0xEE);
        EXPECT_EQ(dst[8], 0xEE);
        EXPECT_EQ(dst[9], 0xEE);
    }
}

// A length of 0 writes no byte of the block (every byte keeps its mark), and
// reads none: null pointers are not touched (the sanitizer trees fail on a
// copy from or to one).
TEST(CopyKernel, ZeroBytesTouchesNothingEvenWithNullPointers) {
    const uint8_t src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& k : kernelCases()) {
        uint8_t dst[16];
        std::memset(dst, 0xEE, sizeof dst);
        k.kernel(dst, src, 0);
        for (size_t i = 0; i < sizeof dst; ++i)
            EXPECT_EQ(dst[i], 0xEE) << i;
        k.kernel(nullptr, nullptr, 0);
    }
}

TEST(CopyKernel, PolarityPicksTheTwin) {
    struct Row {
        CopyKernel from;
        bool inverted;
        CopyKernel want;
    };
    const Row rows[] = {
        {copyPlain, false, copyPlain},
        {copyPlain, true, copyInverted},
        {copyInverted, false, copyPlain},
        {copyInverted, true, copyInverted},
        {nullptr, true, copyInverted},
        {copySwap, true, copySwapInverted},
        {copySwapInverted, true, copySwapInverted},
        {copySwapInverted, false, copySwap},
        {copySwap, false, copySwap},
        {copySwapReverse, true, copySwapReverseInverted},
        {copySwapReverseInverted, false, copySwapReverse},
        {copySwapReverseInverted, true, copySwapReverseInverted},
        {copyReverse, true, copyReverseInverted},
        {copyReverse, false, copyReverse},
        {copyReverseInverted, false, copyReverse},
        {copyReverseInverted, true, copyReverseInverted},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(kernelForPolarity(r.from, r.inverted), r.want);
        EXPECT_EQ(isInvertingKernel(kernelForPolarity(r.from, r.inverted)), r.inverted);
    }
}
