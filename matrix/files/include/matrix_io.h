// Matrix files: reading, writing and checking them, whole, a piece at a
// time, or a share of the rows per process. Nothing here prints: every
// failure comes back as an io_failure, which the caller words.
//
// The matrix file: a header of two host-order int32 (rows, cols), then
// rows * cols doubles in row-major order; nothing else. Bytes after the last
// element are ignored by the readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host.h"
#include "matrix.h"

struct stat;
struct statvfs;

// What went wrong in reading or writing a matrix file.
enum io_failure_kind {
    IO_OK = 0,
    IO_OPEN,          // err
    IO_HEADER,        // err (0: the file ended)
    IO_DIMS,          // header
    IO_PAYLOAD_SIZE,  // rows, cols: rows * cols * 8 does not fit in 64 bits
    IO_TOTAL_SIZE,    // rows, cols: table + payload does not
    IO_NO_MEMORY,     // rows, cols, bytes, err
    IO_SHORT_READ,    // expected, done, err (0: the file ended)
    IO_CHANGED,       // the input changed or could not be read while in use
    IO_WRITERS,       // some process kept the input open for writing (WRITER_WAIT_MS)
    IO_UNWATCHED,     // err: the input could be neither leased nor watched for writes
    IO_NOT_REGULAR,   // a file that must be a regular file is not
    IO_PAST_BUDGET,   // bytes: the least the run needs in memory; limit, bound: the budget and what set it
    IO_WRITE_DIMS,    // rows, cols
    IO_NO_ROOM,       // bytes: the file's; done: the room; err: ENOSPC (its file system) or EFBIG (ulimit -f)
    IO_WRITE_OPEN,    // err
    IO_WRITE_HEADER,  // err
    IO_SHORT_WRITE,   // expected, done, err
    IO_WRITE_CLOSE,   // err
    IO_WRITE_REPLACE, // err: the whole new file could not take an input's place
};

struct io_failure {
    io_failure_kind kind;
    int err;                // errno of the call that failed
    int32_t header[2];      // as read
    size_t rows, cols;      // the matrix concerned
    size_t bytes;           // of a block that could not be had
    size_t expected, done;  // elements of a short read or write
    int close_err;          // a read succeeded but its close failed (a warning): errno
    uint64_t limit;         // the memory budget a run did not fit in
    int bound;              // what set it (host.h: budget_bound)
};

// Reads the file at path into *out (zeroed first). 0 with out filled and
// owned by the caller (and f->close_err set if only the close failed), or
// -1 with *f filled, out empty and nothing left allocated.
//
// Either way the elements are what the file held when it was opened, or the
// read or release_input fails with IO_CHANGED:
// - A regular file that holds every element its header claims and on which
//   the kernel grants a read lease is mapped, not copied: its elements are
//   the file's own pages, not to be written. Writers wait on the lease until
//   release_input gives it back, so release the input once its elements
//   have been used for the last time, and before writing to that file.
// - A regular file that some process keeps open for writing (or mapped
//   writable) past WRITER_WAIT_MS is refused (IO_WRITERS): such a writer
//   can change a value and put it back between any two reads.
// - Any other file (a pipe, another user's file, a file system without
//   leases) is read into a block of the record's own; nothing is backed
//   with memory before the file has delivered it. A regular file is watched
//   during the read: under a lease if it can have one, else by its size and
//   modification time and the kernel's notice of every write to it (any
//   fails the read; IO_UNWATCHED where no notices can be had), and a copy
//   taken without a lease is proven whole by reading the file again.
int read_matrix_file(const char *path, Matrix *out, io_failure *f);

// After m's elements have been used for the last time: gives back what m
// holds on its file (a mapped input's lease) and returns 0 if the elements
// were what the file held when it was opened all along (always so for a
// matrix read into memory of its own), or -1 if a writer may have reached
// them (the kernel broke the lease after a writer waited too long) or they
// could not be read, so that anything computed from m may be wrong. Never
// crashes on such a file: pages lost to a truncation read as zeros. Call it
// once per matrix; free_matrix gives the lease back too, without a verdict.
int release_input(Matrix *m);

// The 8 bytes a matrix file of rows x cols starts with (both at most
// INT32_MAX: the caller has checked), as every writer of the format puts
// them.
const size_t MATRIX_HEADER_BYTES = 8;
void encode_matrix_header(size_t rows, size_t cols, void *out);
// The one size rule of the format: bytes of the file of a rows x cols
// matrix, the header and 8 per element. 0 with *bytes filled, or -1 if the
// size overflows.
int matrix_file_bytes(size_t rows, size_t cols, size_t *bytes);

// Writes m to path, creating or truncating it. 0, or -1 with *f filled; a
// failure once the file is open may leave it partial. Where path names one
// of this process's inputs (the same device and inode as a file it opened
// for reading), m is written to a new file in its folder that is renamed
// over it once whole, so that a failed write keeps the input. A failing close is an
// error, since buffered data may not have reached the file. A file that
// check_write_room refuses is refused right before the open, so that a write
// that could only end part-way never truncates what is there (maybe an input
// of the run). m is not changed.
int write_matrix_file(const char *path, const Matrix *m, io_failure *f);

// Whether a file of `bytes` can be stored at path: -1 with *f filled
// (IO_NO_ROOM) where the file system that will hold it has less room for an
// unprivileged writer, once truncating the file there gives its blocks back,
// or where the file-size limit (RLIMIT_FSIZE) is lower; else 0. path is
// followed through symbolic links, a dangling one too, to the file the open
// creates or truncates, and that file's folder is asked. What stores nothing
// (a pipe, a device) passes, and so does what cannot be asked (a missing
// folder, an empty path, a loop of links): the open says what is wrong.
// Touches nothing.
int check_write_room(const char *path, size_t bytes, io_failure *f);
// The bytes a file may take on the file system fs describes: the blocks free
// to an unprivileged writer, plus the blocks of `existing` (null for a new
// file) that truncating it gives back. Saturates instead of overflowing.
unsigned long long free_bytes_for(const struct statvfs *fs, const struct stat *existing);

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

// The pieces of a matrix already held (*rows), handed to sink in the cut
// and the order a stream of its file with the same piece_rows and split
// would read them (input_stream_pass), each a view into *rows (stable for as
// long as *rows is). 0, or -2 if the sink stopped the pass.
int pass_held_rows(const Matrix *rows, size_t piece_rows, size_t split, row_sink sink, void *ctx);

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

// Of the pieces sampled, at least this share must be mapped with 2 MiB
// entries for a mapping to beat the stream. Measured on a 1 GiB A (an AMD
// EPYC guest, Linux 6.18): populating a mapping costs about 57 ms per GiB
// held in 4 KiB pages and the pass over it the same as over large ones, so
// mapping and streaming (42-46 ms) broke even at 3/4 of the file in large
// entries (43 ms each); 7/8 leaves room for a sample's error and a
// machine's spread.
const size_t MAPPED_SHARE_NUM = 7, MAPPED_SHARE_DEN = 8;
// Rows of fewer bytes are mapped whatever the page cache holds: a few
// thousand entries cost nothing worth sampling for.
const uint64_t MAPPED_ALWAYS_BYTES = uint64_t{8} << 20;
// Where no lease keeps writers out, a copy or a pass is read and compared
// again, and made again where it changed, at most this many times in all;
// past that the input counts as changed.
const int PROOF_TRIES = 4;
// How long a reader that could have a lease but for a process holding the
// file open for writing (or mapped writable) waits for it to close the file;
// past that the input is refused (IO_WRITERS): such a writer can change a
// value and put it back between any two reads, which no comparison sees.
const long WRITER_WAIT_MS = 2000;

// The way for `bytes` of rows of `row_bytes` each, starting `offset` bytes
// into the regular file open as fd, within `budget` (host.h): `leased` says
// whether this process holds a read lease on fd (then, with the SIGBUS
// guard installed, the rows may be mapped). Never reads the file.
// `pieces`: how many pieces of the rows the host holds at once where they
// are streamed (host.h: stream_piece_for). A streamed way's piece_bytes is
// STREAM_NO_ROOM where not even pieces of one row fit in the budget.
read_plan choose_read_way(int fd, int leased, uint64_t offset, uint64_t bytes, size_t row_bytes, uint64_t budget,
                          size_t pieces);
// The pieces a stream that stays in one core's cache reads: a quarter of
// that cache (host.h) in whole rows, but at least CACHED_PIECE_ROWS rows
// where that many fit in the cache (the rows the kernel's paths for data in
// cache keep in flight: kernels.h), and at least one.
const size_t CACHED_PIECE_ROWS = 8;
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
    read_plan plan;  // set by open_input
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

// The input a program multiplies, opened the one way: checked as a reader
// checks it, its way chosen (choose_read_way) within what `budget` leaves
// beside what `beside` says the rest of the run holds (IO_PAST_BUDGET, with
// `bound`, where that and pieces of one row of A do not fit), and then
// either held whole in *held (READ_MAPPED, READ_COPIED: as read_matrix_file
// holds a file, s closed; a regular file is opened once) or left open in *s
// for plan_input_stream with s->plan.piece_bytes (the streamed ways).
// s->plan says which, s->rows and s->cols the shape. 0 (and f->close_err set if only a
// close failed), or -1 with *f filled and nothing held. A mapped A's pages
// are present when it returns (INPUT_PRESENT), or come in where each is
// first read (INPUT_PRESENT_ON_READ: for an A whose parts other processes
// read out of this one's memory, each bringing its own part in;
// bring_in_rows, mapped.h, brings in this process's own part).
enum input_presence { INPUT_PRESENT = 0, INPUT_PRESENT_ON_READ };
int open_input(const char *path, uint64_t budget, budget_bound bound, const run_memory *beside, input_presence presence,
               input_stream *s, Matrix *held, io_failure *f);
// Opens and checks the file at path. 0 with rows and cols set and the file
// watched, or -1 with *f filled and nothing held.
int open_input_stream(const char *path, input_stream *s, io_failure *f);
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

// A matrix file that many processes read at once, each its own rows: one
// process inspects it and holds it still (under a read lease where the
// kernel grants one, else by its stamp) while the others read; each
// process opens it for itself and checks that it opened the file that was
// inspected; without the lease, the processes prove their rows together by
// reading them again after a common point (a barrier); at the end the
// inspecting process gives its verdict.

// What the inspecting process found, as 64-bit words that it can send to
// the others as they are (which file, as every host sees it, and whether a
// lease holds it still).
const int SHARED_INPUT_WORDS = 4;
struct shared_input_id {
    uint64_t words[SHARED_INPUT_WORDS];
};
struct inspection;  // the inspecting process's hold on the file

// Checks the file at path as a reader would (open, header, dimensions,
// sizes, and a short file's verdict from its size) without reading its
// elements, and keeps it open and held still in *held. 0 with *rows, *cols,
// *id and *held set, or -1 with *f filled (also IO_NOT_REGULAR for
// anything but a regular file, and IO_CHANGED for a file some process has
// open for writing, whose writes through a shared mapping could reach the
// readers unseen) and nothing held.
int inspect_shared_input(const char *path, inspection **held, size_t *rows, size_t *cols, shared_input_id *id,
                         io_failure *f);
// Once every process has its rows: 0 if the file held still since it was
// inspected, else -1. Closes and releases it either way; safe on null.
int end_inspection(inspection **held);

struct shared_reader;  // one process's own hold on the file and its rows

// Each process, the inspecting one too: opens the file at path for itself.
// 0 if it is the file that was inspected (renaming or replacing the path
// changes nothing from then on), 1 if the path names another file by now,
// -1 if it cannot be opened (errno set), -2 if there is no memory for the
// reader; *r is set on 0 and 1, and is closed with close_shared_reader in
// every case.
int open_shared_input(const char *path, const shared_input_id *id, shared_reader **r);
// Whether the inspection holds the file still (a lease): then the rows read
// need no proof.
int shared_input_leased(const shared_input_id *id);
// This process's rows [first, first + count) of `cols` columns, either
// into *rows (zeroed first: mapped under a lease of their own where the
// kernel grants one, else copied) or, with a sink, streamed in the pieces
// of plan (one of the streamed ways) and handed to the sink as they come (the sink sees
// `at` counted from `first`). 0; 1 if the file ends before those rows; -1 if
// they cannot be held or read (errno set).
int read_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, Matrix *rows);
int stream_shared_rows(shared_reader *r, size_t first, size_t count, size_t cols, read_plan plan,
                       row_sink sink, void *ctx);
// Whether this process's rows [first, first + count) of `cols` columns are
// better streamed (READ_STREAMED, through pieces that stay in cache) than
// held by read_shared_rows: the way choose_read_way takes for them, asked
// under a read lease of this process's own where it can have one.
read_plan shared_rows_way(shared_reader *r, size_t first, size_t count, size_t cols);
// Without the lease, after the common point: whether the rows read still
// match the file (0; 1 if not, or the file ends first; -1 on an error), and
// reading them again (into *rows, or through the sink once more: 0; 1 if the
// file ends first; -1 on an error). Rows held by a mapping's lease always
// match.
int shared_rows_unchanged(shared_reader *r, const Matrix *rows);
int read_shared_rows_again(shared_reader *r, Matrix *rows);
// Closes this process's file and releases its buffers; safe on null.
void close_shared_reader(shared_reader **r);
