#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fill.h"
#include "options.h"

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

}  // namespace
