// The x86-64 vector blocks (see kernels.h). Callers other than the
// table must check the CPU first.
#pragma once

#include <cstddef>

// 8 and 4 rows, two per 128-bit vector (VEX encoding); need AVX.
void rows8_avx128(const double *const *rows, const double *b, size_t n, double *out, const double *const *next);
void rows4_avx128(const double *const *rows, const double *b, size_t n, double *out, const double *const *next);
// 8 rows, two groups of four per 256-bit vector; needs AVX2.
void rows8_avx2(const double *const *rows, const double *b, size_t n, double *out, const double *const *next);
// 4 rows per 256-bit vector; needs AVX2.
void rows4_avx2(const double *const *rows, const double *b, size_t n, double *out, const double *const *next);
// 8 rows per 512-bit vector; needs AVX-512F.
void rows8_avx512(const double *const *rows, const double *b, size_t n, double *out, const double *const *next);
