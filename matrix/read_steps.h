// What the two ways of reading a matrix file share: the wording of each
// variant's messages, how a variant reports a block it cannot have, and the
// file stamps that tell whether a file changed under a reader.
#pragma once

#include <cstdio>

#include "matrix.h"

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

// Reads the elements of a rows x cols matrix from f, positioned just past
// the header, into a block of `total` bytes. 0 with *m filled, or -1 after
// one line on stderr with *m untouched and nothing held.
int read_into_block(const io_variant &v, FILE *f, const char *path, size_t rows, size_t cols,
                    size_t total, Matrix *m);

// Maps the elements of a rows x cols matrix straight from f's file, whose
// header said header[0] x header[1]. 0 with *m filled; 1 if the file cannot
// be mapped whole (not a regular file, shorter than its header claims,
// refused), with nothing done; -1 after one line on stderr.
int map_elements(const io_variant &v, FILE *f, const char *path, size_t rows, size_t cols,
                 const int32_t header[2], Matrix *m);

// Fills *out from the open file fd; 0, or -1 if it cannot be looked at.
int stamp_file(int fd, file_stamp *out);
int same_stamp(const file_stamp &a, const file_stamp &b);

// A short fread is either a stream error (errno says why) or plain EOF.
const char *read_failure_reason(FILE *f);
