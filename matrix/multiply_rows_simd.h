// The vector paths behind multiply_rows. Each computes exactly what
// multiply_rows_ref does, bit for bit: every lane of a vector carries one row
// through the same order of multiplies and adds. Callers other than the
// dispatcher (tests, benchmarks) must check the CPU first.
#pragma once

#include "matrix.h"

// 4 rows per 256-bit vector; needs AVX2.
void multiply_rows_avx2(const Matrix *A, const Matrix *B, Matrix *C);
// 8 rows per 512-bit vector; needs AVX-512F.
void multiply_rows_avx512(const Matrix *A, const Matrix *B, Matrix *C);

int cpu_has_avx2();
int cpu_has_avx512();

// The path multiply_rows takes on this CPU: "avx512", "avx2" or "scalar".
const char *multiply_rows_path();
