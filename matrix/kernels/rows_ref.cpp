/*
 * Both loops feed exact_step in column order, so reference and scalar path agree bit for bit.
 */
#include "exact_step.h"
#include "kernels.h"

void multiply_rows_ref(const Matrix *A, const Matrix *B, Matrix *C)
{
    const size_t r = A->rows, n = A->cols;
    for (size_t i = 0; i < r; i++) {
        const double *a = A->row_ptr[i];
        double s = 0.0;
        // Going through B's row table needs no contiguous elements.
        for (size_t j = 0; j < n; j++) s = exact_step(s, B->row_ptr[j][0], a[j]);
        C->row_ptr[i][0] = s;
    }
}

void row_scalar(const double *const *rows, const double *b, size_t n, double *out, const double *const *)
{
    const double *a = rows[0];
    double s = 0.0;
    for (size_t j = 0; j < n; j++) s = exact_step(s, b[j], a[j]);
    // With n = 0 this stores +0.0.
    out[0] = s;
}
