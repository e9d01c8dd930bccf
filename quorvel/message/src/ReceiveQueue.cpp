/*
 * A singly linked FIFO of Chunk objects, owned by raw pointer between push and pop; head_, tail_
 * and count_ change together. pop hands ownership back, and clear deletes every chunk.
 */
#include "quorvel/message/ReceiveQueue.h"

#include "vorpa/Err.h"

namespace QUORVEL {

void ReceiveQueue::push(std::unique_ptr<Chunk> chunk) {
    if (!chunk) return;
    // A head without a tail means the links are broken.
    if (head_ != nullptr && tail_ == nullptr) throw VORPA::Err("Receive", 91, 0);
    // Ownership moves from the unique_ptr into the list until pop or clear takes it.
    Chunk* c = chunk.release();
    c->next = nullptr;
    if (tail_ != nullptr)
        tail_->next = c;
    else
        head_ = c;
    tail_ = c;
    ++count_;
}

std::unique_ptr<ReceiveQueue::Chunk> ReceiveQueue::pop() {
    if (head_ == nullptr) return nullptr;
    Chunk* c = head_;
    head_ = c->next;
    if (head_ == nullptr) tail_ = nullptr;
    --count_;
    c->next = nullptr;
    return std::unique_ptr<Chunk>(c);
}

void ReceiveQueue::clear() {
    while (head_ != nullptr) {
        Chunk* next = head_->next;
        delete head_;
        head_ = next;
    }
    tail_ = nullptr;
    count_ = 0;
}

// Walks the whole list, adding each chunk's remaining().
size_t ReceiveQueue::remaining() const {
    size_t sum = 0;
    for (const Chunk* c = head_; c != nullptr; c = c->next)
        sum += c->remaining();
    return sum;
}

} // namespace QUORVEL
