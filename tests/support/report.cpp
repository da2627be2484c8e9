/*
 * Compares captured text, not parsed numbers, so a differing last digit fails.
 */
#include "report.h"

#include <gtest/gtest.h>

void expect_summary_repeats_timing(const std::smatch &got)
{
    // The whole match plus eight groups.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[2], got[5]) << "read";
    EXPECT_EQ(got[3], got[6]) << "compute";
    EXPECT_EQ(got[4], got[7]) << "write";
    EXPECT_EQ(got[1], got[8]) << "total";
}
