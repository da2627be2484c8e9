// The in-memory matrix record: its fields, its overflow-checked size
// arithmetic, and how its memory is had and given back.
#pragma once

#include <cstddef>
#include <cstdint>


struct mapped_file;  // the pages of a file that a mapped record's elements live in

// How the elements of a mapped record are cut short and given back: set by
// whoever mapped them, so that the record never depends on how mappings are
// made. keep_until: keep the mapping up to `end` (whole pages), drop the
// rest; release: unmap and free the mapped_file record itself.
struct mapping_hooks {
    void (*keep_until)(mapped_file *mf, const void *end);
    void (*release)(mapped_file *mf);
};

// How a record holds its elements, so that free_matrix gives them back the
// way they were obtained.
enum matrix_storage {
    MATRIX_IN_BLOCK = 0,  // row table and elements together in `block`
    MATRIX_MAPPED = 1     // elements in a private mapping of the file they were
                          // read from; `block` holds the row table alone
};


// One dense row-major matrix. In a block (alloc_matrix, and the readers when
// a file cannot be mapped): the row table first (rows pointers), the element
// area (rows * cols doubles) right after it. Mapped (the readers): the table
// in `block`, the elements in the mapping, 8 bytes past its start.
// A vector of n elements is an n x 1 Matrix. An all-zero record holds
// nothing, so releasing it is harmless.
struct Matrix {
    size_t rows;
    size_t cols;
    double **row_ptr;  // == block; entry i == data + i * cols
    double *data;      // first element; never written when mapped
    void *block;       // the only pointer ever handed to free()
    matrix_storage storage;
    mapped_file *mapping;        // MATRIX_MAPPED only: the file's pages, under a read lease
    const mapping_hooks *hooks;  // MATRIX_MAPPED only: how they are cut short and given back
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
// The same for elements that live apart from their row table: writes the
// table (rows entries) and sets the fields; the record takes over the table
// as its block, and the caller sets how the elements are held.
void layout_rows(double **table, double *data, size_t rows, size_t cols, Matrix *out);

// The system's page size (4 KiB, or 16 or 64 KiB on some aarch64 kernels):
// the one every part of the library rounds to.
size_t page_size();
// The large page the kernel can back memory and the page cache with on the
// machines this runs on (x86-64, and aarch64 with 4 KiB pages).
const size_t LARGE_PAGE_BYTES = size_t{2} << 20;

// Allocates a block for a matrix; large blocks are aligned for large pages.
// Released with free(). Null on failure, with errno set.
void *alloc_block(size_t bytes);

// Backs the bytes at start (inside a block from alloc_block) with memory now,
// in one call, when they are about to be written. Only what will really be
// written: a size taken from a file header is no promise that the data exists.
void populate_range(void *start, size_t bytes);
// The same for a whole matrix from alloc_matrix or layout_matrix.
void populate_matrix(const Matrix *m);

// Allocates a rows x cols matrix in one block into *out (zeroed first).
// Elements are not initialised. rows == 0 succeeds with an empty element area.
// Returns 0, or -1 on size overflow or allocation failure (out stays empty,
// nothing allocated). Prints nothing: callers word their own message.
int alloc_matrix(size_t rows, size_t cols, Matrix *out);

// Gives back everything m holds, however it was obtained, and zeroes the
// record; safe on an empty record.
void free_matrix(Matrix *m);

// Keeps the first `keep` rows of m and returns the memory behind the rest to
// the system at once (whole pages only). m->rows becomes `keep`; nothing
// happens if m has no more rows than that.
void keep_leading_rows(Matrix *m, size_t keep);

// Gives the memory behind rows [first, first + count) of m back to the
// system at once (whole pages only, however m is held), for rows that are
// never to be read again: such a read sees zeros, or the file's pages
// again. m keeps its shape; a later keep_leading_rows or free_matrix has
// that much less to give back.
void drop_rows(const Matrix *m, size_t first, size_t count);
