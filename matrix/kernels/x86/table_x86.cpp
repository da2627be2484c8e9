#include "kernels.h"
#include "rows_x86.h"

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

// AMD's first Zen cores carry out every 256-bit operation as two 128-bit
// halves, and a permute across the halves as several; there, 128-bit vectors
// do the same work with fewer operations. (A guest that reports "AMD EPYC",
// family 23 model 1, is recognised as one.)
int cpu_splits_256()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_is("znver1") ? 1 : 0;
}

int always() { return 1; }

// From the medians of bench/run.sh: in cache (256 x 256) more rows in flight
// keep the adder busier and win (eight rows: 0.028 against 0.031 ms for four
// on an AMD EPYC guest); at 1 GiB four rows read fewer streams at once and
// win (74 against 95 ms). On that guest (a first-generation Zen) the 128-bit
// paths beat the AVX2 ones at both sizes (0.022 against 0.031 ms in cache,
// 64 against 74 ms at 1 GiB). AVX-512's eight rows were slower than AVX2 at
// 1 GiB on the AMD EPYC and Intel Xeon guests measured before (52.8 against
// 41.1 ms), and still are on an AVX-512 EPYC with both reading ahead (30.8
// against 28.0 ms), so the chooser never takes it. Every path stays in the
// table, tested and measured.
const kernel_path paths[] = {
    {"avx128x8", rows8_avx128, 8, cpu_splits_256, PATH_SMALL_ONLY},
    {"avx128", rows4_avx128, 4, cpu_splits_256, PATH_ANY_SIZE},
    {"avx2x8", rows8_avx2, 8, cpu_has_avx2, PATH_SMALL_ONLY},
    {"avx2", rows4_avx2, 4, cpu_has_avx2, PATH_ANY_SIZE},
    {"avx512", rows8_avx512, 8, cpu_has_avx512, PATH_NOT_CHOSEN},
    {"scalar", row_scalar, 1, always, PATH_ANY_SIZE},
};

}  // namespace

const kernel_path *kernel_paths(size_t *count)
{
    *count = sizeof paths / sizeof paths[0];
    return paths;
}
