/*
 * Builds each element of C as one running sum, feeding a row's products to exact_step in column
 * order.
 */
#include "exact_step.h"
#include "matrix.h"

void multiply_rows_ref(const Matrix *A, const Matrix *B, Matrix *C)
{
    const size_t r = A->rows, n = A->cols;
    for (size_t i = 0; i < r; i++) {
        const double *a = A->row_ptr[i];
        double s = 0.0;
        for (size_t j = 0; j < n; j++) s = exact_step(s, B->row_ptr[j][0], a[j]);
        C->row_ptr[i][0] = s;
    }
}
