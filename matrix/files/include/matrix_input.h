// One opened input, the A a program multiplies: opened the one way every
// program takes (held whole, or open to be streamed a piece at a time
// through buffers it reuses), passed to a sink piece by piece, given its
// verdict and closed. Nothing here prints (matrix_file.h: io_failure).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host.h"
#include "matrix.h"
#include "matrix_file.h"

// Called with each piece of a stream of rows in order: `rows` holds rows
// [at, at + rows->rows) of what is streamed, and stays as it is until the
// next call returns: its buffer takes the piece after that one (so a piece
// can be sent without a copy while the next is read, if the send is
// complete by the end of the next call). A stream whose first rows are cut
// apart (input_stream.split) reads its two parts in turn into
// SPLIT_STREAM_BUFFERS buffers: a piece stays until the call
// SPLIT_STREAM_BUFFERS - 1 calls later returns, so that the part sent away
// keeps a piece in flight while the next is read. Returns 0 to go on,
// anything else to stop.
using row_sink = int (*)(void *ctx, const Matrix *rows, size_t at);
const size_t SPLIT_STREAM_BUFFERS = 4;

struct stream_state;  // the open file, its watch, its buffers

// How an input's elements reach the kernel: the one decision every program
// takes from here (choose_read_way), for a whole file or a process's rows.
enum read_way {
    // The file's own pages, under a read lease: the page cache holds them in
    // 2 MiB pieces that the kernel maps with one entry each (or the rows
    // are too few for it to matter).
    READ_MAPPED = 1,
    // Into memory of the record's own, proven whole where no lease holds
    // the file still: not a regular file, no lease, or no SIGBUS guard.
    READ_COPIED,
    // A piece at a time through buffers that stay in one core's cache,
    // multiplied as it arrives, the page cache left as it is: a file the
    // page cache holds in small pieces (mapping those costs more than
    // copying them) or not at all.
    READ_STREAMED,
    // A piece at a time in larger pieces, what the stream brought into the
    // page cache dropped behind it: more than the memory the run may use.
    READ_PAST_MEMORY,
};
struct read_plan {
    read_way way;
    size_t piece_bytes;  // the streamed ways: whole rows, at least one
};
// A streamed way's piece_bytes where not even pieces of one row fit.
const size_t STREAM_NO_ROOM = SIZE_MAX;

// The pieces a stream that stays in one core's cache reads: a quarter of
// that cache (host.h) in whole rows, but at least as many rows as the
// kernel's paths for data in cache keep in flight (kernels.h) where they
// fit in the cache, and at least one.
size_t cached_piece_bytes(size_t row_bytes);

// A matrix file read a piece at a time (open_input's streamed ways: a file
// the page cache does not hold in large pieces, or one too large to hold in
// the memory a run may use, host.h): open, checked as a reader checks it
// (header, dimensions, sizes, and a short file's verdict from its size),
// and watched from the open to the last piece, under a read lease where the
// kernel grants one. Without a lease each pass is proven afterwards by
// reading the file again (input_stream_settled), as a copy is.
struct input_stream {
    size_t rows, cols;
    size_t pieces;  // once planned: pieces per pass
    int leased;     // held still by a read lease: every pass settles at once
    stream_state *state;
    read_plan plan;  // the way open_input chose
    size_t split;    // set before planning: rows cut apart at the start, read in turn with the rest (row_stream.h)
};

// What a run holds in memory beside A's elements, as the budget counts it:
// bytes per row and per column of A (its result, B and their row tables,
// the copies the run makes of them, on every process of the host that the
// budget is for), and how many pieces of A the host holds at once where A
// is streamed (its own stream's and those other processes receive).
struct run_memory {
    uint64_t per_row, per_col;
    size_t pieces;
};

// What `budget` leaves for A's elements (*left; UINT64_MAX where there is
// no budget) once what `beside` says the rest of a run on a rows x cols A
// holds is counted: 0, or -1 with *f filled (IO_PAST_BUDGET, naming `bound`)
// where that and pieces of one row of A do not fit.
int budget_for_a(const run_memory *beside, size_t rows, size_t cols, uint64_t budget, budget_bound bound,
                 uint64_t *left, io_failure *f);

// The pieces of a stream past memory for a rows x cols A within `budget`
// beside what `beside` holds, the same wherever it is asked with the same
// figures: 0 where A fits (to be held, or streamed through the cache), else
// whole rows, at least one (a run that cannot fit at all is refused by
// budget_for_a first).
size_t past_memory_piece(const run_memory *beside, size_t rows, size_t cols, uint64_t budget, budget_bound bound);

// The input a program multiplies, opened the one way, as one record: plan
// says how (READ_MAPPED, READ_COPIED: held whole in `held`, as
// read_matrix_file holds a file, `stream` closed; the streamed ways: open
// in `stream` for plan_input_stream with plan.piece_bytes), rows and cols
// its shape. Whoever takes `held` or `stream` out owns it.
struct opened_input {
    read_plan plan;
    size_t rows, cols;
    Matrix held;
    input_stream stream;
};
// 1 where the input is held whole, 0 where it is to be streamed.
int input_is_held(const opened_input *in);

// Checked as a reader checks it, its way chosen within what `budget` leaves
// beside what `beside` says the rest of the run holds (IO_PAST_BUDGET, with
// `bound`, where that and pieces of one row of A do not fit); a regular file
// is opened once. 0 with *in filled (and f->close_err set if only a close
// failed), or -1 with *f filled and nothing held. A mapped A's pages are
// present when it returns (INPUT_PRESENT), or come in where each is first
// read (INPUT_PRESENT_ON_READ: for an A whose parts other processes read
// out of this one's memory, each bringing its own part in; bring_in_rows,
// mapped.h, brings in this process's own part).
enum input_presence { INPUT_PRESENT = 0, INPUT_PRESENT_ON_READ };
int open_input(const char *path, uint64_t budget, budget_bound bound, const run_memory *beside, input_presence presence,
               opened_input *in, io_failure *f);
// Sets up the pieces (of about piece_bytes, whole rows, at least one row;
// the first s->split rows cut apart, where set). 0, or -1 with *f filled
// (IO_NO_MEMORY).
int plan_input_stream(input_stream *s, size_t piece_bytes, io_failure *f);
// One pass over every row, handing the pieces to sink. 0; -1 with *f filled
// if the file ended early (IO_CHANGED: it was checked whole when opened) or
// could not be read (IO_SHORT_READ); -2 if the sink stopped it (its own
// failure, not described in *f).
int input_stream_pass(input_stream *s, row_sink sink, void *ctx, io_failure *f);
// After a pass: 0 if what it handed out was one state of the file (always,
// under a lease); 1 if the file changed meanwhile and a new pass is to be
// made (a bounded number of times); -1 with *f filled (IO_CHANGED) once the
// file kept changing, or could not be read again.
int input_stream_settled(input_stream *s, io_failure *f);
// Ends the watch, closes and releases: 0 if nothing can have changed the
// file since the last pass began, else -1 with *f filled (IO_CHANGED). Safe
// on a zeroed or closed record, which passes.
int close_input_stream(input_stream *s, io_failure *f);
