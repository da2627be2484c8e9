// The aarch64 vector path (see kernel_paths.h).
#pragma once

#include "matrix.h"

// 4 rows in two 128-bit vectors; NEON is part of every aarch64 CPU.
void multiply_rows_neon(const Matrix *A, const Matrix *B, Matrix *C);
