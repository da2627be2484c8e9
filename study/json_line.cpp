/*
 * Appends formatted text to a caller's string and summarizes sets of figures; append_rates writes
 * its array piece by piece through appendf.
 */
#include "json_line.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

void appendf(std::string *line, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    // The measuring call uses up args, so the writing call needs its own copy.
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        const size_t at = line->size();
        // Room for the terminator vsnprintf writes, cut off again below.
        line->resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&(*line)[at], static_cast<size_t>(n) + 1, format, again);
        line->resize(at + static_cast<size_t>(n));
    }
    va_end(again);
    va_end(args);
}

rate_summary summarize_rates(std::vector<double> sorted)
{
    std::sort(sorted.begin(), sorted.end());
    const size_t k = sorted.size();
    if (k == 0) return rate_summary{0.0, 0.0, 0.0};
    // For 1, 2, 4, 9 the median is (2 + 4) / 2 = 3.
    return rate_summary{sorted.back(), k % 2 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) / 2, sorted.front()};
}

void append_rates(std::string *line, const std::vector<double> &rates)
{
    appendf(line, "[");
    for (size_t i = 0; i < rates.size(); i++) appendf(line, "%s%.3f", i ? ", " : "", rates[i]);
    appendf(line, "]");
}
