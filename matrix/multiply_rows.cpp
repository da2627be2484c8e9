#include "kernel_paths.h"

namespace {

// Chosen from the running CPU, not the build machine, so one binary runs
// correctly (and identically) everywhere.
const kernel_path *chosen()
{
    static const kernel_path *const choice = [] {
        size_t count = 0;
        const kernel_path *paths = kernel_paths(&count);
        for (size_t k = 0; k + 1 < count; k++)
            if (paths[k].available()) return &paths[k];
        return &paths[count - 1];
    }();
    return choice;
}

}  // namespace

void multiply_rows_from(const kernel_path *first, const double *const *a_rows, const double *b, size_t n,
                        size_t rows, double *c)
{
    size_t count = 0;
    const kernel_path *paths = kernel_paths(&count);
    const kernel_path *const last = paths + count - 1;
    size_t i = 0;
    for (const kernel_path *p = first; i < rows && p <= last; p++) {
        if (p != last && !p->available()) continue;
        const size_t k = p->rows_per_block;
        for (; i + k <= rows; i += k) p->block(a_rows + i, b, n, c + i);
    }
}

const char *multiply_rows_path() { return chosen()->name; }

void multiply_rows(const Matrix *A, const Matrix *B, Matrix *C)
{
    // B and C are n x 1 and r x 1: their elements are contiguous.
    multiply_rows_from(chosen(), A->row_ptr, B->data, A->cols, A->rows, C->data);
}
