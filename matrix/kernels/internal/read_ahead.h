// The next block's rows, touched a line at a time while the current block is
// computed. A block reads its rows side by side, one stream per row, and
// four or eight streams 8n bytes apart reach far less of memory's speed than
// one: on the AMD EPYC guest, 1 GiB of A in four streams took 36.6 ms,
// the same with the next four rows touched in order alongside 27.2 ms (a
// plain read of the same bytes, 24.9 ms). By the time a block starts, its
// rows are in cache. A hint only: it cannot fault and changes no result.
#pragma once

#include <cstddef>

struct read_ahead {
    const double *const *rows;  // the next block's rows; nullptr: nothing ahead
    size_t count;               // rows in it
    size_t row_bytes;
    size_t row;                 // the row being touched, and where in it
    size_t at;
};

static inline read_ahead read_ahead_of(const double *const *next, size_t count, size_t n)
{
    return read_ahead{next, next ? count : 0, n * sizeof(double), 0, 0};
}

// Touches the next `lines` lines of the rows ahead: as many as the block
// consumes of its own rows in one round, so that both end together.
static inline void read_ahead_step(read_ahead *r, int lines)
{
    for (int l = 0; l < lines && r->row < r->count; l++) {
        __builtin_prefetch(reinterpret_cast<const char *>(r->rows[r->row]) + r->at, 0, 3);
        r->at += 64;
        if (r->at >= r->row_bytes) {
            r->row++;
            r->at = 0;
        }
    }
}
