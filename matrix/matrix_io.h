// The matrix file: a header of two host-order int32 (rows, cols), then
// rows * cols doubles in row-major order; nothing else. Bytes after the last
// element are ignored by the readers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "io_failure.h"
#include "matrix.h"
#include "row_stream.h"

// Reads the file at path into *out (zeroed first). Returns 0 with out filled
// and owned by the caller, or -1 after one line on stderr with out empty and
// nothing left allocated. A failing close after a complete read is only a
// warning. read_matrix words its messages for the serial program,
// read_matrix_rank0 for rank 0 of the parallel one.
//
// Either way the elements are what the file held when it was opened, or the
// read or the input check below fails with the "changed or could not be
// read while in use" line:
// - A regular file that holds every element its header claims and on which
//   the kernel grants a read lease is mapped, not copied: its elements are
//   the file's own pages, not to be written. Writers wait on the lease until
//   the input check gives it back, so check the input once its elements
//   have been used for the last time, and before writing to that file.
// - Any other file (a pipe, a file someone has open for writing, another
//   user's file, a file system without leases) is read into a block of the
//   record's own; nothing is backed with memory before the file has
//   delivered it. A regular file is watched during the read: under a lease
//   if it can have one, else by its size and modification time.
int read_matrix(const char *path, Matrix *out);
int read_matrix_rank0(const char *path, Matrix *out);

// The 8 bytes a matrix file of rows x cols starts with (both at most
// INT32_MAX: the caller has checked), as every writer of the format puts
// them.
const size_t MATRIX_HEADER_BYTES = 8;
void encode_matrix_header(size_t rows, size_t cols, void *out);

// Writes m to path, creating or truncating it. Returns 0, or -1 after one
// line on stderr; a failure once the file is open may leave it partial. A
// failing close is an error, since buffered data may not have reached the
// file. m is not changed.
int write_matrix(const char *path, const Matrix *m);
int write_matrix_rank0(const char *path, const Matrix *m);

// After m's elements have been used for the last time: gives back what m
// holds on its file (a mapped input's lease) and returns 0 if the elements
// were what the file held when it was opened all along (always so for a
// matrix read into memory of its own), or -1 after one line on stderr naming
// path if a writer may have reached them (the kernel broke the lease after a
// writer waited too long) or they could not be read, so that anything
// computed from m may be wrong. Never crashes on such a file: pages lost to
// a truncation read as zeros. Call it once per matrix; free_matrix gives the
// lease back too, without a verdict.
int check_input(const char *path, Matrix *m);
int check_input_rank0(const char *path, Matrix *m);
// The same verdict without a word, for a caller that words it elsewhere.
int release_input(Matrix *m);

// Rows [first, first + count) of a matrix file with `cols` columns, open
// for reading as fd (whose header the caller has checked), into *out (zeroed
// first): mapped under a read lease of their own where the kernel grants
// one (release_input ends it), else copied. fd stays the caller's. Returns
// 0; 1 if the file ends before those rows; -1 if the rows cannot be held
// (errno set). Prints nothing.
int read_matrix_rows(int fd, size_t first, size_t count, size_t cols, Matrix *out);
// For rows that read_matrix_rows copied (mapped rows are held still by their
// lease, and always pass): whether they still match the file (0; 1 if not,
// or the file ends first; -1 on an error), and reading them again in place
// (0; 1 if the file ends first, -1 on an error). Print nothing.
int same_rows_as_file(int fd, size_t first, const Matrix *rows);
int reread_matrix_rows(int fd, size_t first, Matrix *rows);

// Bytes [offset, offset + bytes) of the file open as fd, read into dst with
// pread: 0; 1 if the file ends first; -1 on a read error (errno set).
int read_file_range(int fd, uint64_t offset, void *dst, size_t bytes);
// Whether a copy still matches bytes [offset, offset + bytes) of fd, read
// again in pieces of bounded size: 0 if every byte is the same, 1 if one
// differs or the file ends first, -1 on an error (errno set). A copy taken
// without a lease that still matches when read again is the file as it was
// at the instant between the copy and the comparison.
int same_as_file_range(int fd, uint64_t offset, const void *copy, size_t bytes);

// A file as it was when it was opened: enough to tell later whether anyone
// truncated or wrote to it since (renaming, linking or a new mode do not
// count).
struct file_stamp {
    uint64_t dev, ino, size;
    int64_t mtime_ns;
};
// Fills *out from the open file fd; 0, or -1 if it cannot be looked at.
int stamp_file(int fd, file_stamp *out);
// 1 if two stamps describe the same file with the same contents, else 0.
// The device is not compared: one file seen from two hosts of a network
// file system has one inode number but a device number on each.
int same_file_as_stamped(const file_stamp &a, const file_stamp &b);

// An input file held open while something reads it, and how it is watched:
// under a read lease where the kernel grants one, else by its stamp.
struct watched_input {
    FILE *f;
    int leased;   // a read lease is held on f's file
    int stamped;  // no lease: `stamp` is the regular file as opened
    int writers;  // no lease because a process had the file open for writing
    file_stamp stamp;
};

// A collective read's first step, on one process: checks the file at path as
// a reader would (open, header, dimensions, sizes, and a short file's
// verdict from its size) without reading its elements, which other
// processes then read for themselves, and keeps it open and watched in *in
// so that nobody writes to it while they do. 0 with *rows, *cols and *in
// set, or -1 with *f filled (also IO_NOT_REGULAR for anything but a regular
// file, and IO_CHANGED for a file some process has open for writing, whose
// writes through a shared mapping could reach the readers unseen) and
// nothing held. Prints nothing.
int inspect_matrix_file(const char *path, watched_input *in, size_t *rows, size_t *cols, io_failure *f);
// Once the others have read: 0 if the file held still since it was
// inspected, else -1. Closes it either way.
int end_inspection(watched_input *in);

// A matrix file read a piece at a time (row_stream.h), for an input too
// large to hold: open, checked as a reader checks it (header, dimensions,
// sizes, and a short file's verdict from its size), and watched from the
// open to the last piece, under a read lease where the kernel grants one.
// Without a lease each pass is proven afterwards by reading the file again
// (input_stream_settled), as a copy is.
struct input_stream {
    watched_input in;
    int32_t header[2];
    size_t rows, cols;
    row_stream pieces;
    int passes;
};
// Opens and checks the file at path. 0 with rows and cols set and the file
// watched, or -1 with *f filled and nothing held. Prints nothing.
int open_input_stream(const char *path, input_stream *s, io_failure *f);
// Sets up the pieces (of about piece_bytes, whole rows). 0, or -1 with *f
// filled (IO_NO_MEMORY).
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
// Ends the watch and closes: 0 if nothing can have changed the file since
// the last pass began, else -1 with *f filled (IO_CHANGED). Safe on a
// zeroed or closed record, which passes.
int close_input_stream(input_stream *s, io_failure *f);
