// gridfill's command line. Every function here that fails ends the process:
// status 1 for an error, 0 for help.
#pragma once

#include <cstdint>

struct gridfill_request {
    int64_t rows;        // -r / -rows
    int64_t cols;        // -c / -cols
    double lower;        // -l
    double upper;        // -u
    const char *output;  // -o; null when not given
};

// Strict conversions of a whole text (leading blanks and a sign allowed, as
// strtol/strtod take them). Return 0 and fill *out, or -1; print nothing.
int parse_long_checked(const char *text, int64_t *out);
int parse_double_checked(const char *text, double *out);

// The same, printing "invalid integer/double for LABEL" and exiting 1 on failure.
int64_t parse_long(const char *text, const char *label);
double parse_double(const char *text, const char *label);

[[noreturn]] void print_usage_and_exit(const char *name, int status);

// Rewrites "-rows"/"-cols" to "-r"/"-c" in place, in every argument (values
// included); "--help" anywhere prints the usage and exits 0.
char **normalize_args(int argc, char **argv);

// Parses and validates the whole command line into *req, or exits.
void parse_command_line(int argc, char **argv, gridfill_request *req);
