// The arena is over-allocated by a page so that its first page boundary can be
// the base; buffer i starts at the first page boundary past the buffer before
// it, plus i times the stagger (the page divided by the count, on a line).

#include "support/StaggeredBuffers.h"

#include <algorithm>

namespace qvtest {

StaggeredBuffers::StaggeredBuffers(const std::vector<size_t>& sizes) : sizes_(sizes) {
    const size_t n = std::max<size_t>(sizes.size(), 1);
    const size_t stagger = std::max(kLine, (kPage / n) & ~(kLine - 1));
    const auto pageUp = [](size_t v) { return (v + kPage - 1) & ~(kPage - 1); };
    std::vector<size_t> relative;
    size_t end = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const size_t start = pageUp(end) + (i * stagger) % kPage;
        relative.push_back(start);
        end = start + sizes[i];
    }
    arena_.assign(end + kPage, 0);
    const auto address = reinterpret_cast<uintptr_t>(arena_.data());
    const size_t base = pageUp(address) - address;
    for (size_t r : relative)
        starts_.push_back(base + r);
}

size_t StaggeredBuffers::pageOffset(size_t i) const {
    return reinterpret_cast<uintptr_t>(at(i)) & (kPage - 1);
}

} // namespace qvtest
