// Within the files wing: rows of a matrix file read a piece at a time into
// two buffers (four for a split stream) that are used over and over, each
// part of the rows in order: for a file that fits in memory but is better
// copied than mapped (the page cache left as it is), and for one larger than
// the memory a run may use (host.h), where the kernel already reads the next
// piece from disk while one is in use and what the stream brought into the
// page cache is dropped again behind the reader (what was cached before
// stays: another run may want it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix.h"
#include "matrix_input.h"

// The pieces of a matrix already held (*rows), handed to sink in the cut
// and the order a stream of its file with the same piece_rows and split
// would read them (input_stream_pass), each a view into *rows (stable for as
// long as *rows is). 0, or -2 if the sink stopped the pass.
int pass_held_rows(const Matrix *rows, size_t piece_rows, size_t split, row_sink sink, void *ctx);

struct row_stream {
    int fd;                   // the caller's; never closed here
    size_t first, count;      // rows [first, first + count) of the file
    size_t cols, piece_rows;  // every piece but the last of each part holds piece_rows rows
    size_t split;             // rows [first, first + split) are cut apart from the rest...
    size_t split_pieces;      // ...into the first split_pieces pieces
    size_t pieces;
    Matrix buf[SPLIT_STREAM_BUFFERS];  // pieces take them in turn...
    size_t buffers;                    // ...2, or SPLIT_STREAM_BUFFERS where split is not 0
    uint64_t *sums;           // one per piece, when the stream proves itself
    size_t rows_done;         // of the pass under way: rows handed out so far
    int keep_cache;           // the rows were mostly in the page cache already: leave them there
};

// What a stream does beside reading: ROW_STREAM_PROVE sums each piece as
// it is read, so that stream_unchanged can tell later whether the file still
// holds what was handed out (for files read without a lease);
// ROW_STREAM_KEEP_CACHE leaves the page cache as the stream finds it (for a
// file that fits in memory: the next run finds it there) instead of
// dropping behind the reader what was not cached before.
enum { ROW_STREAM_PROVE = 1, ROW_STREAM_KEEP_CACHE = 2 };

// Sets up a stream over rows [first, first + count) of the matrix file open
// as fd (its header checked by the caller: `cols` columns), in pieces of
// whole rows of about piece_bytes (at least one row), with the ROW_STREAM_
// flags in `how`. With 0 < split < count, the first `split` rows and the
// rest are cut into pieces each on their own, and a pass reads the two
// parts in turn, keeping pace in proportion (for a reader that multiplies
// the first part itself and sends the rest away: both go on at once). 0, or
// -1 (errno set) with nothing held.
int open_row_stream(int fd, size_t first, size_t count, size_t cols, size_t piece_bytes, size_t split, int how,
                    row_stream *s);

// One pass over the rows, handed to the sink (matrix_input.h) with `at`
// counted from `first`, each part in order (the two parts of a split stream
// in turn): 0 when every piece went to the sink; 1 if the file ended before
// the last row; -1 on a read error (errno set); -2 if the sink stopped the
// pass.
int stream_rows(row_stream *s, row_sink sink, void *ctx);

// After a proving pass: reads every piece again and compares. 0 if each is
// what the pass handed out (so all of them were the file's contents at one
// instant, between the end of that pass and the start of this one); 1 if
// any differs or the file ends first; -1 on a read error (errno set).
int stream_unchanged(row_stream *s);

// Releases the buffers; safe on a zeroed record.
void close_row_stream(row_stream *s);
