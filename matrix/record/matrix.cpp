// The record itself: its sizes, its layout, and giving it back.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "matrix.h"

int mul_size_t(size_t a, size_t b, size_t *out)
{
    // The builtin stores the wrapped product too, which callers may print.
    return __builtin_mul_overflow(a, b, out) ? 1 : 0;
}

int add_size_t(size_t a, size_t b, size_t *out)
{
    return __builtin_add_overflow(a, b, out) ? 1 : 0;
}

// The first step to overflow picks the status, and total and count are written only on success.
// With 8-byte pointers, 3 x 2 gives a 24-byte table plus 48 bytes of elements: total 72, count 6.
matrix_size_status matrix_block_size(size_t rows, size_t cols, size_t *total, size_t *count)
{
    size_t table, n, payload, sum;
    if (mul_size_t(rows, sizeof(double *), &table)) return MATRIX_SIZE_TABLE;
    if (mul_size_t(rows, cols, &n)) return MATRIX_SIZE_COUNT;
    if (mul_size_t(n, sizeof(double), &payload)) return MATRIX_SIZE_PAYLOAD;
    if (add_size_t(table, payload, &sum)) return MATRIX_SIZE_TOTAL;
    *total = sum;
    *count = n;
    return MATRIX_SIZE_OK;
}

// Table and data may be separate memory. The table becomes out->block, which free_matrix passes to
// free, so it must be the start of a heap allocation. Storage is left as the caller set it.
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
    double **table = static_cast<double **>(block);
    layout_rows(table, reinterpret_cast<double *>(table + rows), rows, cols, out);
}

int alloc_matrix(size_t rows, size_t cols, Matrix *out)
{
    // Zeroed first, so a failure leaves an empty record that free_matrix accepts.
    memset(out, 0, sizeof *out);
    size_t total, count;
    if (matrix_block_size(rows, cols, &total, &count) != MATRIX_SIZE_OK) return -1;
    void *block = alloc_block(total);
    if (block == nullptr) return -1;
    layout_matrix(block, rows, cols, out);
    return 0;
}

void free_matrix(Matrix *m)
{
    // The mapping is released before the memset wipes its description; a second call then finds
    // null pointers and does nothing.
    if (m->storage == MATRIX_MAPPED && m->hooks != nullptr) m->hooks->release(m->mapping);
    free(m->block);
    memset(m, 0, sizeof *m);
}

void drop_rows(const Matrix *m, size_t first, size_t count)
{
    if (count == 0 || first + count > m->rows) return;
    const uintptr_t page = page_size();
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(m->row_ptr[first]) + page - 1) & ~(page - 1);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(m->row_ptr[first + count - 1] + m->cols) & ~(page - 1);
    // Under the mmap lock for reading only (unlike munmap): processes
    // copying other rows out of this one's memory meanwhile go on.
    const int saved = errno;
    if (lo < hi) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_DONTNEED);
    errno = saved;
}

void keep_leading_rows(Matrix *m, size_t keep)
{
    if (keep >= m->rows) return;
    const uintptr_t kept_end = reinterpret_cast<uintptr_t>(m->data + keep * m->cols);
    if (m->storage == MATRIX_MAPPED) {
        if (m->hooks != nullptr) m->hooks->keep_until(m->mapping, reinterpret_cast<const void *>(kept_end));
    } else {
        // The block stays allocated as a whole; its dropped pages read as
        // zeros if ever touched again, and cost nothing until then.
        drop_rows(m, keep, m->rows - keep);
    }
    m->rows = keep;
}
