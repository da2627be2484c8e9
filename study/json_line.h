// Building the companions' one-line JSON reports: text appended piece by
// piece, and rates with their summary in the figures a reader can check.
#pragma once

#include <string>
#include <vector>

// Adds printf-style text to the end of *line.
__attribute__((format(printf, 2, 3))) void appendf(std::string *line, const char *format, ...);

// The best (highest), median and lowest of a set of rates; the median of an
// even count is the mean of the two middle ones. All 0 for an empty set.
struct rate_summary {
    double best, median, lowest;
};
rate_summary summarize_rates(std::vector<double> rates);

// Adds rates as a JSON array, three decimals each, as the summaries are
// printed: a reader recomputing them from the passes gets the same figures.
void append_rates(std::string *line, const std::vector<double> &rates);
