// The in-memory matrix record, its overflow-checked size arithmetic and the
// row kernel shared by every program.
#pragma once

#include <cstddef>
#include <cstdint>

// One dense row-major matrix in a single heap block: the row table first
// (rows pointers), the element area (rows * cols doubles) right after it.
// A vector of n elements is an n x 1 Matrix. An all-zero record holds
// nothing, so releasing it is harmless.
struct Matrix {
    size_t rows;
    size_t cols;
    double **row_ptr;  // == block; entry i == data + i * cols
    double *data;      // == block + rows * sizeof(double *)
    void *block;       // the only pointer ever handed to free()
};

// *out = a * b (mod 2^64); returns 1 if the exact product overflowed, else 0.
int mul_size_t(size_t a, size_t b, size_t *out);
// *out = a + b (mod 2^64); returns 1 if the sum carried out, else 0.
int add_size_t(size_t a, size_t b, size_t *out);

// Which step of sizing a matrix block overflowed; MATRIX_SIZE_OK if none.
enum matrix_size_status {
    MATRIX_SIZE_OK = 0,
    MATRIX_SIZE_TABLE,    // rows * 8
    MATRIX_SIZE_COUNT,    // rows * cols
    MATRIX_SIZE_PAYLOAD,  // rows * cols * 8
    MATRIX_SIZE_TOTAL     // table + payload
};

// Bytes of the one block holding a rows x cols matrix (row table, then
// elements), computed in the order table, count, payload, total and stopping
// at the first overflow. Fills *total and *count on success.
matrix_size_status matrix_block_size(size_t rows, size_t cols, size_t *total, size_t *count);

// Fills *out for a block of at least matrix_block_size() bytes: sets the
// record's fields and writes the row table. The record takes over the block.
void layout_matrix(void *block, size_t rows, size_t cols, Matrix *out);

// Allocates a block for a matrix; large blocks are aligned for 2 MiB pages.
// Released with free(). Null on failure, with errno set.
void *alloc_block(size_t bytes);

// Backs the first bytes of a block from alloc_block with memory now, in one
// call, when they are about to be written. Only what will really be written:
// a size taken from a file header is no promise that the data exists.
void populate_block(void *block, size_t bytes);
// The same for a whole matrix from alloc_matrix or layout_matrix.
void populate_matrix(const Matrix *m);

// Allocates a rows x cols matrix in one block into *out (zeroed first).
// Elements are not initialised. rows == 0 succeeds with an empty element area.
// Returns 0, or -1 on size overflow or allocation failure (out stays empty,
// nothing allocated). Prints nothing: callers word their own message.
int alloc_matrix(size_t rows, size_t cols, Matrix *out);

// Frees m's block and zeroes the record; safe on an empty record.
void free_matrix(Matrix *m);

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
