#include <gtest/gtest.h>

#include <vector>

#include "partition.h"
#include "piece_cut.h"

namespace {

TEST(PartitionRows, WorkedValues)
{
    struct {
        int m, p;
        std::vector<int> counts, displs;
    } cases[] = {
        {10, 4, {3, 3, 2, 2}, {0, 3, 6, 8}},
        {2, 4, {1, 1, 0, 0}, {0, 1, 2, 2}},
        {7, 7, {1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6}},
        {1, 3, {1, 0, 0}, {0, 1, 1}},
        {5, 1, {5}, {0}},
    };
    for (const auto &c : cases) {
        // Filled with -7 so that an entry left unwritten, such as that of a rank without rows,
        // can't pass for an expected 0.
        std::vector<int> counts(c.p, -7), displs(c.p, -7);
        partition_rows(c.m, c.p, counts.data(), displs.data());
        EXPECT_EQ(counts, c.counts) << c.m << " rows on " << c.p;
        EXPECT_EQ(displs, c.displs) << c.m << " rows on " << c.p;
    }
}

TEST(PartitionRows, ContiguousBalancedAndComplete)
{
    for (int m : {1, 2, 3, 5, 16, 97, 1000, 2147483647}) {
        for (int p = 1; p <= 17; p++) {
            std::vector<int> counts(p), displs(p);
            partition_rows(m, p, counts.data(), displs.data());
            // Wider than int, so wrong counts near m = 2147483647 show as a mismatch instead of
            // overflowing the sum.
            long long next = 0;
            for (int i = 0; i < p; i++) {
                ASSERT_EQ(displs[i], next) << m << "/" << p << " rank " << i;
                // The last rank has the smallest share and the others at most one row more: 10
                // rows on 4 ranks give 3, 3, 2, 2.
                ASSERT_GE(counts[i], counts[p - 1]);
                // Without the cast, the + 1 would overflow int for 2147483647 rows on one rank.
                ASSERT_LE(counts[i], static_cast<long long>(counts[p - 1]) + 1);
                next += counts[i];
            }
            ASSERT_EQ(next, m) << m << "/" << p;
        }
    }
}

TEST(SizeTransfers, StopsAtTheFirstRankOverTheLimit)
{
    struct {
        int m, n, p;
        int bad_rank;  // -1: fits
    } cases[] = {
        {65536, 65536, 2, 0},     // rank 0's block holds 2^31 elements
        {3, 1 << 30, 3, 2},       // rank 2 starts at element 2^31
        {65536, 32768, 1, 0},     // one rank, 2^31 elements
        {65535, 32768, 1, -1},    // 2147450880 elements: fits
        {2, 2147483647, 2, -1},   // the largest block and offset that still fit
        {10, 7, 4, -1},
    };
    for (const auto &c : cases) {
        std::vector<int> counts(c.p), displs(c.p), sc(c.p, -1), sd(c.p, -1);
        partition_rows(c.m, c.p, counts.data(), displs.data());
        int bad = -1;
        const int rc = size_transfers(counts.data(), displs.data(), c.n, c.p, sc.data(), sd.data(), &bad);
        if (c.bad_rank < 0) {
            EXPECT_EQ(rc, 0) << c.m << "x" << c.n << "/" << c.p;
            for (int i = 0; i < c.p; i++) {
                // These int products can't overflow, as only cases that fit get here; the largest
                // is 1 * 2147483647.
                EXPECT_EQ(sc[i], counts[i] * c.n);
                EXPECT_EQ(sd[i], displs[i] * c.n);
            }
        } else {
            EXPECT_EQ(rc, -1) << c.m << "x" << c.n << "/" << c.p;
            EXPECT_EQ(bad, c.bad_rank) << c.m << "x" << c.n << "/" << c.p;
        }
    }
}

// The cut every rank's sender and receiver ask: each rank's pieces tile its
// block in order, none longer than a piece; rank 0's start at row 0 and the
// others' on one grid from the end of rank 0's rows, the steps a stream of
// A split there reads (a step is independent of how the blocks fall).
TEST(PieceCut, TilesEveryBlockOnOneGrid)
{
    for (int m : {1, 2, 3, 7, 10, 97, 1000}) {
        for (int p = 1; p <= 9; p++) {
            for (size_t pr : {size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{64}, size_t{5000}}) {
                std::vector<int> counts(p), displs(p);
                partition_rows(m, p, counts.data(), displs.data());
                const piece_cut cut = {counts.data(), displs.data(), pr};
                const size_t base = static_cast<size_t>(counts[0]);
                for (int r = 0; r < p; r++) {
                    const size_t first = static_cast<size_t>(displs[r]), end = first + counts[r];
                    size_t next = first;
                    const size_t n = pieces_of(&cut, r);
                    for (size_t k = 0; k < n; k++) {
                        const row_span s = piece_of(&cut, r, k);
                        ASSERT_EQ(s.lo, next) << m << "/" << p << "/" << pr << " rank " << r << " piece " << k;
                        ASSERT_GT(s.hi, s.lo);
                        ASSERT_LE(s.hi - s.lo, pr);
                        // Cut only where the block or the grid ends.
                        const size_t grid0 = r == 0 ? 0 : base;
                        ASSERT_TRUE(s.lo == first || (s.lo - grid0) % pr == 0);
                        ASSERT_TRUE(s.hi == end || (s.hi - grid0) % pr == 0);
                        next = s.hi;
                    }
                    ASSERT_EQ(next, end) << m << "/" << p << "/" << pr << " rank " << r;
                    if (counts[r] == 0) {
                        ASSERT_EQ(n, 0u);
                    }
                }
            }
        }
    }
}

}  // namespace
