#pragma once
// Byte views and the growable byte buffer that every socket receives into and
// every message keeps its frames in.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VORPA {

// Read-only view of bytes handed to send operations.
struct BufferCS_const {
    const uint8_t* data = nullptr;
    size_t length = 0;

    BufferCS_const() = default;
    BufferCS_const(const void* bytes, size_t count)
        : data(static_cast<const uint8_t*>(bytes)), length(count) {}
    const uint8_t* end() const { return data + length; }
};

// A byte vector with a separate used length: the buffer can shrink logically
// without giving memory back and grow again without reallocating.
// Invariant: the size in use is the used length when it is not 0, else the
// vector's size; a used length equal to the vector's size is stored as 0.
class ByteBuffer {
  public:
    ByteBuffer() = default;

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return used_ != 0 ? used_ : bytes_.size(); }
    uint8_t* end() { return data() + size(); }
    const uint8_t* end() const { return data() + size(); }
    BufferCS_const view() const { return BufferCS_const(data(), size()); }
    bool empty() const { return size() == 0; }

    // Makes n bytes the size in use. True when the storage was reallocated or
    // released, so that the caller must fetch the data pointer again.
    bool resize(size_t n);
    // Resizes the vector to exactly n bytes (shrinking too), used length 0.
    void setSize(size_t n);
    // Used length 0, vector emptied and its memory given back.
    void release();
    // Appends n bytes right after the bytes in use.
    void append(const void* bytes, size_t n);
    void assign(BufferCS_const view);
    void appendView(BufferCS_const view);
    // Inserts [first, last) before pos; returns the position of the first inserted byte.
    uint8_t* insert(uint8_t* pos, const uint8_t* first, const uint8_t* last);
    // Removes [first, last); returns first.
    uint8_t* erase(uint8_t* first, uint8_t* last);
    void swap(ByteBuffer& other);
    // Takes the other's vector and used length; the other's used length becomes 0.
    void take(ByteBuffer&& other);

    // The raw state, for callers that need to see the storage itself.
    uint32_t usedLength() const { return used_; }
    size_t storageSize() const { return bytes_.size(); }
    size_t storageCapacity() const { return bytes_.capacity(); }

  private:
    // Cuts the vector to the used length when one is set (used length 0 after).
    void cutToUsed();

    std::vector<uint8_t> bytes_;
    uint32_t used_ = 0;
};

} // namespace VORPA
