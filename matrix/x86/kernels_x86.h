// The x86-64 vector paths (see kernel_paths.h). Callers other than the table
// must check the CPU first.
#pragma once

#include "matrix.h"

// 4 rows per 256-bit vector; needs AVX2.
void multiply_rows_avx2(const Matrix *A, const Matrix *B, Matrix *C);
// 8 rows per 512-bit vector; needs AVX-512F (and so AVX2, for its leftovers).
void multiply_rows_avx512(const Matrix *A, const Matrix *B, Matrix *C);
