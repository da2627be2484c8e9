// What went wrong in reading or writing a matrix file. The steps that read
// and write fill one of these and print nothing; the serial program and rank
// 0 of the parallel one each word it with a reporter of their own.
#pragma once

#include <cstddef>
#include <cstdint>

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
    IO_NOT_REGULAR,   // a file that must be a regular file is not
    IO_WRITE_DIMS,    // rows, cols
    IO_WRITE_OPEN,    // err
    IO_WRITE_HEADER,  // err
    IO_SHORT_WRITE,   // expected, done, err
    IO_WRITE_CLOSE,   // err
};

struct io_failure {
    io_failure_kind kind;
    int err;                // errno of the call that failed
    int32_t header[2];      // as read
    size_t rows, cols;      // the matrix concerned
    size_t bytes;           // of a block that could not be had
    size_t expected, done;  // elements of a short read or write
    int close_err;          // a read succeeded but its close failed (a warning): errno
};

// One line on stderr for f (nothing for IO_OK without a close warning),
// naming path: with "Error: " / "Warning: " for the serial program, with
// "Rank0: " for rank 0 of the parallel one.
void report_io_serial(const char *path, const io_failure &f);
void report_io_rank0(const char *path, const io_failure &f);
