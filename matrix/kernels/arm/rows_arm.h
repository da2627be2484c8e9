// The aarch64 vector block (see kernels.h).
#pragma once

#include <cstddef>

// 4 rows in two 128-bit vectors; NEON is part of every aarch64 CPU.
void rows4_neon(const double *const *rows, const double *b, size_t n, double *out, const double *const *next);
