// The freestanding memory routines (built here under their host prefix).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "string.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Values run 1, 2, 3 and so on, so for the short lengths used here every position differs and none
// equals the 0xEE guard.
Bytes counting(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), static_cast<unsigned char>(1));
    return b;
}

TEST(FreestandingString, MemcpyCopiesExactlyCountBytes) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{20}}) {
        const Bytes source = counting(24);
        // The copy starts at index 1, which leaves a guard byte on both sides: index 0 and index 1
        // + count, at most 21 of 26.
        Bytes target(26, 0xEE);
        EXPECT_EQ(freestanding_memcpy(target.data() + 1, source.data(), count), target.data() + 1);
        EXPECT_EQ(target[0], 0xEE);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(target[1 + i], source[i]);
        EXPECT_EQ(target[1 + count], 0xEE) << count;
    }
}

TEST(FreestandingString, MemmoveHandlesOverlapBothWays) {
    struct Case {
        size_t from, to, count;
    };
    // A move up, as 0 to 3, must copy from the end and a move down from the start. Copying 0 to 1
    // forwards would smear the first value over all 15 bytes.
    for (const Case c : {Case{0, 3, 10}, Case{3, 0, 10}, Case{0, 1, 15}, Case{1, 0, 15}, Case{4, 4, 8},
                         Case{2, 9, 0}}) {
        Bytes buffer = counting(20);
        // What a copy through a separate buffer gives.
        Bytes expected = buffer;
        for (size_t i = 0; i < c.count; ++i) expected[c.to + i] = buffer[c.from + i];
        EXPECT_EQ(freestanding_memmove(buffer.data() + c.to, buffer.data() + c.from, c.count), buffer.data() + c.to);
        EXPECT_EQ(buffer, expected) << c.from << "->" << c.to << " x" << c.count;
    }
}

TEST(FreestandingString, MemsetStoresTheLowByte) {
    Bytes buffer(10, 0x11);
    // Only 0xAB of 0x1AB fits a byte, and it lands on indexes 2 to 6.
    EXPECT_EQ(freestanding_memset(buffer.data() + 2, 0x1AB, 5), buffer.data() + 2);
    EXPECT_EQ(buffer, (Bytes{0x11, 0x11, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0x11, 0x11, 0x11}));
    // A count of 0 must store nothing, or index 0 would become 0xFF.
    freestanding_memset(buffer.data(), -1, 0);
    EXPECT_EQ(buffer[0], 0x11);
}

TEST(FreestandingString, MemcmpComparesUnsignedBytes) {
    const Bytes a{1, 2, 0x80};
    const Bytes b{1, 2, 0x7F};
    // As signed bytes 0x80 would be -128 and the order would turn round.
    EXPECT_GT(freestanding_memcmp(a.data(), b.data(), 3), 0) << "0x80 is above 0x7F";
    EXPECT_LT(freestanding_memcmp(b.data(), a.data(), 3), 0);
    // The difference lies at index 2, outside a count of 2.
    EXPECT_EQ(freestanding_memcmp(a.data(), b.data(), 2), 0);
    EXPECT_EQ(freestanding_memcmp(a.data(), b.data(), 0), 0);
}

}  // namespace
