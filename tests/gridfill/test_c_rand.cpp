// The inline generator against the C library's own srand()/rand().
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "c_rand.h"
#include "fill.h"

namespace {

// Draws count values through c_rand_next in batches whose sizes cycle through chunks, then
// compares them one by one with rand() from the same seed. chunks must not be empty, since its
// size is a divisor.
void expect_same_as_rand(uint32_t seed, size_t count, const std::vector<size_t> &chunks)
{
    c_rand_stream st;
    c_rand_seed(&st, seed);
    srand(seed);
    std::vector<int32_t> got(count);
    size_t done = 0;
    for (size_t c = 0; done < count; c++) {
        // The last batch is cut to what remains, so got is never overrun.
        const size_t n = std::min(chunks[c % chunks.size()], count - done);
        c_rand_next(&st, got.data() + done, n);
        done += n;
    }
    for (size_t k = 0; k < count; k++) {
        const int want = rand();
        // A mismatch ends only this helper; the calling loop goes on to its next seed.
        ASSERT_EQ(got[k], want) << "seed " << seed << " draw " << k;
    }
}

TEST(CRand, EdgeSeedsMatchTheCLibrary)
{
    for (uint32_t seed : {0u, 1u, 2u, 127773u, 2147483646u, 2147483647u, 2147483648u, 3000000000u, 4294967295u})
        expect_same_as_rand(seed, 5000, {5000});
}

TEST(CRand, ManySeedsAndRaggedBatches)
{
    std::mt19937 rng(2024);
    // One cycle is 2089 draws; the second stops inside its third batch, cut from 1023 to 903.
    for (int i = 0; i < 200; i++) expect_same_as_rand(static_cast<uint32_t>(rng()), 3000, {1, 7, 1023, 1025, 31, 2});
}

TEST(CRand, LongRun)
{
    expect_same_as_rand(123456789u, 20000000, {1 << 20});
}

TEST(CRand, FillEqualsRandUniformPerElementAcrossBatches)
{
    // 97 x 101 elements spans several internal batches.
    for (uint32_t seed : {0u, 77u, 4294967295u}) {
        Matrix m = {};
        ASSERT_EQ(alloc_matrix(97, 101, &m), 0);
        fill_uniform(&m, seed, -3.0, 1e-3);
        // Seeded after the fill, so the reference starts at the first draw.
        srand(seed);
        for (size_t i = 0; i < 97; i++) {
            for (size_t j = 0; j < 101; j++) {
                const double want = rand_uniform(-3.0, 1e-3);
                // Comparing bytes also tells 0.0 from -0.0.
                ASSERT_EQ(std::memcmp(&m.row_ptr[i][j], &want, 8), 0) << "seed " << seed << " (" << i << "," << j << ")";
            }
        }
        free_matrix(&m);
    }
}

}  // namespace
