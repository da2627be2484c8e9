// The row kernel: the contract every program multiplies by, and the paths
// behind it on this architecture. Each path is a block
// kernel that computes a fixed number of rows exactly as multiply_rows_ref
// does, bit for bit: every lane of a vector carries one row through the same
// sequence of exact steps (exact_step.h). The table lists them in order of
// preference with a probe of the running CPU and, where it wins only on
// small problems, a size limit; the dispatcher takes the first that fits,
// and the tests and the benchmark walk the same table.
// The last entry is the plain one-row step, always available.
#pragma once

#include <cstddef>

#include "matrix.h"

// C = A * B for A r x n, B n x 1, C r x 1 (r may be 0); shapes are the
// caller's promise, not checked. The order of every sum is the contract that
// keeps results bit-identical across programs and rank counts:
//   for each row i: s = +0.0; for j = 0..n-1: s = (B[j] * A[i][j]) + s;
//   C[i] = s
// with each product rounded to double before its addition (no fused
// multiply-add, no reassociation). Starting from +0.0 means a row whose
// products are all -0.0 yields +0.0.
void multiply_rows(const Matrix *A, const Matrix *B, Matrix *C);

// The plain loop of the order above, kept as the reference that any faster
// multiply_rows must match bit for bit.
void multiply_rows_ref(const Matrix *A, const Matrix *B, Matrix *C);

// A sink for a stream of A's rows (matrix_input.h) that multiplies each piece by
// B into the matching rows of C, as multiply_rows would, and adds the kernel's time
// alone (by `clock`, in seconds) to kernel_s.
struct piece_product {
    const Matrix *B;
    Matrix *C;
    double (*clock)();
    double kernel_s;
};
int multiply_piece(void *product, const Matrix *rows, size_t at);
// The same for the pieces of a matrix held whole (a mapping, a copy) rather
// than each just read into cache: the path for a large A, which reads
// memory best. The piece's row table goes on for `rows_after` rows of that
// matrix, which the kernel brings in ahead as it ends the piece.
int multiply_held_piece(void *product, const Matrix *rows, size_t at, size_t rows_after);

// out[k] = row k of `rows` (n doubles each) times b (n doubles), for k below
// the path's rows_per_block, each in the contract's order. `next` holds the
// next block's rows, which the block may bring towards the cache as it goes
// (its rows a hint: touched, never read as data), or is nullptr.
using kernel_block = void (*)(const double *const *rows, const double *b, size_t n, double *out,
                              const double *const *next);

// When the chooser may take a path (the tests and the bench take every one
// this CPU can run).
enum path_use {
    PATH_ANY_SIZE = 0,  // for any A
    PATH_SMALL_ONLY,    // only for an A of at most SMALL_PROBLEM_BYTES
    PATH_NOT_CHOSEN,    // never: slower than a path above it wherever measured, kept tested and measured
};

struct kernel_path {
    const char *name;       // "avx128x8", "avx2", "neon", "scalar", ...
    kernel_block block;
    size_t rows_per_block;
    int (*available)();     // 1 if this CPU can run it
    path_use use;
};

// The one size limit the tables know: an A that stays in the last-level
// cache of the machines measured, where a path with more rows in flight
// wins.
const size_t SMALL_PROBLEM_BYTES = size_t{4} << 20;

// The largest block (rows_per_block rows) whose successor the driver passes
// as `next`. On the AMD EPYC guest touching the next block ahead won up to
// 2 MiB blocks (31 against 35 ms for 1 GiB of A), broke even at 4 MiB, and
// lost at 8 MiB, where the lines touched no longer stay in cache until used.
const size_t READ_AHEAD_MAX_BYTES = size_t{2} << 20;

// This architecture's table; *count entries.
const kernel_path *kernel_paths(size_t *count);

// Where the rows a driver call multiplies are: in cache (at most
// SMALL_PROBLEM_BYTES of them, or a stream's piece that size, just read), or
// in memory (a mapping, anything larger), where each block brings the next
// one in as it goes.
enum rows_at {
    ROWS_IN_CACHE = 0,
    ROWS_IN_MEMORY,
};

// The block driver: c[i] = row i of a_rows times b for i < rows, starting
// with the table entry `first` (a pointer into the table), rows_per_block
// rows at a time; the rows left over go to the next available entry, and so
// on down to the last. For rows in memory, each block is given the next as
// `next` while blocks are at most READ_AHEAD_MAX_BYTES; the table may go on
// for `rows_after` rows past `rows` (the rest of a matrix a piece is cut
// from), which the last blocks may then touch ahead but never multiply.
// Shapes are the caller's promise.
void multiply_rows_from(const kernel_path *first, const double *const *a_rows, const double *b, size_t n,
                        size_t rows, double *c, rows_at where, size_t rows_after);

// The path multiply_rows takes on this CPU for an A of `bytes` bytes: the
// first available entry for any size, or for an A of at most
// SMALL_PROBLEM_BYTES the first available one that is chosen at all; the
// last entry (the scalar path) when none is.
const kernel_path *choose_kernel_path(size_t bytes);
// The name of the path multiply_rows takes on this CPU for a large A.
const char *multiply_rows_path();

// One row in the plain order: every table's last entry.
void row_scalar(const double *const *rows, const double *b, size_t n, double *out, const double *const *next);
