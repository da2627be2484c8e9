// The programs' report on stdout is their product: losing it is a failure.
#pragma once

// Call right before printing the report: forgets earlier errors, so that a
// failed write of the report can be told and named.
void begin_report();
// Flushes stdout and checks that everything printed to it since arrived.
// Returns 0, or -1 after one line on stderr: `who` (the program's prefix,
// "Error: " or "Rank0: "), then "writing the report to stdout failed: " and
// the error text.
int finish_report(const char *who);
