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
// For a match of the timing line (total, read, compute, write as groups
// 1-4): the phases follow each other, so that they add up to the total, to
// the printed digits.
void expect_phases_add_up(const std::smatch &got, const std::string &what);

#include "run_program.h"

// The ways a program's stdout can lose its report, and the error text each
// gives: a device that is always full, and no stdout at all.
struct lost_report_case {
    stdout_mode mode;
    const char *reason;
};
inline const lost_report_case LOST_REPORT_CASES[] = {
    {STDOUT_FULL, "No space left on device"},
    {STDOUT_CLOSED, "Bad file descriptor"},
    {STDOUT_BROKEN_PIPE, "Broken pipe"},
};
