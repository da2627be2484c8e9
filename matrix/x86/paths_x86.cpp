#include "kernel_paths.h"
#include "kernels_x86.h"

namespace {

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

int always() { return 1; }

const kernel_path paths[] = {
    {"avx512", multiply_rows_avx512, cpu_has_avx512},
    {"avx2", multiply_rows_avx2, cpu_has_avx2},
    {"scalar", multiply_rows_ref, always},
};

}  // namespace

const kernel_path *kernel_paths(size_t *count)
{
    *count = sizeof paths / sizeof paths[0];
    return paths;
}
