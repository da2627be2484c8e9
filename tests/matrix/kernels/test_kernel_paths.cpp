// Every path of the kernel against the plain loop, bit for bit, over
// shapes that leave every kind of remainder and over hostile values.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "matrix.h"
#include "kernels.h"

namespace {

// What a test runs: the block driver from one entry of this
// architecture's table (its leftover rows through the entries after it), or
// the dispatcher (`start` null).
struct path_case {
    const char *name;
    const kernel_path *start;
    int available() const { return start == nullptr || start->available(); }
};

std::vector<path_case> all_paths()
{
    size_t count = 0;
    const kernel_path *table = kernel_paths(&count);
    std::vector<path_case> v;
    for (size_t k = 0; k < count; k++) v.push_back({table[k].name, &table[k]});
    v.push_back({"dispatched", nullptr});
    return v;
}

double from_bits(uint64_t u)
{
    double d;
    memcpy(&d, &u, 8);
    return d;
}

// Values that stress rounding, signs, overflow and special cases. NaNs with
// different payloads check that lanes propagate them like the scalar loop.
const double hostile[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 1.0 + DBL_EPSILON, 1.0 - DBL_EPSILON / 2, 1e16, -1e16,
    DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(), 2.2e-310, INFINITY, -INFINITY,
    std::numeric_limits<double>::quiet_NaN(), from_bits(0x7ff8000000000123ull),
    from_bits(0xfff0000000000001ull) /* signalling */, 1e308, 1e-300, 0.1, -0.3,
};

std::vector<double> values(size_t count, std::mt19937_64 &rng, bool hostile_mix)
{
    std::vector<double> v(count);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-40, 40);
    std::uniform_int_distribution<size_t> pick(0, sizeof hostile / sizeof hostile[0] - 1);
    std::uniform_int_distribution<int> coin(0, 3);
    for (double &x : v) {
        x = (hostile_mix && coin(rng) == 0) ? hostile[pick(rng)] : std::ldexp(mant(rng), expo(rng));
    }
    return v;
}

// Runs the reference and the path on the same r x n problem; compares bits.
void expect_same_bits(const path_case &p, size_t r, size_t n, std::mt19937_64 &rng, bool hostile_mix)
{
    Matrix A = {}, B = {}, want = {}, got = {};
    ASSERT_EQ(alloc_matrix(r, n, &A), 0);
    ASSERT_EQ(alloc_matrix(n, 1, &B), 0);
    ASSERT_EQ(alloc_matrix(r, 1, &want), 0);
    ASSERT_EQ(alloc_matrix(r, 1, &got), 0);
    const std::vector<double> a = values(r * n, rng, hostile_mix), b = values(n, rng, hostile_mix);
    if (r * n != 0) memcpy(A.data, a.data(), 8 * r * n);
    memcpy(B.data, b.data(), 8 * n);
    multiply_rows_ref(&A, &B, &want);
    if (p.start == nullptr) {
        multiply_rows(&A, &B, &got);
    } else {
        // In memory, as two pieces of one held matrix: the first may touch
        // the second's rows ahead (past its end, never past the table's),
        // the second nothing past its own.
        const size_t h = r / 2;
        multiply_rows_from(p.start, A.row_ptr, B.data, n, h, got.data, ROWS_IN_MEMORY, r - h);
        multiply_rows_from(p.start, A.row_ptr + h, B.data, n, r - h, got.data + h, ROWS_IN_MEMORY, 0);
    }
    for (size_t i = 0; i < r; i++) {
        uint64_t w, g;
        memcpy(&w, &want.data[i], 8);
        memcpy(&g, &got.data[i], 8);
        EXPECT_EQ(g, w) << p.name << " r=" << r << " n=" << n << " row " << i << ": " << got.data[i]
                        << " vs " << want.data[i];
        if (g != w) break;
    }
    free_matrix(&A);
    free_matrix(&B);
    free_matrix(&want);
    free_matrix(&got);
}

class KernelPath : public ::testing::TestWithParam<path_case> {
protected:
    void SetUp() override
    {
        if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
    }
};

TEST_P(KernelPath, EveryShapeMatchesTheReference)
{
    std::mt19937_64 rng(42);
    for (size_t r = 0; r <= 19; r++)
        for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 33, 64, 100})
            expect_same_bits(GetParam(), r, n, rng, false);
}

TEST_P(KernelPath, HostileValuesMatchTheReference)
{
    std::mt19937_64 rng(7);
    for (int round = 0; round < 40; round++)
        for (size_t r : {1, 3, 4, 8, 11, 16, 23})
            for (size_t n : {1, 5, 8, 13, 32, 41}) expect_same_bits(GetParam(), r, n, rng, true);
}

TEST_P(KernelPath, LargeProblem)
{
    std::mt19937_64 rng(99);
    // Past the size below which the dispatcher may take another path.
    expect_same_bits(GetParam(), 611, 1029, rng, false);
}

INSTANTIATE_TEST_SUITE_P(Matrix, KernelPath, ::testing::ValuesIn(all_paths()),
                         [](const ::testing::TestParamInfo<path_case> &p) { return std::string(p.param.name); });

TEST(KernelPaths, TheTableEndsWithTheReferenceAndTheDispatcherTakesAnAvailablePath)
{
    size_t count = 0;
    const kernel_path *table = kernel_paths(&count);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(table[count - 1].block, row_scalar);
    EXPECT_EQ(table[count - 1].rows_per_block, 1u);
    EXPECT_EQ(table[count - 1].available(), 1);
    // Large problems: the first available entry without a size limit; small
    // ones: the first available entry that is chosen at all.
    size_t large = 0, small = 0;
    while (large + 1 < count && !(table[large].available() && table[large].use == PATH_ANY_SIZE)) large++;
    while (small + 1 < count && !(table[small].available() && table[small].use != PATH_NOT_CHOSEN)) small++;
    for (size_t k = 0; k < count; k++)
        if (table[k].use == PATH_NOT_CHOSEN) {
            EXPECT_NE(choose_kernel_path(0), &table[k]) << table[k].name;
            EXPECT_NE(choose_kernel_path(SIZE_MAX), &table[k]) << table[k].name;
        }
    EXPECT_EQ(std::string(multiply_rows_path()), table[large].name);
    EXPECT_EQ(choose_kernel_path(SIZE_MAX), &table[large]);
    EXPECT_EQ(choose_kernel_path(0), &table[small]);
    EXPECT_EQ(choose_kernel_path(SMALL_PROBLEM_BYTES + 1), &table[large]);
}

}  // namespace
