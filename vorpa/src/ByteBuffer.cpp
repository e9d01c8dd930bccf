/*
 * A growable byte vector whose used_ count, when non-zero, marks a logical length shorter than the
 * vector, so shrinking keeps the memory. Operations that edit the vector in place first cut it to
 * that length with cutToUsed; whole replacements reset used_ to 0.
 */
#include "vorpa/ByteBuffer.h"

#include <cstring>
#include <utility>

namespace VORPA {

void ByteBuffer::cutToUsed() {
    if (used_ != 0) {
        bytes_.resize(used_);
        used_ = 0;
    }
}

// True when the storage changed, false when only the logical length moved. With 100 bytes,
// resize(40) sets used_ to 40 and returns false, resize(100) then clears used_, and resize(200)
// grows with zeros and returns true.
bool ByteBuffer::resize(size_t n) {
    if (n == 0) {
        if (bytes_.empty()) {
            used_ = 0;
            return false;
        }
        release();
        return true;
    }
    if (bytes_.size() < n) {
        bytes_.resize(n, 0);
        used_ = 0;
        return true;
    }
    used_ = bytes_.size() == n ? 0 : static_cast<uint32_t>(n);
    return false;
}

void ByteBuffer::setSize(size_t n) {
    bytes_.resize(n);
    used_ = 0;
}

void ByteBuffer::release() {
    used_ = 0;
    // Swapping with an empty vector frees the capacity, which clear would keep.
    std::vector<uint8_t>().swap(bytes_);
}

void ByteBuffer::append(const void* bytes, size_t n) {
    if (n == 0) return;
    const size_t start = size();
    bytes_.resize(start + n);
    used_ = 0;
    std::memcpy(bytes_.data() + start, bytes, n);
}

void ByteBuffer::assign(BufferCS_const view) {
    bytes_.resize(view.length);
    used_ = 0;
    if (view.length != 0) std::memcpy(bytes_.data(), view.data, view.length);
}

void ByteBuffer::appendView(BufferCS_const view) {
    cutToUsed();
    append(view.data, view.length);
}

uint8_t* ByteBuffer::insert(uint8_t* pos, const uint8_t* first, const uint8_t* last) {
    // The position becomes an index before the vector changes, and the returned pointer is taken
    // afterwards, since insertion may move the storage.
    const size_t at = static_cast<size_t>(pos - bytes_.data());
    cutToUsed();
    bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(at), first, last);
    return bytes_.data() + at;
}

uint8_t* ByteBuffer::erase(uint8_t* first, uint8_t* last) {
    const size_t from = static_cast<size_t>(first - bytes_.data());
    const size_t to = static_cast<size_t>(last - bytes_.data());
    cutToUsed();
    bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(to));
    return bytes_.data() + from;
}

void ByteBuffer::swap(ByteBuffer& other) {
    bytes_.swap(other.bytes_);
    std::swap(used_, other.used_);
}

void ByteBuffer::take(ByteBuffer&& other) {
    bytes_ = std::move(other.bytes_);
    // other keeps a moved-from vector, so its used_ is cleared rather than left claiming a length.
    used_ = other.used_;
    other.used_ = 0;
}

} // namespace VORPA
