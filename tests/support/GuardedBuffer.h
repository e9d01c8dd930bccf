// Room for buffers in front of a page nobody may read or write: a kernel that
// touches a byte behind that page's start faults at once, in every build,
// with or without a sanitizer.
//
// place(size, misalign) puts a buffer's first byte at `misalign` bytes past a
// 64-byte line and its end as near the guard as that allows: on the guard
// exactly for one offset per size, fewer than 64 bytes before it for the
// others, bytes that hold a known pattern a write behind the end changes.
// Sweeping every offset so gives both the exact end and every alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvtest {

class GuardedBuffer {
  public:
    // Room for buffers of up to `capacity` bytes.
    explicit GuardedBuffer(size_t capacity);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // A buffer of size bytes (0 allowed, at most the capacity) at the given
    // offset from a line (0 to 63); the one placed before it is gone.
    uint8_t* place(size_t size, size_t misalign);
    // Bytes between the placed buffer's end and the guard page.
    size_t tail() const { return tail_; }
    // True while those bytes still hold the pattern place() gave them.
    bool tailIntact() const;

    static constexpr uint8_t kTailByte = 0xA5;

  private:
    uint8_t* map_ = nullptr;
    size_t mapBytes_ = 0;
    size_t room_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t tail_ = 0;
};

} // namespace qvtest
