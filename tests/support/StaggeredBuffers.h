// Buffers for timing memory-bound code: one arena, each buffer starting on a
// cache line at its own offset within a page, spread evenly over the page.
//
// Buffers that start at the same offset within a page (two large heap blocks,
// which the allocator maps page by page, both start 16 bytes into a page)
// make a copy between them stall: the processor takes each load for one that
// depends on the store 4 KB before it ("4K aliasing"). A plain memcpy then runs
// at a tenth of its speed or less, and every time set against it reads as too
// good. With the offsets spread, copies and kernels see the layout a real
// host's buffers and a ring block have by chance, the same for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvtest {

class StaggeredBuffers {
  public:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kLine = 64;

    // One buffer of each size, in this order.
    explicit StaggeredBuffers(const std::vector<size_t>& sizes);

    size_t count() const { return starts_.size(); }
    uint8_t* at(size_t i) { return arena_.data() + starts_[i]; }
    const uint8_t* at(size_t i) const { return arena_.data() + starts_[i]; }
    size_t size(size_t i) const { return sizes_[i]; }
    // The buffer's start within its page.
    size_t pageOffset(size_t i) const;

  private:
    std::vector<uint8_t> arena_;
    std::vector<size_t> starts_, sizes_;
};

} // namespace qvtest
