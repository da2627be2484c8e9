#include "kernels.h"
#include "rows_arm.h"

namespace {

// Advanced SIMD (NEON) is mandatory in AArch64: every CPU passes. SVE stays
// out until it can be measured on real hardware.
int always() { return 1; }

const kernel_path paths[] = {
    {"neon", rows4_neon, 4, always, PATH_ANY_SIZE},
    {"scalar", row_scalar, 1, always, PATH_ANY_SIZE},
};

}  // namespace

const kernel_path *kernel_paths(size_t *count)
{
    *count = sizeof paths / sizeof paths[0];
    return paths;
}
