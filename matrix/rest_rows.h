// How a vector path hands the rows it cannot fill a vector with to a
// narrower path: rows first.. of A, into the same rows of C.
#pragma once

#include "matrix.h"

static inline void multiply_rest_rows(void (*fn)(const Matrix *, const Matrix *, Matrix *), const Matrix *A,
                                      const Matrix *B, Matrix *C, size_t first)
{
    Matrix rest_a = *A, rest_c = *C;
    rest_a.rows = rest_c.rows = A->rows - first;
    rest_a.row_ptr = A->row_ptr + first;
    rest_c.row_ptr = C->row_ptr + first;
    fn(&rest_a, B, &rest_c);
}
