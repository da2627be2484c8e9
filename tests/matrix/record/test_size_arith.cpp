/*
 * Pins the overflow-reporting size arithmetic and the block size built from it, using operands on
 * either side of 2^64. The multiply and add tables check the returned flag and the stored result
 * together.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "matrix.h"

namespace {

constexpr size_t MAX = SIZE_MAX;
constexpr size_t P32 = size_t{1} << 32;

struct arith_case {
    size_t a, b;
    int overflow;
    size_t stored;  // the wrapped value is stored even on overflow
};

TEST(SizeArith, MultiplyAtTheEdges)
{
    const arith_case cases[] = {
        {P32, P32, 1, 0},
        {P32 - 1, P32 + 1, 0, MAX},  // exactly 2^64 - 1
        {size_t{1} << 63, 2, 1, 0},
        {MAX, 2, 1, MAX - 1},
        {MAX, 1, 0, MAX},
        {0, MAX, 0, 0},
        {3, 5, 0, 15},
    };
    for (const arith_case &c : cases) {
        // No row expects 12345, so a call that leaves out unwritten fails the second check.
        size_t out = 12345;
        EXPECT_EQ(mul_size_t(c.a, c.b, &out), c.overflow) << c.a << " * " << c.b;
        EXPECT_EQ(out, c.stored) << c.a << " * " << c.b;
    }
}

TEST(SizeArith, AddAtTheEdges)
{
    // MAX + MAX is 2^65 - 2, which wraps to 2^64 - 2, that is MAX - 1.
    const arith_case cases[] = {
        {MAX, 1, 1, 0},
        {MAX, 0, 0, MAX},
        {size_t{1} << 63, size_t{1} << 63, 1, 0},
        {MAX - 1, 1, 0, MAX},
        {MAX, MAX, 1, MAX - 1},
    };
    for (const arith_case &c : cases) {
        size_t out = 12345;
        EXPECT_EQ(add_size_t(c.a, c.b, &out), c.overflow) << c.a << " + " << c.b;
        EXPECT_EQ(out, c.stored) << c.a << " + " << c.b;
    }
}

TEST(SizeArith, BlockSizeStopsAtTheFirstOverflow)
{
    const size_t i31 = 2147483647, p30 = size_t{1} << 30;
    struct {
        // Each failing status names the step that overflowed. For i31 x p30 the payload is 2^64 -
        // 2^33 bytes and fits, but the table's 2^34 - 8 bytes push the total over. P32 x P32 must
        // stop at the count, which wraps to 0 and would make the later steps look fine.
        size_t rows, cols;
        matrix_size_status status;
    } cases[] = {
        {i31, i31, MATRIX_SIZE_PAYLOAD},
        {i31, p30, MATRIX_SIZE_TOTAL},
        {p30, p30, MATRIX_SIZE_OK},
        {size_t{1} << 61, 1, MATRIX_SIZE_TABLE},
        {P32, P32, MATRIX_SIZE_COUNT},
        {0, MAX, MATRIX_SIZE_OK},
    };
    for (const auto &c : cases) {
        size_t total = 0, count = 0;
        EXPECT_EQ(matrix_block_size(c.rows, c.cols, &total, &count), c.status)
            << c.rows << " x " << c.cols;
    }
    size_t total = 0, count = 0;
    ASSERT_EQ(matrix_block_size(p30, p30, &total, &count), MATRIX_SIZE_OK);
    // 2^60 elements and 2^30 row pointers, 8 bytes each.
    EXPECT_EQ(total, (size_t{1} << 63) + (size_t{1} << 33));
    EXPECT_EQ(count, size_t{1} << 60);
    ASSERT_EQ(matrix_block_size(3, 4, &total, &count), MATRIX_SIZE_OK);
    EXPECT_EQ(total, 3 * 8 + 12 * 8u);
}

}  // namespace
