// The layout the packing benchmark times its kernels and its memcpy reference
// in: every buffer on a cache line, at its own offset within a page (two
// buffers at the same offset make a copy between them stall on every load),
// none overlapping another.

#include "support/StaggeredBuffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using qvtest::StaggeredBuffers;

TEST(StaggeredBuffers, EachBufferOnALineAtItsOwnPageOffsetAndApart) {
    // The benchmark's shapes: the channels' halves, the block, memcpy's source.
    const std::vector<std::vector<size_t>> layouts = {
        {64, 64, 128, 128},               // copy32, 2 channels, 16 frames
        {16384, 16384, 32768, 32768},     // copy32, 2 channels, 4096 frames
        {std::vector<size_t>(8, 131072)}, // 8 halves of copy64, 16384 frames
        {131072, 131072, 131072, 131072, 131072, 131072, 131072, 131072, 1u << 20,
         1u << 20},                     // and their block
        {1, 4096, 4095, 4097, 0, 8192}, // odd sizes and an empty one
    };
    for (const std::vector<size_t>& sizes : layouts) {
        StaggeredBuffers buffers(sizes);
        ASSERT_EQ(buffers.count(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(buffers.size(i), sizes[i]);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers.at(i)) % StaggeredBuffers::kLine, 0u) << i;
            EXPECT_EQ(buffers.pageOffset(i),
                      reinterpret_cast<uintptr_t>(buffers.at(i)) % StaggeredBuffers::kPage);
            for (size_t j = 0; j < i; ++j) {
                // Offsets apart by at least a line, also across the page's end.
                const size_t d = (buffers.pageOffset(i) + StaggeredBuffers::kPage - buffers.pageOffset(j)) %
                                 StaggeredBuffers::kPage;
                EXPECT_GE(std::min(d, StaggeredBuffers::kPage - d), StaggeredBuffers::kLine)
                    << "buffers " << j << " and " << i << " of " << sizes.size();
                // Disjoint.
                const uint8_t *a = buffers.at(j), *b = buffers.at(i);
                EXPECT_TRUE(a + sizes[j] <= b || b + sizes[i] <= a) << j << " overlaps " << i;
            }
        }
        // Each buffer can be written whole without touching another.
        for (size_t i = 0; i < sizes.size(); ++i)
            std::memset(buffers.at(i), static_cast<int>(i + 1), sizes[i]);
        for (size_t i = 0; i < sizes.size(); ++i)
            EXPECT_EQ(std::count(buffers.at(i), buffers.at(i) + sizes[i], static_cast<uint8_t>(i + 1)),
                      static_cast<std::ptrdiff_t>(sizes[i]))
                << i;
    }
}

} // namespace
