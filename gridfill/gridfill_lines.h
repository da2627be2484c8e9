// Every line gridfill prints on stderr beyond a matrix file's failures
// (those are worded in messages/, the same words as rowdot's): one literal
// format each, which the compiler checks against its arguments at every
// use. All follow the prefix rule of messages.h ("Error: ", or "Warning: "
// when the run goes on); the one kept outside it is named there (kept_line).
#pragma once

namespace gridfill_line {

constexpr char USAGE[] =
    "Usage:\n"
    "  %s -rows <num_rows> -cols <num_cols> -l <lower_bound> -u <upper_bound> -o <output_file>\n"
    "  or\n"
    "  %s -r <num_rows> -c <num_cols> -l <lower_bound> -u <upper_bound> -o <output_file>\n"
    "\n"
    "Examples:\n"
    "  %s -rows 1000 -cols 512 -l -1.0 -u 1.0 -o matrix.bin\n"
    "  %s -r 1000 -c 512 -l -1.0 -u 1.0 -o matrix.bin\n";
constexpr char BAD_INTEGER[] = "Error: invalid integer for %s: '%s'\n";
constexpr char BAD_DOUBLE[] = "Error: invalid double for %s: '%s'\n";
constexpr char ROWS_NOT_POSITIVE[] = "Error: -rows/-r must be a positive integer.\n";
constexpr char COLS_NOT_POSITIVE[] = "Error: -cols/-c must be a positive integer.\n";
constexpr char BOUNDS_REVERSED[] = "Error: -u (upper) must be >= -l (lower).\n";
constexpr char NO_OUTPUT[] = "Error: -o <output_file> is required.\n";
constexpr char SIZE_OVERFLOW[] = "Error: rows*cols overflows size_t.\n";
constexpr char PAST_HEADER[] = "Error: rows/cols exceed INT_MAX; cannot store in 2 x int header.\n";
constexpr char NO_MEMORY[] = "Error: malloc(%zu) failed: %s\n";

// Bounds that give no finite elements: said, and the run goes on.
constexpr char LOWER_NAN[] = "Warning: -l is NaN: every element will be NaN\n";
constexpr char UPPER_NAN[] = "Warning: -u is NaN: every element will be NaN\n";
constexpr char LOWER_INFINITE[] = "Warning: -l is infinite: every element will be NaN\n";
constexpr char UPPER_INFINITE[] = "Warning: -u is infinite: every element will be inf or NaN\n";
constexpr char SPAN_OVERFLOWS[] = "Warning: upper - lower overflows (inf): every element will be inf or NaN\n";

// Progress for a person watching (a terminal only): share, MB/s, seconds
// left, and a newline after the last.
constexpr char PROGRESS[] = "\r%5.1f%%  %.0f MB/s  %.0f s left   %s";

}  // namespace gridfill_line
