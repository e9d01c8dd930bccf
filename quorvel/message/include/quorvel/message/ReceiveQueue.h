#pragma once
// A first-in first-out list of received byte chunks, each with the count of
// bytes already consumed.

#include "vorpa/ByteBuffer.h"

#include <cstddef>
#include <memory>

namespace QUORVEL {

class ReceiveQueue {
  public:
    struct Chunk {
        VORPA::ByteBuffer bytes;
        size_t readOffset = 0; // bytes already consumed
        Chunk* next = nullptr;

        // Bytes in use - read offset, at least 0.
        size_t remaining() const { return bytes.size() > readOffset ? bytes.size() - readOffset : 0; }
    };

    ReceiveQueue() = default;
    ~ReceiveQueue() { clear(); }
    ReceiveQueue(const ReceiveQueue&) = delete;
    ReceiveQueue& operator=(const ReceiveQueue&) = delete;

    // Links the chunk after the tail. A queue with a head but no tail is broken:
    // the base library's assert fires.
    void push(std::unique_ptr<Chunk> chunk);
    // The head chunk, owned by the caller from now on; none when empty.
    std::unique_ptr<Chunk> pop();
    // Deletes every chunk.
    void clear();
    // Sum of the chunks' remaining bytes.
    size_t remaining() const;
    size_t count() const { return count_; }
    bool empty() const { return head_ == nullptr; }
    const Chunk* head() const { return head_; }

  private:
    Chunk* head_ = nullptr;
    Chunk* tail_ = nullptr;
    size_t count_ = 0;
};

} // namespace QUORVEL
