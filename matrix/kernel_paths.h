// The paths behind multiply_rows on this architecture. Each computes exactly
// what multiply_rows_ref does, bit for bit: every lane of a vector carries
// one row through the same sequence of exact steps (exact_step.h). The table
// lists them in order of preference with a probe of the running CPU; the
// dispatcher takes the first whose probe passes, and the tests and the
// benchmark walk the same table. The plain reference is always last.
#pragma once

#include <cstddef>

#include "matrix.h"

using kernel_fn = void (*)(const Matrix *A, const Matrix *B, Matrix *C);

struct kernel_path {
    const char *name;     // "avx512", "avx2", "neon", "scalar"
    kernel_fn fn;
    int (*available)();   // 1 if this CPU can run it
};

// This architecture's table; *count entries.
const kernel_path *kernel_paths(size_t *count);

// The name of the path multiply_rows takes on this CPU.
const char *multiply_rows_path();
