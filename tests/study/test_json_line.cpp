// The companions' report lines: the summary of a set of rates, the rates as
// printed, and their counts on the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion_cli.h"
#include "json_line.h"

namespace {

TEST(SummarizeRates, Table)
{
    struct Case {
        std::vector<double> rates;
        double best, median, lowest;
    } cases[] = {
        {{}, 0, 0, 0},
        {{2.5}, 2.5, 2.5, 2.5},
        {{3, 1, 2}, 3, 2, 1},
        // An even count: the mean of the two middle ones (exact in binary).
        {{4, 1, 3, 2}, 4, 2.5, 1},
        {{0.25, 0.75}, 0.75, 0.5, 0.25},
        {{5, 5, 1, 5, 9}, 9, 5, 1},
    };
    for (const Case &c : cases) {
        const rate_summary s = summarize_rates(c.rates);
        EXPECT_EQ(s.best, c.best);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.lowest, c.lowest);
    }
}

TEST(AppendRates, ThreeDecimalsAfterWhatIsThere)
{
    std::string line = "x: ";
    append_rates(&line, {1.0, 2.34567, 0.0004});
    EXPECT_EQ(line, "x: [1.000, 2.346, 0.000]");
    line.clear();
    append_rates(&line, {});
    EXPECT_EQ(line, "[]");
    appendf(&line, " %s=%d", "n", 7);
    EXPECT_EQ(line, "[] n=7");
}

TEST(ParseCount, Table)
{
    struct Case {
        const char *text;
        int status;
        unsigned long long value;
    } cases[] = {
        {"1", 0, 1},   {"256", 0, 256}, {"18446744073709551615", 0, 18446744073709551615ull},
        {"0", -1, 0},  {"", -1, 0},     {"-1", -1, 0},
        {"5x", -1, 0}, {"x", -1, 0},    {"18446744073709551616", -1, 0},
        {"1.5", -1, 0},
    };
    for (const Case &c : cases) {
        unsigned long long v = 99;
        EXPECT_EQ(parse_count(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.status == 0 ? c.value : 99) << c.text;
    }
}

}  // namespace
