#pragma once
// The send and receive lists of the timed transfer: an array of packet-buffer
// pointers and a count. The default value is the empty list.

#include "vorpa/EthernetBuffer.h"

#include <cstddef>

namespace VORPA {

struct BufferList {
    EthernetBuffer** buffers = nullptr;
    size_t count = 0;

    BufferList() = default;
    BufferList(EthernetBuffer** list, size_t n) : buffers(list), count(n) {}

    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    EthernetBuffer* operator[](size_t i) const { return buffers[i]; }
};

} // namespace VORPA
