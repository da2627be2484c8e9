/*
 * Lays a matrix out in one block, a table of row pointers and then the elements row by row, so
 * that the single pointer kept in block covers both.
 */
#include <cstdlib>
#include <cstring>

#include "matrix.h"

void layout_rows(double **table, double *data, size_t rows, size_t cols, Matrix *out)
{
    for (size_t i = 0; i < rows; i++) table[i] = data + i * cols;
    out->rows = rows;
    out->cols = cols;
    out->row_ptr = table;
    out->data = data;
    out->block = table;
}

void layout_matrix(void *block, size_t rows, size_t cols, Matrix *out)
{
    // With 3 rows and 8-byte pointers, the elements start at byte 24.
    double **table = static_cast<double **>(block);
    layout_rows(table, reinterpret_cast<double *>(table + rows), rows, cols, out);
}

int alloc_matrix(size_t rows, size_t cols, Matrix *out)
{
    // Cleared first, so that a failure leaves no stale pointers in out.
    memset(out, 0, sizeof *out);
    size_t total, count;
    if (matrix_block_size(rows, cols, &total, &count) != MATRIX_SIZE_OK) return -1;
    void *block = alloc_block(total);
    if (block == nullptr) return -1;
    layout_matrix(block, rows, cols, out);
    return 0;
}
