/*
 * Holds one block of ring memory. storage owns the bytes, while data and bytes mirror its pointer
 * and size for direct use. Moves swap all three members between blocks, and a size of zero
 * releases the storage.
 */
#include "quorvel/sync/RingBlock.h"

#include <cstring>
#include <utility>

namespace QUORVEL {

RingBlock::RingBlock(RingBlock&& other) noexcept {
    swap(other);
}

RingBlock& RingBlock::operator=(RingBlock&& other) noexcept {
    if (this != &other) {
        release();
        swap(other);
    }
    return *this;
}

void RingBlock::swap(RingBlock& other) noexcept {
    std::swap(data, other.data);
    std::swap(bytes, other.bytes);
    storage.swap(other.storage);
}

// A size of zero releases instead of resizing, which leaves data null and bytes at 0.
void RingBlock::resize(size_t n) {
    if (n == 0) {
        release();
        return;
    }
    storage.setSize(n);
    data = storage.data();
    bytes = n;
}

void RingBlock::resizeFilled(size_t n, uint8_t byte) {
    resize(n);
    if (n != 0) std::memset(data, byte, n);
}

void RingBlock::allocate(StreamFormat format, uint64_t frames, bool fill) {
    // The size is formed in 64 bits and then narrowed to size_t. Example: 4-byte samples, 2
    // channels and 1000 frames give 8000 bytes.
    const uint64_t n = uint64_t{format.bytesPerSample()} * format.channels() * frames;
    if (fill)
        resizeFilled(static_cast<size_t>(n), format.silenceByte());
    else
        resize(static_cast<size_t>(n));
}

void RingBlock::release() {
    storage.release();
    data = nullptr;
    bytes = 0;
}

} // namespace QUORVEL
