#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "fill.h"
#include "options.h"
#include "output.h"

namespace {

TEST(GridfillParsers, StrictIntegers)
{
    struct {
        const char *text;
        int ok;
        int64_t value;
    } cases[] = {
        {"42", 0, 42}, {" 42", 0, 42}, {"+7", 0, 7}, {"-3", 0, -3},
        {"9223372036854775807", 0, INT64_MAX}, {"-9223372036854775808", 0, INT64_MIN},
        {"9223372036854775808", -1, 0}, {"", -1, 0}, {" ", -1, 0}, {"42 ", -1, 0},
        {"12abc", -1, 0}, {"0x10", -1, 0}, {"1e3", -1, 0}, {"ows=10", -1, 0}, {"-", -1, 0},
    };
    for (const auto &c : cases) {
        int64_t v = 999;
        EXPECT_EQ(parse_long_checked(c.text, &v), c.ok) << "'" << c.text << "'";
        if (c.ok == 0) { EXPECT_EQ(v, c.value) << "'" << c.text << "'"; }
    }
}

TEST(GridfillParsers, StrictDoubles)
{
    struct {
        const char *text;
        int ok;
        double value;
    } cases[] = {
        {"-1.0", 0, -1.0}, {" 2.5", 0, 2.5}, {"1e3", 0, 1000.0}, {"0x1p-2", 0, 0.25},
        {"inf", 0, INFINITY}, {"-Infinity", 0, -INFINITY},
        {"1e999", -1, 0}, {"", -1, 0}, {"1.5e", -1, 0}, {"1.0x", -1, 0}, {"--1", -1, 0},
    };
    for (const auto &c : cases) {
        double v = 999;
        EXPECT_EQ(parse_double_checked(c.text, &v), c.ok) << "'" << c.text << "'";
        if (c.ok == 0) { EXPECT_EQ(v, c.value) << "'" << c.text << "'"; }
    }
    double v = 0;
    ASSERT_EQ(parse_double_checked("nan", &v), 0);
    EXPECT_TRUE(std::isnan(v));
}

TEST(GridfillFill, FollowsTheCLibrarySequenceAndFormulaInFileOrder)
{
    const double lower = -1.25, upper = 3.5;
    for (uint32_t seed : {0u, 1u, 2147483647u, 4294967295u, 12345u}) {
        Matrix m = {};
        ASSERT_EQ(alloc_matrix(7, 13, &m), 0);
        fill_uniform(&m, seed, lower, upper);
        srand(seed);
        for (size_t k = 0; k < 7 * 13; k++) {
            // Each operation rounded separately, in this order.
            volatile double unit = static_cast<double>(rand()) / 2147483647.0;
            volatile double span = upper - lower;
            volatile double scaled = span * unit;
            const double want = scaled + lower;
            ASSERT_EQ(std::memcmp(&m.data[k], &want, 8), 0) << "seed " << seed << " element " << k;
            ASSERT_GE(m.data[k], lower);
            ASSERT_LE(m.data[k], upper);
        }
        free_matrix(&m);
    }
}

class GridfillWriter : public ScratchDir {};

// The file written piece by piece holds what one fill of the whole matrix
// gives for the same seed: across piece borders (the first piece carries
// the header), for a last piece of one element, and for less than a piece.
TEST_F(GridfillWriter, PiecesJoinIntoTheWholeFill)
{
    const size_t C = GENERATE_CHUNK;
    const struct {
        size_t rows, cols;
    } cases[] = {{3, 1000}, {1, 2 * C - 1}, {1, 2 * C}, {2099, 1000}};
    for (const auto &c : cases) {
        Matrix m = {};
        ASSERT_EQ(alloc_matrix(c.rows, c.cols, &m), 0);
        fill_uniform(&m, 777u, -2.0, 5.0);
        const generated_matrix g = {c.rows, c.cols, 777u, -2.0, 5.0};
        const std::string f = path("g.bin");
        ASSERT_EQ(write_generated(f.c_str(), &g, 0), 0);
        const std::string bytes = read_file(f);
        ASSERT_EQ(bytes.size(), 8 + 8 * c.rows * c.cols);
        EXPECT_EQ(bytes.substr(0, 8), matrix_bytes(static_cast<int32_t>(c.rows), static_cast<int32_t>(c.cols), {}));
        EXPECT_EQ(memcmp(bytes.data() + 8, m.data, 8 * c.rows * c.cols), 0) << c.rows << " x " << c.cols;
        free_matrix(&m);
    }
}

}  // namespace
