#include "matrix.h"

void multiply_rows(const Matrix *A, const Matrix *B, Matrix *C)
{
    multiply_rows_ref(A, B, C);
}
