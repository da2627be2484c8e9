#include <cstdint>

#include "kernels.h"

namespace {

// Chosen from the running CPU, not the build machine, so one binary runs
// correctly (and identically) everywhere; asked once per size class.
const kernel_path *first_fitting(bool small)
{
    size_t count = 0;
    const kernel_path *paths = kernel_paths(&count);
    for (size_t k = 0; k + 1 < count; k++)
        if (paths[k].available() && (paths[k].use == PATH_ANY_SIZE || (small && paths[k].use == PATH_SMALL_ONLY)))
            return &paths[k];
    return &paths[count - 1];
}

}  // namespace

const kernel_path *choose_kernel_path(size_t bytes)
{
    // Every limit in the tables is the same: a problem that stays in cache.
    static const kernel_path *const for_small = first_fitting(true), *const for_large = first_fitting(false);
    return bytes <= SMALL_PROBLEM_BYTES ? for_small : for_large;
}

void multiply_rows_from(const kernel_path *first, const double *const *a_rows, const double *b, size_t n,
                        size_t rows, double *c, rows_at where, size_t rows_after)
{
    size_t count = 0;
    const kernel_path *paths = kernel_paths(&count);
    const kernel_path *const last = paths + count - 1;
    size_t i = 0;
    for (const kernel_path *p = first; i < rows && p <= last; p++) {
        if (p != last && !p->available()) continue;
        const size_t k = p->rows_per_block;
        // Touching lines already in cache costs: 256 x 1024 in cache took
        // 32 against 23 us with the rows ahead touched.
        const bool ahead = where == ROWS_IN_MEMORY && k * n * sizeof(double) <= READ_AHEAD_MAX_BYTES;
        for (; i + k <= rows; i += k)
            p->block(a_rows + i, b, n, c + i, ahead && i + 2 * k <= rows + rows_after ? a_rows + i + k : nullptr);
    }
}

const char *multiply_rows_path() { return choose_kernel_path(SIZE_MAX)->name; }

void multiply_rows(const Matrix *A, const Matrix *B, Matrix *C)
{
    // B and C are n x 1 and r x 1: their elements are contiguous. Shapes
    // are 31-bit: the byte count does not overflow.
    const size_t bytes = A->rows * A->cols * sizeof(double);
    multiply_rows_from(choose_kernel_path(bytes), A->row_ptr, B->data, A->cols, A->rows, C->data,
                       bytes <= SMALL_PROBLEM_BYTES ? ROWS_IN_CACHE : ROWS_IN_MEMORY, 0);
}
