#include "kernel_paths.h"

namespace {

// Chosen from the running CPU, not the build machine, so one binary runs
// correctly (and identically) everywhere.
const kernel_path &chosen()
{
    static const kernel_path *const choice = [] {
        size_t count = 0;
        const kernel_path *paths = kernel_paths(&count);
        for (size_t k = 0; k + 1 < count; k++)
            if (paths[k].available()) return &paths[k];
        return &paths[count - 1];
    }();
    return *choice;
}

}  // namespace

const char *multiply_rows_path() { return chosen().name; }

void multiply_rows(const Matrix *A, const Matrix *B, Matrix *C) { chosen().fn(A, B, C); }
