/*
 * Checks that the receive queue hands back chunks first in, first out, and keeps a count and the
 * unread bytes across them. It is also checked to work again after it runs empty or is cleared.
 */
#include "quorvel/message/ReceiveQueue.h"

#include <gtest/gtest.h>

namespace {

using Chunk = QUORVEL::ReceiveQueue::Chunk;

std::unique_ptr<Chunk> chunk(size_t bytes, size_t readOffset) {
    auto c = std::make_unique<Chunk>();
    c->bytes.setSize(bytes);
    c->readOffset = readOffset;
    return c;
}

TEST(ReceiveQueue, FirstInFirstOutWithCountsAndRemaining) {
    QUORVEL::ReceiveQueue q;
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.count(), 0u);

    q.push(chunk(10, 3));
    q.push(chunk(5, 9)); // offset beyond its size counts 0
    q.push(chunk(4, 0));
    EXPECT_EQ(q.count(), 3u);
    // Each chunk counts its size minus its read offset: 10 − 3 = 7, then 0 for the chunk read past
    // its end, then 4, for 11.
    EXPECT_EQ(q.remaining(), 7u + 0u + 4u);

    auto first = q.pop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bytes.size(), 10u);
    // A popped chunk comes back unlinked from the rest of the queue.
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(q.count(), 2u);
    EXPECT_EQ(q.pop()->bytes.size(), 5u);
    EXPECT_EQ(q.pop()->bytes.size(), 4u);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.count(), 0u);

    // The queue works again after running empty, and clear frees what it holds.
    q.push(chunk(1, 0));
    q.push(chunk(2, 0));
    EXPECT_EQ(q.head()->bytes.size(), 1u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.remaining(), 0u);
    q.push(chunk(3, 1));
    // 3 bytes with 1 already read leave 2.
    EXPECT_EQ(q.remaining(), 2u);
}

} // namespace
