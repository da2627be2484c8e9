/*
 * Checks a matched report twice over: the summary's figures against the timing line's as text,
 * then the three phases against the total as numbers.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>

void expect_summary_repeats_timing(const std::smatch &got)
{
    // Eight figures and the whole match make nine; otherwise this returns before reading a group.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[2], got[5]) << "read";
    EXPECT_EQ(got[3], got[6]) << "compute";
    EXPECT_EQ(got[4], got[7]) << "write";
    EXPECT_EQ(got[1], got[8]) << "total";
    expect_phases_add_up(got, "the report");
}

void expect_phases_add_up(const std::smatch &got, const std::string &what)
{
    ASSERT_GE(got.size(), 5u);
    const double total = std::stod(got[1]), sum = std::stod(got[2]) + std::stod(got[3]) + std::stod(got[4]);
    // Each figure is rounded to a nanosecond: four roundings at most.
    EXPECT_NEAR(sum, total, 2.5e-9) << what << ": read + compute + write against total";
}
