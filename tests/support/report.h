// Checks shared by the two multipliers' report tests.
#pragma once

#include <regex>
#include <string>

// A time as both programs print it: seconds with nine decimals.
inline const std::string TIME_RE = "([0-9]+\\.[0-9]{9})";

// For a match of the timing line (total, read, compute, write as groups 1-4)
// followed by the summary (read, compute, write, total as groups 5-8): the
// summary repeats the timing line's figures exactly.
void expect_summary_repeats_timing(const std::smatch &got);
