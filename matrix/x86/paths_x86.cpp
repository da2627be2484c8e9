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

// Two groups of four rows in AVX2 come first: on the AMD EPYC and Intel Xeon
// guests measured, one AVX-512 group of eight was slower at 1 GiB (its
// single chain of adds waits on itself); bench/run.sh shows every path.
const kernel_path paths[] = {
    {"avx2x8", rows8_avx2, 8, cpu_has_avx2},
    {"avx512", rows8_avx512, 8, cpu_has_avx512},
    {"avx2", rows4_avx2, 4, cpu_has_avx2},
    {"scalar", row_scalar, 1, always},
};

}  // namespace

const kernel_path *kernel_paths(size_t *count)
{
    *count = sizeof paths / sizeof paths[0];
    return paths;
}
