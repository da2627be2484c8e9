// What the two ways of reading a matrix file share: the wording of each
// variant's messages, how a variant reports a block it cannot have, and how
// an input is watched while it is read.
#pragma once

#include <cstdio>

#include "matrix.h"
#include "matrix_io.h"

struct io_variant {
    const char *open_read;      // path, error text
    const char *header_read;    // path, reason
    const char *dims;           // path, rows, cols
    const char *short_read;     // path, expected, got, reason
    const char *close_read;     // path, error text (a warning)
    const char *changed;        // path
    const char *not_regular;    // path
    const char *dims_write;     // rows, cols
    const char *open_write;     // path, error text
    const char *header_write;   // path, error text
    const char *short_write;    // path, expected, written, error text
    const char *close_write;    // path, error text
    // Bytes of the one block a rows x cols matrix needs; -1 after a message
    // if that does not fit in 64 bits.
    int (*size_block)(const char *path, size_t rows, size_t cols, size_t *total);
    // One line for a failed allocation of `bytes` for that matrix (errno set).
    void (*report_no_memory)(const char *path, size_t bytes, size_t rows, size_t cols);
};

// Reads the elements of a rows x cols matrix from in->f, positioned just
// past the header, into a block of `total` bytes, and ends the watch on the
// file. 0 with *m filled, or -1 after one line on stderr with *m untouched
// and nothing held.
int read_into_block(const io_variant &v, watched_input *in, const char *path, size_t rows, size_t cols,
                    size_t total, Matrix *m);

// Maps the elements of a rows x cols matrix straight from in->f's file,
// whose header said header[0] x header[1]. Only under a lease: the mapping
// takes it over. 0 with *m filled; 1 if the file cannot be mapped whole (no
// lease, not a regular file, shorter than its header claims, refused), with
// nothing done; -1 after one line on stderr.
int map_elements(const io_variant &v, watched_input *in, const char *path, size_t rows, size_t cols,
                 const int32_t header[2], Matrix *m);

// Starts watching in->f, just opened and not yet read from, so that all that
// is read comes from the file as it was now: a regular file gets a read
// lease if the kernel grants one, else a stamp; a pipe needs nothing.
void watch_input(watched_input *in);
// Ends the watch: 0 if nothing can have changed the file since watch_input,
// else -1. Gives the lease back; the file stays open.
int end_watch(watched_input *in);

// A short fread is either a stream error (errno says why) or plain EOF.
const char *read_failure_reason(FILE *f);
