// The kernel on a streamed input: each piece's rows, as they arrive. Every
// row's sum is formed whole within its piece, so the order of each sum, and
// with it every bit of C, is the one multiply_rows gives for the whole of A.
#include "kernels.h"

int multiply_piece(void *product, const Matrix *rows, size_t at)
{
    piece_product *p = static_cast<piece_product *>(product);
    Matrix part = {};
    part.rows = rows->rows;
    part.cols = 1;
    part.data = p->C->data + at;
    const double start = p->clock();
    multiply_rows(rows, p->B, &part);
    p->kernel_s += p->clock() - start;
    return 0;
}
