// Matrix files, whole: the format, reading one into a record, giving an
// input back with its verdict, writing one, and whether there is room for
// it. Nothing here prints: every failure comes back as an io_failure, which
// the caller words (messages.h). One opened input a piece at a time:
// matrix_input.h; one file read by many processes at once: shared_input.h.
//
// The matrix file: a header of two host-order int32 (rows, cols), then
// rows * cols doubles in row-major order; nothing else. Bytes after the last
// element are ignored by the readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix.h"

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

// Where no lease keeps writers out, a copy or a pass is read and compared
// again, and made again where it changed, at most this many times in all;
// past that the input counts as changed.
const int PROOF_TRIES = 4;
// How long a reader that could have a lease but for a process holding the
// file open for writing (or mapped writable) waits for it to close the file;
// past that the input is refused (IO_WRITERS): such a writer can change a
// value and put it back between any two reads, which no comparison sees.
const long WRITER_WAIT_MS = 2000;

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
