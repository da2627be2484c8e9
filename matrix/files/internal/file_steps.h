// Within the files wing: what the ways of reading a matrix file share (the
// first checks, how an input is watched while it is read, reading and
// proving ranges of it) and the stream of rows. Not part of its face.
#pragma once

#include <cstdint>
#include <cstdio>

#include "matrix.h"
#include "file_range.h"
#include "matrix_file.h"
#include "matrix_input.h"
#include "read_way.h"
#include "shared_input.h"
#include "row_stream.h"

struct stat;

// Sets f's kind and errno; returns -1 for the caller to pass on.
int io_fail(io_failure *f, io_failure_kind kind, int err);

// The regular file open as fd is one of this process's inputs from now on
// (every input opened by name passes here). is_input_file: 1 if the file
// st describes is one, else 0.
void note_input_file(int fd);
int is_input_file(const struct stat *st);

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

// Whether a copy still matches bytes [offset, offset + bytes) of fd, read
// again in pieces of bounded size: 0 if every byte is the same, 1 if one
// differs or the file ends first, -1 on an error (errno set). A copy taken
// without a lease that still matches when read again is the file as it was
// at the instant between the copy and the comparison.
int same_as_file_range(int fd, uint64_t offset, const void *copy, size_t bytes);

// A file as it was when it was opened: enough to tell later whether anyone
// truncated or wrote to it since (by its change time, which a renaming,
// linking or a new mode moves as well).
struct file_stamp {
    uint64_t dev, ino, size;
    int64_t mtime_ns, ctime_ns;
};
// Fills *out from the open file fd; 0, or -1 if it cannot be looked at.
int stamp_file(int fd, file_stamp *out);
// 1 if two stamps describe the same file by its inode number, size and
// modification time (what another rank's open of it can be held to), else
// 0. The device is not compared: one file seen from two hosts of a network
// file system has one inode number but a device number on each.
int same_file_as_stamped(const file_stamp &a, const file_stamp &b);

// An input file held open while something reads it, and how it is watched:
// under a read lease where the kernel grants one, else by its stamp and by
// the kernel's notices of every write to it.
struct watched_input {
    FILE *f;
    int leased;       // a read lease is held on f's file
    int stamped;      // no lease: `stamp` is the regular file as opened
    int writers;      // no lease because a process kept the file open for writing
    int noticing;     // no lease: notice_fd reports writes to the file
    int notice_fd;
    int unwatchable;  // no lease, and no notices to be had: errno of the refusal
    int whole;        // held every element its header claims when checked
    file_stamp stamp;
};

// The steps every reader starts with: open, the watch (a file some process
// keeps open for writing past WRITER_WAIT_MS is refused, IO_WRITERS, and so
// is one that can be neither leased nor watched, IO_UNWATCHED), header,
// dimensions. 0 with in->f open, watched and positioned after the header,
// or -1 with *f filled, nothing open and *in empty.
int open_with_header(const char *path, watched_input *in, int32_t header[2], io_failure *f);
// Bytes of the one block a rows x cols matrix needs (row table, then
// elements); -1 with *f filled if that does not fit in 64 bits.
int size_block(size_t rows, size_t cols, size_t *total, io_failure *f);
// 0 with *st filled for a regular file, else -1 with *f filled.
int regular_file(FILE *file, struct stat *st, io_failure *f);
// The verdict a read of an r x c matrix would reach, from the file's size
// alone: 0, or -1 with the short read in *f.
int holds_every_element(const struct stat &st, size_t r, size_t c, io_failure *f);
// All of the above for a regular file whose elements are read later, or by
// others: opens and checks it as a reader would without reading its
// elements. 0 with *in open and watched and *rows, *cols set, or -1 with *f
// filled and nothing open.
int open_checked(const char *path, watched_input *in, int32_t header[2], size_t *rows, size_t *cols,
                 io_failure *f);
// The zeroed record (of `bytes`) that will hold a file open_checked opened:
// or null with *f filled (IO_NO_MEMORY) and the file closed.
void *hold_checked(watched_input *in, size_t bytes, io_failure *f);

// Reads the elements of a rows x cols matrix from in->f, positioned just
// past the header (header[0] x header[1] as read), into a block of `total`
// bytes, and ends the watch on the file; a copy taken without a lease is
// proven whole (prove_copy). 0 with *m filled, or -1 with *f filled, *m untouched and nothing
// held.
int read_into_block(watched_input *in, size_t rows, size_t cols, const int32_t header[2], size_t total, Matrix *m,
                    io_failure *f);

// For open_input: the file of an opened stream (s->state set)...
int input_stream_fd(const input_stream *s);
// ...and the whole of it held the way s->plan says (READ_MAPPED, falling
// back to a copy where the file cannot be mapped, which s->plan then says;
// or READ_COPIED), the stream closed either way. 0 with *held filled (and
// f->close_err set if only the close failed), or -1 with *f filled.
// `present`: as map_matrix_rows (mapped.h) takes it.
int hold_input_stream(input_stream *s, int present, Matrix *held, io_failure *f);

// Maps the elements of a rows x cols matrix straight from in->f's file,
// whose header said header[0] x header[1]. Only under a lease and with the
// SIGBUS guard installed: the mapping takes the lease over. 0 with *m
// filled; 1 if the file cannot be mapped whole (no lease, no guard, not a
// regular file, shorter than its header claims, refused), with nothing
// done; -1 with *f filled. `present`: as map_matrix_rows (mapped.h) takes it.
int map_elements(watched_input *in, size_t rows, size_t cols, const int32_t header[2], int present, Matrix *m,
                 io_failure *f);

// Starts watching in->f, just opened and not yet read from, so that all that
// is read comes from the file as it was now: a regular file gets a read
// lease if the kernel grants one (waiting up to WRITER_WAIT_MS for writers
// to close it; in->writers if they do not), else a stamp and the notices of
// writes to it (in->unwatchable if those cannot be had); a pipe needs
// nothing.
void watch_input(watched_input *in);
// A file watched by its stamp (no lease) that is about to be read again from
// the start: the stamp is taken anew, so that end_watch covers the new read.
// 0, or -1 if the file cannot be looked at.
int restamp_input(watched_input *in);
// Ends the watch: 0 if nothing can have changed the file since watch_input
// (or the last restamp_input), else -1. Gives the lease back; the file
// stays open.
int end_watch(watched_input *in);
// Closes a watched input's file and whatever watches it (the lease goes
// with the file): fclose's result. Safe on a closed record.
int close_watched(watched_input *in);

// For a file read into memory without a lease (in->stamped): shows that the
// copy of its elements at data (bytes long, read from just past the header
// header[0] x header[1]) is the whole file as it was at one instant, by
// reading the file again and comparing; where that differs, copies it again
// (restamping the watch) a bounded number of times. 0 once proven, or -1 if
// the file kept changing, changed its header, ended early or could not be
// read. Prints nothing; holds at most one small buffer while it runs.
int prove_copy(watched_input *in, const int32_t header[2], void *data, size_t bytes);
