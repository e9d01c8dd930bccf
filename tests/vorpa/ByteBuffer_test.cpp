/*
 * Tests ByteBuffer's split between its storage vector and the length in use, and how UDPV6EBuffer
 * moves from a borrowed header to storage of its own and builds its IPv6 destination. The
 * ByteBuffer cases trace resize, append, insert, erase, swap and take against that used length.
 * The UDPV6EBuffer cases trace reserve's return value together with capacity and offset, and how
 * setScope and setPeer fill the destination.
 */
#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6EBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

using VORPA::BufferCS_const;
using VORPA::ByteBuffer;
using VORPA::UDPV6EBuffer;

// resize returns true only when storage is allocated or freed, and a size of zero on an empty
// buffer does neither.
TEST(ByteBuffer, ResizeZeroOnEmptyAllocatesNothing) {
    ByteBuffer b;
    EXPECT_FALSE(b.resize(0));
    EXPECT_EQ(b.storageCapacity(), 0u);
    EXPECT_EQ(b.size(), 0u);
}

// Shrinking only lowers the used length, and growing back within the 1500 stored bytes reuses the
// same memory.
TEST(ByteBuffer, ShrinkKeepsStorageAndGrowsBackWithoutReallocating) {
    ByteBuffer b;
    EXPECT_TRUE(b.resize(1500));
    const uint8_t* p = b.data();
    EXPECT_FALSE(b.resize(100));
    EXPECT_EQ(b.storageSize(), 1500u);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(b.usedLength(), 100u);
    EXPECT_FALSE(b.resize(1500));
    EXPECT_EQ(b.size(), 1500u);
    EXPECT_EQ(b.usedLength(), 0u); // equal to the vector is stored as 0
    EXPECT_EQ(b.data(), p);
    // Resizing to zero with storage present frees it and returns true, unlike the same call on an
    // empty buffer.
    EXPECT_TRUE(b.resize(0));
    EXPECT_EQ(b.storageCapacity(), 0u);
}

// Ten bytes are trimmed to 4 in use, then 3 are appended right after them, overwriting bytes 4 to
// 6; storage is cut to 7, so all of it is in use.
TEST(ByteBuffer, AppendGoesRightAfterTheBytesInUse) {
    ByteBuffer b;
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    b.assign(BufferCS_const(ten, 10));
    b.resize(4);
    const uint8_t three[3] = {0xa, 0xb, 0xc};
    b.append(three, 3);
    ASSERT_EQ(b.storageSize(), 7u);
    EXPECT_EQ(b.usedLength(), 0u);
    const uint8_t expect[7] = {0, 1, 2, 3, 0xa, 0xb, 0xc};
    EXPECT_EQ(std::memcmp(b.data(), expect, 7), 0);
    b.append(nullptr, 0);
    EXPECT_EQ(b.size(), 7u);
}

// Inserting 2 bytes at offset 1 into the 4 in use yields 6 bytes; the unused bytes 5 and 6 are not
// shifted along.
TEST(ByteBuffer, InsertEraseAndViewRespectTheUsedLength) {
    ByteBuffer b;
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    b.assign(BufferCS_const(six, 6));
    b.resize(4); // 1 2 3 4 in use
    const uint8_t ins[2] = {9, 9};
    uint8_t* at = b.insert(b.data() + 1, ins, ins + 2);
    EXPECT_EQ(at, b.data() + 1);
    const uint8_t after[6] = {1, 9, 9, 2, 3, 4};
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(std::memcmp(b.data(), after, 6), 0);
    b.resize(5);
    // Of 1 9 9 2 3 in use, erasing the first three leaves 2 3, and the returned pointer is where
    // the erased range began.
    uint8_t* e = b.erase(b.data(), b.data() + 3);
    EXPECT_EQ(e, b.data());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.data()[0], 2);
    EXPECT_EQ(b.data()[1], 3);
    b.appendView(BufferCS_const(six, 1));
    EXPECT_EQ(b.view().length, 3u);
    EXPECT_EQ(b.view().end(), b.data() + 3);

    ByteBuffer other;
    other.setSize(9);
    other.resize(2);
    // swap exchanges the used lengths (3 and 2), and take leaves the source with usedLength 0.
    b.swap(other);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(other.size(), 3u);
    ByteBuffer taken;
    taken.take(std::move(b));
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(b.usedLength(), 0u);
}

// The buffer starts as a view over the caller's 16-byte header, with capacity and length both 16
// and no storage of its own.
TEST(UDPV6EBuffer, ReserveMovesToStorageOnceAndKeepsIt) {
    uint8_t header[16] = {};
    UDPV6EBuffer b(header, sizeof header);
    EXPECT_EQ(b.data, header);
    EXPECT_EQ(b.capacity, 16u);
    EXPECT_EQ(b.length, 16u);
    EXPECT_FALSE(b.hasStorage());

    // Capacity equals length plus offset, 10 + 6 = 16, and data now points into new storage.
    EXPECT_TRUE(b.reserve(10, 6));
    EXPECT_EQ(b.capacity, 16u);
    EXPECT_EQ(b.offset, 6u);
    EXPECT_EQ(b.length, 10u);
    EXPECT_NE(b.data, header);
    uint8_t* own = b.data;
    // A smaller request returns false, keeps the same data and gives capacity 8 + 6 = 14.
    EXPECT_FALSE(b.reserve(8, 6));
    EXPECT_EQ(b.data, own);
    EXPECT_EQ(b.capacity, 14u);
    EXPECT_EQ(b.storage().storageSize(), 16u); // never shrinks
    EXPECT_TRUE(b.reserve(1500, 0));           // grows
    EXPECT_TRUE(b.reserve(0, 0));              // releases
    EXPECT_EQ(b.capacity, 0u);
}

// There is no destination until a scope or a peer is set; setScope alone creates an IPv6 address
// holding that scope.
TEST(UDPV6EBuffer, DestinationFollowsPeerAndScope) {
    UDPV6EBuffer b(nullptr, 0);
    EXPECT_EQ(b.destination(), nullptr);
    b.setScope(7);
    ASSERT_NE(b.destination(), nullptr);
    EXPECT_EQ(b.destination()->scopeId, 7u);
    EXPECT_EQ(b.destination()->family, platform::familyV6());

    VORPA::IPAddress a;
    ASSERT_TRUE(a.parseV6("fe80::1:2"));
    a.setHostPort(19642);
    a.setScope(12);
    // setPeer copies the address bytes, the port as stored, and the scope, and sets flowInfo to 0.
    b.setPeer(a);
    const platform::SockAddrV6& d = *b.destination();
    EXPECT_EQ(d.port, a.port()); // network order, unchanged
    EXPECT_EQ(d.flowInfo, 0u);
    EXPECT_EQ(std::memcmp(d.address, a.bytes(), 16), 0);
    EXPECT_EQ(d.scopeId, 12u);
}
