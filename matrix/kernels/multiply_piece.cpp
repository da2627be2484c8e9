// The kernel on a streamed input: each piece's rows, as they arrive. Every
// row's sum is formed whole within its piece, so the order of each sum, and
// with it every bit of C, is the one multiply_rows gives for the whole of A.
#include <cstdint>

#include "kernels.h"

namespace {

int multiply_with(const kernel_path *path, rows_at where, size_t rows_after, void *product, const Matrix *rows,
                  size_t at)
{
    piece_product *p = static_cast<piece_product *>(product);
    const double start = p->clock();
    multiply_rows_from(path, rows->row_ptr, p->B->data, rows->cols, rows->rows, p->C->data + at, where,
                       rows_after);
    p->kernel_s += p->clock() - start;
    return 0;
}

}  // namespace

int multiply_piece(void *product, const Matrix *rows, size_t at)
{
    // Shapes are 31-bit: the byte count does not overflow. A piece just
    // read is in cache unless it is larger than the cache: the rule
    // multiply_rows has for a whole A.
    const size_t bytes = rows->rows * rows->cols * sizeof(double);
    return multiply_with(choose_kernel_path(bytes), bytes <= SMALL_PROBLEM_BYTES ? ROWS_IN_CACHE : ROWS_IN_MEMORY, 0,
                         product, rows, at);
}

int multiply_held_piece(void *product, const Matrix *rows, size_t at, size_t rows_after)
{
    return multiply_with(choose_kernel_path(SIZE_MAX), ROWS_IN_MEMORY, rows_after, product, rows, at);
}
