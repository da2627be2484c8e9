// The matrix file: a header of two host-order int32 (rows, cols), then
// rows * cols doubles in row-major order; nothing else. Bytes after the last
// element are ignored by the readers.
#pragma once

#include "matrix.h"

// Reads the file at path into *out (zeroed first). Returns 0 with out filled
// and owned by the caller, or -1 after one line on stderr with out empty and
// nothing left allocated. A failing close after a complete read is only a
// warning. read_matrix words its messages for the serial program,
// read_matrix_rank0 for rank 0 of the parallel one.
// A regular file that holds every element its header claims is mapped, not
// copied: its elements are then the file's own pages, not to be written, and
// stay tied to the file until free_matrix, so check the input after using
// them (below). Any other file
// is read into a block of the record's own; nothing is backed with memory
// before the file has delivered it.
int read_matrix(const char *path, Matrix *out);
int read_matrix_rank0(const char *path, Matrix *out);

// Writes m to path, creating or truncating it. Returns 0, or -1 after one
// line on stderr; a failure once the file is open may leave it partial. A
// failing close is an error, since buffered data may not have reached the
// file. m is not changed.
int write_matrix(const char *path, const Matrix *m);
int write_matrix_rank0(const char *path, const Matrix *m);

// After m's elements have been used: 0 if they still are what the file held
// when it was read (always so for a matrix read into memory of its own), or
// -1 after one line on stderr naming path if the file was truncated or
// rewritten since, or could not be read, so that anything computed from m
// may be wrong. Never crashes on such a file: pages lost to a truncation
// read as zeros.
int check_input(const char *path, const Matrix *m);
int check_input_rank0(const char *path, const Matrix *m);

// Rank 0 of a collective read: checks the file at path as read_matrix_rank0
// would (the same messages: open, header, dimensions, sizes, and a short
// file's verdict from its size) without reading its elements, which every
// rank then reads for itself. 0 with *rows and *cols set, or -1 after one
// line on stderr (also for a file that is not a regular file).
int inspect_matrix_rank0(const char *path, size_t *rows, size_t *cols);
