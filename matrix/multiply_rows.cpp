#include "matrix.h"
#include "multiply_rows_simd.h"

namespace {

using kernel_fn = void (*)(const Matrix *, const Matrix *, Matrix *);

struct kernel_choice {
    kernel_fn fn;
    const char *name;
};

// Chosen from the running CPU, not the build machine, so one binary runs
// correctly (and identically) everywhere.
kernel_choice choose()
{
    if (cpu_has_avx512()) return {multiply_rows_avx512, "avx512"};
    if (cpu_has_avx2()) return {multiply_rows_avx2, "avx2"};
    return {multiply_rows_ref, "scalar"};
}

const kernel_choice &chosen()
{
    static const kernel_choice c = choose();
    return c;
}

}  // namespace

int cpu_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}

int cpu_has_avx512()
{
    // libgcc also checks that the OS saves the 512-bit register state.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? 1 : 0;
}

const char *multiply_rows_path() { return chosen().name; }

void multiply_rows(const Matrix *A, const Matrix *B, Matrix *C) { chosen().fn(A, B, C); }
