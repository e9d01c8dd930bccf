#pragma once
// One block of the audio ring between the buffer thread and the session
// worker: a data pointer and byte count, normally pointing into the block's own
// storage. Moving and swapping exchange the storage, so a filled block can be
// handed over without copying its bytes.

#include "quorvel/sync/StreamFormat.h"

#include "vorpa/ByteBuffer.h"

#include <cstddef>
#include <cstdint>

namespace QUORVEL {

class RingBlock {
  public:
    RingBlock() = default;
    ~RingBlock() = default;
    RingBlock(const RingBlock&) = delete;
    RingBlock& operator=(const RingBlock&) = delete;
    RingBlock(RingBlock&& other) noexcept;
    RingBlock& operator=(RingBlock&& other) noexcept;
    void swap(RingBlock& other) noexcept;

    // n bytes of storage (contents unspecified); 0 frees the storage and clears
    // pointer and count.
    void resize(size_t n);
    // n bytes, each set to the byte.
    void resizeFilled(size_t n, uint8_t byte);
    // Bytes per sample x channels x frames of the format; with fill set, filled
    // with the format's silence byte.
    void allocate(StreamFormat format, uint64_t frames, bool fill);
    // Frees the storage; pointer null, count 0.
    void release();

    uint8_t* data = nullptr;
    uint64_t bytes = 0;
    VORPA::ByteBuffer storage;
};

} // namespace QUORVEL
