/*
 * With one entry, the chooser's loop never runs and row_scalar is taken.
 */
#include "kernels.h"

namespace {

int always() { return 1; }

const kernel_path paths[] = {{"scalar", row_scalar, 1, always, PATH_ANY_SIZE}};

}  // namespace

const kernel_path *kernel_paths(size_t *count)
{
    *count = 1;
    return paths;
}
