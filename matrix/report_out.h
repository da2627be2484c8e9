// The programs' report on stdout is their product: losing it is a failure.
#pragma once

// Flushes stdout and checks that everything printed to it so far arrived.
// Returns 0, or -1 after printing `format` (one %s: the error text, e.g.
// "Error: writing the report to stdout failed: %s\n") on stderr.
int finish_report(const char *format);
