/*
 * Checks the record that alloc_matrix fills and free_matrix clears, whose single block holds the
 * row pointers and then the elements. Failure and release must both end in the empty state that
 * expect_empty spells out. Several tests first fill the record with 0xAB, so a field the call
 * leaves unset shows up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "matrix.h"

namespace {

void expect_empty(const Matrix &m)
{
    EXPECT_EQ(m.rows, 0u);
    EXPECT_EQ(m.cols, 0u);
    EXPECT_EQ(m.row_ptr, nullptr);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.block, nullptr);
}

TEST(AllocMatrix, LaysOutOneBlockRowTableFirst)
{
    Matrix m;
    memset(&m, 0xAB, sizeof m);
    ASSERT_EQ(alloc_matrix(3, 4, &m), 0);
    EXPECT_EQ(m.rows, 3u);
    EXPECT_EQ(m.cols, 4u);
    EXPECT_EQ(static_cast<void *>(m.row_ptr), m.block);
    EXPECT_EQ(reinterpret_cast<char *>(m.data), static_cast<char *>(m.block) + 3 * sizeof(double *));
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(m.row_ptr[i], m.data + i * 4);
    // Every element is writable (ASan flags any overrun of the block).
    for (size_t i = 0; i < 12; i++) m.data[i] = static_cast<double>(i);
    // Row 2 starts at element 2 * 4 = 8, so its column 3 is element 11.
    EXPECT_EQ(m.row_ptr[2][3], 11.0);
    free_matrix(&m);
    expect_empty(m);
}

TEST(AllocMatrix, ZeroRowsSucceedsWithNoElements)
{
    for (size_t cols : {size_t{0}, size_t{1}, size_t{1000}, SIZE_MAX}) {
        Matrix m = {};
        ASSERT_EQ(alloc_matrix(0, cols, &m), 0) << cols;
        EXPECT_EQ(m.rows, 0u);
        EXPECT_NE(m.block, nullptr);
        free_matrix(&m);
    }
}

TEST(AllocMatrix, OverflowFailsAndLeavesTheRecordEmpty)
{
    // In the last case the payload is 2^64 - 8 bytes, which fits; the 8-byte row table then wraps
    // the sum to 0.
    const size_t cases[][2] = {
        {size_t{1} << 61, 1},             // rows * 8
        {size_t{1} << 32, size_t{1} << 32},  // rows * cols
        {1, size_t{1} << 61},             // rows * cols * 8
        {1, (SIZE_MAX / 8)},              // table + payload
    };
    for (const auto &c : cases) {
        Matrix m;
        memset(&m, 0xAB, sizeof m);
        EXPECT_EQ(alloc_matrix(c[0], c[1], &m), -1) << c[0] << " x " << c[1];
        expect_empty(m);
    }
}

TEST(AllocMatrix, ImpossibleAllocationFailsCleanly)
{
    Matrix m;
    memset(&m, 0xAB, sizeof m);
    // The size itself fits, 2^63 + 2^33 bytes, so the allocation has to be what fails.
    EXPECT_EQ(alloc_matrix(size_t{1} << 30, size_t{1} << 30, &m), -1);
    expect_empty(m);
}

TEST(AllocMatrix, FreeingAnEmptyRecordIsHarmless)
{
    Matrix m = {};
    free_matrix(&m);
    free_matrix(&m);
    expect_empty(m);
}

}  // namespace
